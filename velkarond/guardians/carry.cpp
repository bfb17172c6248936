// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/guardians/carry.hpp"

#include <set>
#include <utility>

#include "platform/timer.hpp"
#include "space/relationship.hpp"
#include "sync/set.hpp"
#include "velkarond/guardians/answer.hpp"
#include "velkarond/guardians/guardians_log.hpp"
#include "velkarond/guardians/helpers.hpp"
#include "velkarond/guardians/retire.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/helper/work.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/fetcher.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/store/queries.hpp"

namespace velkarond::guardians {

namespace relationship = velkaron_space::relationship;
using velkaron_identity::entry::IdentityOp;

// First collects the ops while it holds the core handle, then writes them once that handle is
// gone. A failing write returns its error at once while earlier batches stay written; a later call
// finds those among the carried nodes and skips them.
std::expected<std::size_t, Error> carry(daemon::Daemon& hub, const Key32& space, const Key32& person,
                                        std::span<const Bytes> entries) {
    std::vector<core::SpaceOp> ops;
    {
        auto core = hub.core();
        const auto* held = readable(*core, space);
        if (!held) return 0;
        std::set<Key32> carried;
        // Without an identity the set starts empty, so only repeats within the given entries are
        // dropped.
        if (core->identity) {
            const Key32 me = core->identity->log.id();
            for (const auto& node : relationship::carried(*held)) {
                // Nodes by other writers don't count: an entry that somebody else has carried into
                // this space is still carried once more by this hub's identity.
                if (node.author != me) continue;
                if (auto entry = IdentityEntry::decode(node.entry)) carried.insert(entry->id());
            }
        }
        for (const auto& bytes : entries) {
            auto entry = IdentityEntry::decode(bytes);
            // The insert does two jobs: it skips entries carried before and duplicates inside the
            // given list. Bytes that don't decode are passed over without an error and are not
            // counted.
            if (!entry || !carried.insert(entry->id()).second) continue;
            ops.push_back(relationship::create_carried(person, bytes));
        }
    }
    const std::size_t made = ops.size();
    std::vector<core::SpaceOp> batch;
    std::size_t size = 0;
    // The exchange leaves an empty batch behind, and the size goes back to zero with it, so the
    // two stay in step for the next round.
    const auto write = [&]() -> std::expected<void, Error> {
        auto written = hub.write_and_push(space, std::exchange(batch, {}));
        size = 0;
        if (!written) return std::unexpected(std::move(written.error()));
        return {};
    };
    for (auto& op : ops) {
        const std::size_t len = op.encoded_len();
        // Ops of 20000, 10000 and 5000 bytes give two writes: the third would bring 30000 to
        // 35000, above 32768, so the first two go out before it. The empty check keeps an
        // oversized op from causing a write of nothing; it enters an empty batch, and the next op
        // pushes it out.
        if (!batch.empty() && size + len > CARRY_BATCH) {
            if (auto done = write(); !done) return std::unexpected(std::move(done.error()));
        }
        size += len;
        batch.push_back(std::move(op));
    }
    // The loop writes only when another op doesn't fit, so the last batch is still pending here.
    if (!batch.empty()) {
        if (auto done = write(); !done) return std::unexpected(std::move(done.error()));
    }
    return made;
}

namespace carry_cpp {

// `carry` as a task of an instance, for `Helper::on`.
auto carry_inside(Key32 space, Key32 person, std::vector<Bytes> entries) {
    // The captures are held by value, but the coroutine body reads them through the closure, which
    // therefore has to live until the task has finished.
    return [space, person, entries = std::move(entries)](
               std::shared_ptr<daemon::Daemon> hub) -> asio::awaitable<std::expected<std::size_t, Error>> {
        co_return carry(*hub, space, person, entries);
    };
}

// The persona's new entry and the entries it rests on, in log order.
std::vector<Bytes> with_new_entry(daemon::Daemon& persona, const std::vector<Bytes>& rests_on, const IdentityOp& op) {
    auto core = persona.core();
    if (!core->identity) return rests_on;
    const auto& log = core->identity->log;
    std::set<Key32> below;
    // The number of ids gathered here is also the ancestor count looked for below, so the given
    // entries have to be the complete set that the new one rests on.
    for (const auto& bytes : rests_on) {
        if (auto entry = IdentityEntry::decode(bytes)) below.insert(entry->id());
    }
    std::optional<Key32> added;
    for (const auto& entry : log.entries()) {
        if (below.contains(entry.id())) continue;
        // The op alone could match an equal one appended at another time, so the ancestor count
        // has to agree too. With 5 entries below, an entry with 5 ancestors is taken and one with
        // 6 is not.
        if (entry.ops().size() == 1 && entry.ops().front() == op && log.dag().ancestors(entry.id()).size() == below.size()) {
            added = entry.id();
        }
    }
    std::vector<Bytes> out;
    for (const auto& entry : log.entries()) {
        // If nothing matched, the empty optional equals no id and only the entries below are
        // returned.
        if (below.contains(entry.id()) || entry.id() == added) out.push_back(entry.encode());
    }
    return out;
}

}  // namespace carry_cpp

// The log is copied out in its own block, so the handle on the main core is released before the
// first suspension.
asio::awaitable<void> carry_own_log(std::shared_ptr<daemon::Daemon> main, std::shared_ptr<helper::Helper> persona,
                                    Key32 space) {
    Key32 me{};
    std::vector<Bytes> entries;
    {
        auto core = main->core();
        if (!core->identity) co_return;
        me = core->identity->log.id();
        entries = core::log_bytes(core->identity->log);
    }
    // This runs on the persona's instance: the nodes are about this person but are written by the
    // persona's identity.
    auto carried_call = persona->on(carry_cpp::carry_inside(space, me, std::move(entries)));
    auto carried = co_await std::move(carried_call);
    if (!carried) log().debug("carrying this person's log to a helper: {}", carried.error().message());
}

// Sessions are served one after another, so slow ones add up: three that run into the limit take
// 30 seconds.
asio::awaitable<void> deliver(std::shared_ptr<daemon::Daemon> hub, Key32 person, std::vector<Bytes> entries) {
    if (!hub->sessions) co_return;
    const Key32 label = velkaron_sync::identity_log_label(person);
    auto sessions = hub->sessions->sessions_of(person);
    for (auto& own : hub->sessions->own_sessions()) sessions.push_back(std::move(own));
    for (const auto& session : sessions) {
        auto sent = co_await velkaron_platform::timer::timeout(DELIVER_LIMIT,
                                                               net::send_objects(session, label, entries));
        // The outer result belongs to the timer and the inner one to the send. Either failing only
        // skips this session, and the next one is still tried.
        if (!sent || !*sent) log().debug("delivering to {}", core::short_(session->peer_key()));
    }
}

// Signing and taking in come first and end the call when they fail. Carrying and delivering come
// after, and their failures are only logged, so success doesn't mean that a helper or device has
// received the decision.
asio::awaitable<std::expected<void, Error>> act(Key32 decision, std::shared_ptr<daemon::Daemon> main, Guarded g,
                                                IdentityOp op) {
    auto persona = service(*main, g.persona.second);
    if (!persona) {
        co_return std::unexpected(persona_elsewhere(g.name));
    }
    const bool confirming = op.is<velkaron_identity::entry::OpBody::Confirm>();
    // The hub inside this lambda is the persona's instance, not the main one, so the op lands in
    // the persona's log.
    auto acting_call = persona->on([op](std::shared_ptr<daemon::Daemon> hub)
                                           -> asio::awaitable<std::expected<std::vector<Bytes>, Error>> {
        auto rests_on = co_await helper::append_own(hub, op);
        if (!rests_on) co_return std::unexpected(std::move(rests_on.error()));
        co_return carry_cpp::with_new_entry(*hub, *rests_on, op);
    });
    auto acting = co_await std::move(acting_call);
    if (!acting) co_return std::unexpected(std::move(acting.error()));
    {
        // The main instance takes the entries in before anything is passed on, so observing and
        // retiring at the end run with the decision already in its log.
        auto core = main->core();
        auto taken = core->ingest_other(g.person, *acting);
        if (!taken) co_return std::unexpected(std::move(taken.error()));
    }
    for (const auto& [helper, carried] : helpers_with_recover(*persona->hub, g.person)) {
        // A persona may have helpers for several recoveries of the same person; only those of this
        // decision receive it.
        if (carried != decision) continue;
        // Only a confirmation also takes this person's own log along, and it goes into the space
        // ahead of the decision.
        if (confirming) co_await carry_own_log(main, persona, helper.relationship);
        auto done_call = persona->on(carry_cpp::carry_inside(helper.relationship, g.person, *acting));
        auto done = co_await std::move(done_call);
        if (!done) log().debug("carrying to a recovery helper: {}", done.error().message());
    }
    // The loop above copies the entries for each helper; this is their last use, so they can be
    // moved.
    co_await deliver(main, g.person, std::move(*acting));
    observe(*main);
    retire_moot(*main);
    co_return std::expected<void, Error>{};
}

}  // namespace velkarond::guardians
