// One following step and the work it starts.

#include "velkarond/following/following.hpp"

#include <algorithm>

#include "platform/timer.hpp"
#include "space/account.hpp"
#include "velkarond/following/source.hpp"
#include "velkarond/groups/members.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/net/exchange.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/net/sync_service_state.hpp"

namespace velkarond::following {

namespace {

spdlog::logger& log() { return logger("velkarond::following"); }

// The ids in the iteration order of holders. follow() binary-searches the result, so that order
// has to be ascending.
std::vector<Key32> held_ids(daemon::Daemon& hub) {
    auto core = hub.core();
    std::vector<Key32> out;
    out.reserve(core->holders.size());
    for (const auto& [id, holder] : core->holders) out.push_back(id);
    return out;
}

// Whether one of the spaces was tried for following and something that
// attempt rests on changed since (its follow key differs).
bool follow_inputs_changed(daemon::Daemon& hub, const std::vector<Key32>& spaces) {
    auto core = hub.core();
    for (const auto& id : spaces) {
        const auto it = core->holders.find(id);
        // A space that is gone, has no state or was never tried has nothing to compare, so it
        // cannot cause another step.
        if (it == core->holders.end() || !it->second.space || !it->second.last_follow_key) continue;
        const auto next = it->second.space->successor();
        if (next && core->follow_key(id, *next) != *it->second.last_follow_key) return true;
    }
    return false;
}

// Starts a blocking job on the hub's runtime and forgets it.
template <class F>
void detach_blocking(const HubRef& hub, F job) {
    // Copied so that the coroutine owns its handle and does not reach through the caller's hub
    // reference after this function returned.
    auto runtime = hub->runtime;
    runtime.spawn([runtime, job = std::move(job)]() mutable -> asio::awaitable<void> {
        auto done = co_await runtime.spawn_blocking(std::move(job));
        if (!done) log().debug("a following task ended abnormally: {}", done.error().message);
    });
}

}  // namespace

bool Running::enter(const Key32& id) {
    // Looking up and adding happen under one lock, so of two callers racing with one id exactly
    // one gets true. That caller owes a leave(), or the id stays blocked for the life of the
    // process.
    std::lock_guard g(mutex_);
    return ids_.insert(id).second;
}

void Running::leave(const Key32& id) {
    std::lock_guard g(mutex_);
    ids_.erase(id);
}

bool Running::contains(const Key32& id) const {
    std::lock_guard g(mutex_);
    return ids_.contains(id);
}

Running& FETCHING() {
    static Running running;
    return running;
}

Running& SYNCING() {
    static Running running;
    return running;
}

// Works from a snapshot of the held spaces: the core follows, then fetches and reconciliations are
// started but not waited for. Those that change something call this again from their own task, so
// a chain of successions advances step by step.
void follow(const HubRef& hub) {
    {
        // Scoped so that the settings lock is released before the core lock is taken.
        auto config = hub->config();
        if (config->this_run.helper || config->this_run.persona) return;
    }
    // Must be taken before the core follows, since the difference afterwards tells which spaces
    // are new.
    const std::vector<Key32> before = held_ids(*hub);

    std::vector<core::SpaceEntries> followed;
    if (hub->net && hub->net->objects) {
        followed = hub->core()->follow(*hub->net->objects);
        // Only the objects are moved out. The elements stay, so followed.empty() still answers
        // correctly at the end.
        for (auto& [label, objects] : followed) hub->push(label, std::move(objects));
    }

    const auto wanted = hub->core()->initial_wanted();
    for (const auto& [id, blob] : wanted) {
        // Skips a space whose fetch is still running. fetch_initial() takes the id out again when
        // it ends, well or not.
        if (!FETCHING().enter(id)) continue;
        detach_blocking(hub, [hub, id, blob]() { fetch_initial(hub, id, blob); });
    }

    std::vector<Key32> fresh;
    {
        auto core = hub->core();
        for (const auto& [id, holder] : core->holders) {
            // With A and C held before and A, B and C now, only B is fresh.
            if (!std::ranges::binary_search(before, id)) fresh.push_back(id);
        }
        std::ranges::copy(core->trail_wanted(), std::back_inserter(fresh));
    }
    if (!fresh.empty()) {
        hub->runtime.spawn([hub, fresh]() -> asio::awaitable<void> {
            // The result is dropped because the check below looks at what changed in the core,
            // whether or not a round succeeded.
            for (const auto& id : fresh) (void)co_await reconcile_with_peers(hub, id);
            // A successor's genesis kept in its predecessor's log is an
            // entry that space does not take, so taking it in follows
            // nothing: follow again when what an attempt rested on changed.
            if (!follow_inputs_changed(*hub, fresh)) co_return;
            auto again = [hub] { follow(hub); };
            // follow() is synchronous and takes locks, so it goes to the blocking pool instead of
            // holding up the coroutine's thread.
            auto done = co_await hub->runtime.spawn_blocking(std::move(again));
            if (!done) log().debug("following after a reconciliation ended abnormally: {}", done.error().message);
        });
    }

    const auto unsynced = hub->core()->unsynced_successors();
    for (const auto& id : unsynced) {
        if (!SYNCING().enter(id)) continue;
        hub->runtime.spawn([hub, id]() -> asio::awaitable<void> {
            const bool synced = co_await reconcile_with_peers(hub, id);
            // Released before the outcome is looked at, so that a failed round leaves the id free
            // for a later step, and the follow() below does not find it still entered.
            SYNCING().leave(id);
            if (!synced) co_return;
            hub->core()->mark_synced(id);
            auto again = [hub] { follow(hub); };
            auto done = co_await hub->runtime.spawn_blocking(std::move(again));
            if (!done) log().debug("following after a synced successor ended abnormally: {}", done.error().message);
        });
    }

    if (!followed.empty()) hub->bump();
}

// The buffer's length doubles as the read offset. A blob of 2.5 MiB is read as 1 MiB, 1 MiB and
// 512 KiB; one of size zero returns empty without a read. A size equal to the limit is accepted.
std::expected<Bytes, Error> read_whole(velkaron_blob::store::ObjectStore& store, velkaron_blob::reader::Fetch& source,
                                       const velkaron_blob::reference::BlobRef& blob, std::uint64_t limit) {
    if (blob.size > limit) {
        return std::unexpected(Error("the blob claims " + std::to_string(blob.size) + " bytes, more than the " +
                                     std::to_string(limit) + " an initial state may have"));
    }
    velkaron_blob::reader::BlobReader reader(store, source, blob);
    Bytes out;
    while (out.size() < blob.size) {
        auto range = reader.read_range(out.size(), std::min(READ_RANGE, blob.size - out.size()));
        if (!range) return std::unexpected(Error(range.error().message()));
        // An empty range would leave the offset where it is and the loop would never end.
        if (range->empty()) return std::unexpected(Error("the blob ended before its size"));
        out.insert(out.end(), range->begin(), range->end());
    }
    return out;
}

std::expected<Bytes, Error> fetch_blob(const HubRef& hub, const velkaron_encoding::value::Record& record) {
    auto blob = velkaron_blob::reference::BlobRef::from_record(record);
    if (!blob) return std::unexpected(Error(blob.error().message()));
    if (!hub->net || !hub->net->objects) return std::unexpected(Error("there is no object store"));
    // The empty entry stands for own devices alone and comes first, so contacts are asked only
    // after those failed.
    std::vector<std::optional<Key32>> sources{std::nullopt};
    if (hub->sessions) {
        for (const auto& [person, session] : hub->sessions->contacts_in_touch()) {
            // One source per person: it asks every session of theirs.
            if (std::ranges::find(sources, std::optional<Key32>(person)) == sources.end()) sources.emplace_back(person);
        }
    }
    // Overwritten in the first round, as the list holds at least the own-devices entry.
    std::expected<Bytes, Error> last = std::unexpected(Error("no source was tried"));
    for (const auto& person : sources) {
        auto source = blob_source(hub, person);
        // Each try fills a new buffer from offset zero, so a source that fails midway leaves no
        // bytes in the next one's result.
        last = read_whole(*hub->net->objects, *source, *blob);
        if (last) return last;
    }
    return last;
}

void fetch_initial(const HubRef& hub, Key32 space, velkaron_encoding::value::Record blob) {
    const auto name = velkaron_space::account::short_key(space);
    auto bytes = fetch_blob(hub, blob);
    std::optional<std::string> failure;
    if (bytes) {
        // The fetch above ran without the core lock, which is held just for this statement and is
        // free again before the bump.
        auto taken = hub->core()->take_initial(space, *bytes);
        if (taken) {
            log().info("space {}: opened on its initial state", name);
            hub->bump();
        } else {
            failure = taken.error().message();
        }
    } else {
        failure = bytes.error().message();
    }
    if (failure) log().debug("space {}: its initial state: {}", name, *failure);
    // Success and both kinds of failure all come through here. follow() entered the id before
    // starting this task, and no step fetches the space again while it stays entered.
    FETCHING().leave(space);
}

// The hub and id are taken by value because the coroutine may outlive the caller's variables.
asio::awaitable<bool> reconcile_with_peers(HubRef hub, Key32 space) {
    const auto sessions = groups::member_sessions(*hub, space);
    const auto limit = hub->sync ? hub->sync->timing.of(std::chrono::seconds(20)) : std::chrono::seconds(20);
    bool any = false;
    for (const auto& session : sessions) {
        auto run = net::reconcile(hub, session, space);
        auto timed = co_await velkaron_platform::timer::timeout(limit, std::move(run));
        // A round counts only if it ended within the limit and itself reports success. The loop
        // goes on either way, so three silent sessions at 20 s take about a minute.
        if (timed && *timed) any = true;
    }
    co_return any;
}

bool has_other_devices(daemon::Daemon& hub) {
    auto core = hub.core();
    if (!core->identity) return false;
    const auto state = core->identity->log.state();
    const Key32 own = hub.keys->device.signing.public_key();
    for (const auto& [key, entry] : state->effective_at.pairs()) {
        // The pairs may include this device and removed ones. With own key A, removed B and active
        // C, C makes it true; with A and B alone it is false.
        if (key != own && !state->is_removed(key)) return true;
    }
    return false;
}

std::expected<void, Error> post_held_back(daemon::Daemon& hub, const Key32& space) {
    std::vector<Bytes> objects;
    {
        // Scoped so that the core lock is released before the push and the bump.
        auto core = hub.core();
        auto sent = core->send_again(space);
        if (!sent) return std::unexpected(Error(sent.error().message()));
        objects = std::move(*sent);
    }
    // Having nothing to send again is no error: the push is skipped, but the counter still rises.
    if (!objects.empty()) hub.push(space, std::move(objects));
    hub.bump();
    return {};
}

}  // namespace velkarond::following
