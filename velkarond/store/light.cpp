/*
 * Keeps the spaces held here in line with the light flags that the account space records for this
 * device. A flag is changed by answer, which writes account ops under a condition; tick then
 * compares flags and held spaces, lets step decide for one space at a time, and carries the
 * decision out. The core lock guards the account state and the holders: wanted, full_holders and
 * holders take it themselves, so they are called while it is not held. Pushing entries and
 * starting fetches wait until tick has released it. A fetch runs as its own coroutine and asks one
 * session after another.
 */
#include "velkarond/store/light.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "encoding/text.hpp"
#include "platform/timer.hpp"
#include "space/account.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/store/space_log.hpp"

namespace velkarond::light {

namespace {

namespace account = velkaron_space::account;
using velkaron_encoding::value::Int;
using velkaron_encoding::value::Value;
using velkaron_space::entry::NodeId;
using velkaron_space::entry::SpaceOp;
using velkaron_space::state::State;
using namespace std::chrono_literals;

using daemon::WriteIf;

// Applies to one session's reconcile, not to a whole fetch: with three silent sessions a fetch can
// last 180 s.
constexpr auto fetch_limit = 60s;

spdlog::logger& log() { return logger("velkarond::light"); }

std::string short_of(const Key32& id) { return core::short_id(id); }

// The open own account space's state, or null.
const State* account_state(const core::Core& c) {
    // The returned pointer leads into the holder itself, so it may be used only while the caller
    // still holds the core lock it read `c` under.
    const core::Holder* holder = c.account();
    if (!holder || !holder->space) return nullptr;
    return &holder->space->state();
}

// What answer needs of the account, read in one hold of the core lock.
struct Found {
    Key32 account{};
    std::optional<NodeId> record;
    std::optional<NodeId> placement;
    // Says something only when placement is set; without one it keeps its default, and flag_ops
    // does not read it.
    bool flag = false;
    // All four members count, so a new record, another placement or a turned flag each make answer
    // start over instead of writing ops built on the old picture.
    friend bool operator==(const Found&, const Found&) = default;
};

// Fails when there is no account space or it is not open, because then no flag can be read or
// written. A space without a record is no failure: record and placement stay empty, which flag_ops
// takes as the sign that they must be created.
std::expected<Found, Error> find(const core::Core& c, const Key32& space, const Key32& me) {
    const auto account_id = c.account_id();
    if (!account_id) return std::unexpected(Error("no account space here yet"));
    const core::Holder* holder = c.account();
    if (!holder || !holder->space) return std::unexpected(Error("the account space is not open yet"));
    Found found;
    found.account = *account_id;
    for (const auto& record : account::spaces(holder->space->state())) {
        if (record.space != space) continue;
        found.record = record.node;
        for (const auto& placement : record.placements) {
            if (placement.device != me) continue;
            found.placement = placement.node;
            found.flag = placement.light;
            break;
        }
        break;
    }
    return found;
}

// The ops that make the device's light flag for the space `on`; none when
// it is already so or when nothing is to be turned off.
std::vector<SpaceOp> flag_ops(const Found& found, const Key32& space, const Key32& me, const setup::Retention& kept,
                              bool on) {
    // Turning light off for an unrecorded space writes nothing, as a space without a placement
    // counts as held whole. Turning it on needs both the space's record and a light placement,
    // returned together so that they go into one write.
    if (!found.record) {
        if (!on) return {};
        return {account::create_space(space, ""), account::create_placement_under(0, me, kept.mode, kept.days, true)};
    }
    // An existing placement is changed in place, and only if its flag differs, which is what makes
    // a repeated request write nothing.
    if (found.placement) {
        if (found.flag == on) return {};
        return {SpaceOp::set(*found.placement, 4, Value(Int::from_unsigned(on ? 1 : 0)))};
    }
    // The space is recorded but not for this device, so a placement is added beside those of other
    // devices. This happens for off as well, and then the new placement says whole.
    return {account::create_placement_keeping(*found.record, me, kept.mode, kept.days, std::nullopt, on)};
}

}  // namespace

Step step(const Seen& seen) {
    if (seen.fetching) return Step::Nothing;
    if (!seen.wanted) return seen.light ? Step::FetchWhole : Step::Nothing;
    // A checkpoint is started only for a space that has heads and has not ended; otherwise the
    // space stays whole although light is wanted.
    if (!seen.light) return seen.ended || !seen.heads ? Step::Nothing : Step::GoLight;
    // A stale checkpoint cannot be built on, so the history comes back first, even though light is
    // wanted. Once the space is no longer held light, the line above can choose GoLight again.
    if (seen.stale) return Step::FetchWhole;
    // Both counts are unsigned, so the comparison keeps folded > entries from wrapping to a huge
    // number. With 5000 entries and 4000 folded, 1000 have piled up and nothing is done; at 5024
    // entries the 1024 of checkpoint_after are reached and a newer checkpoint is due.
    const std::uint64_t piled = seen.entries > seen.folded ? seen.entries - seen.folded : 0;
    return piled >= checkpoint_after && !seen.ended ? Step::GoLight : Step::Nothing;
}

Wanted wanted_in(const State& account_state, const Key32& device) {
    Wanted out;
    for (const auto& record : account::spaces(account_state)) {
        for (const auto& placement : record.placements) {
            if (placement.device != device) continue;
            // The first access creates the entry as false, so a whole placement also gets an
            // entry. Several placements of this device are joined by "or": false and true give
            // true in either order.
            out[record.space] = out[record.space] || placement.light;
        }
    }
    return out;
}

std::vector<std::string> full_holders_in(const State& account_state, const Key32& space) {
    // A set, so a device with several whole placements is named once. The names come out in the
    // order of the account's device list, and a placement whose device is not in that list adds no
    // name.
    std::set<Key32> whole;
    for (const auto& record : account::spaces(account_state)) {
        if (record.space != space) continue;
        for (const auto& placement : record.placements) {
            if (!placement.light) whole.insert(placement.device);
        }
    }
    std::vector<std::string> out;
    for (auto& device : account::devices(account_state)) {
        if (whole.contains(device.key)) out.push_back(std::move(device.name));
    }
    return out;
}

Wanted wanted(Daemon& hub) {
    const Key32 me = hub.keys->device.signing.public_key();
    auto c = hub.core();
    const State* state = account_state(*c);
    return state ? wanted_in(*state, me) : Wanted{};
}

std::vector<std::string> full_holders(Daemon& hub, const Key32& space) {
    auto c = hub.core();
    const State* state = account_state(*c);
    return state ? full_holders_in(*state, space) : std::vector<std::string>{};
}

std::vector<SessionRef> holders(Daemon& hub, const Key32& space) {
    std::set<Key32> present;
    {
        auto c = hub.core();
        if (const core::Space* open = core::open_in(c->holders, space)) {
            for (const Key32& who : open->present()) present.insert(who);
            // This person's own devices are covered by own_sessions below, so the own identity
            // must not also match among the contacts.
            if (c->identity) present.erase(c->identity->log.id());
        }
    }
    if (!hub.sessions) return {};
    std::vector<SessionRef> out = hub.sessions->own_sessions();
    for (auto& [who, session] : hub.sessions->contacts_in_touch()) {
        if (present.contains(who)) out.push_back(std::move(session));
    }
    return out;
}

Report report(Daemon& hub, const Key32& space) {
    // This and full_holders take the core lock themselves, so both run before `c` holds it. The
    // report is therefore put together from three separate holds.
    const Wanted want = wanted(hub);
    Report out;
    out.space = space;
    if (auto it = want.find(space); it != want.end()) out.light = it->second;
    out.full_holders = full_holders(hub, space);
    out.no_full_holder = out.full_holders.empty();
    auto c = hub.core();
    auto it = c->holders.find(space);
    // For a space not held here, the report still carries the wanted flag and the full holders;
    // the remaining fields keep their defaults.
    if (it == c->holders.end()) return out;
    const core::Holder& holder = it->second;
    if (holder.space) {
        if (auto summary = holder.space->light()) {
            out.started = true;
            out.checkpoint = summary->checkpoint;
            out.skeletons = summary->skeletons;
            out.by_id = summary->by_id;
            if (summary->stale) out.stale = std::string(summary->stale->shown());
        }
        out.entries = holder.space->sealed_count();
    }
    out.bytes = holder.bytes_here();
    out.fetching = holder.fetching_whole;
    return out;
}

void tick(const std::shared_ptr<Daemon>& hub) {
    const Wanted want = wanted(*hub);
    // What is decided under the lock is gathered here and acted on after its release, because
    // full_holders takes the lock again.
    std::vector<std::pair<Key32, std::vector<core::Bytes>>> made_light;
    std::vector<Key32> to_fetch;
    {
        auto c = hub->core();
        // The ids are copied and looked up one by one, so that no iterator into holders is kept
        // across go_light or fetch_whole.
        std::vector<Key32> held;
        held.reserve(c->holders.size());
        for (const auto& [id, holder] : c->holders) held.push_back(id);
        for (const Key32& id : held) {
            auto it = c->holders.find(id);
            if (it == c->holders.end()) std::abort();  // listed under the same hold
            core::Holder& holder = it->second;
            if (!holder.space) continue;
            const core::Space& space = *holder.space;
            const auto summary = space.light();
            Seen seen;
            if (auto w = want.find(id); w != want.end()) seen.wanted = w->second;
            seen.light = summary.has_value();
            seen.stale = summary && summary->stale;
            seen.fetching = holder.fetching_whole;
            seen.ended = space.ended();
            seen.heads = !space.heads().empty();
            seen.entries = space.graph().size();
            seen.folded = summary ? summary->before : 0;
            switch (step(seen)) {
                case Step::Nothing:
                    break;
                case Step::GoLight: {
                    // A failure is logged and the pass goes on with the next space; a later pass
                    // tries again as long as step still says GoLight.
                    auto written = c->go_light(id);
                    if (!written) {
                        log().warn("space {}: cannot start from a checkpoint: {}", short_of(id),
                                   written.error().message());
                        break;
                    }
                    log().info("space {}: a light holder from a checkpoint now", short_of(id));
                    made_light.emplace_back(id, std::move(*written));
                    break;
                }
                case Step::FetchWhole:
                    if (c->fetch_whole(id)) to_fetch.push_back(id);
                    break;
            }
        }
    }
    for (auto& [id, entries] : made_light) {
        // Asked after the switch to light and outside the lock. An empty list only means that the
        // account shows no whole placement; someone else may still hold the history, hence the
        // careful wording.
        if (full_holders(*hub, id).empty()) {
            log().warn("space {}: none of your devices holds it whole now; if nobody else does, its history is "
                       "lost with them",
                       short_of(id));
        }
        hub->push(id, std::move(entries));
    }
    // Without a way to reconcile a set with a peer no task could fetch
    // anything; a later pass starts one while the holder still fetches.
    if (hub->reconcile) {
        for (const Key32& id : to_fetch) (void)hub->runtime.spawn(fetch(hub, id));
    }
    hub->bump();
}

// The hub and the id are taken by value, since the coroutine outlives the call that spawned it and
// must keep both across each co_await.
asio::awaitable<void> fetch(std::shared_ptr<Daemon> hub, Key32 space) {
    const auto reconcile = hub->reconcile;
    if (!reconcile) co_return;
    for (const SessionRef& session : holders(*hub, space)) {
        // No result and a false result are treated alike: they are logged and the next session is
        // tried. A success does not end the loop either, as another holder may have entries the
        // first one lacked.
        auto done = co_await velkaron_platform::timer::timeout(fetch_limit, reconcile(session, space));
        if (!done || !*done) log().debug("space {}: fetching the history", short_of(space));
    }
}

std::expected<Report, Error> answer(const std::shared_ptr<Daemon>& hub, std::optional<Key32> space,
                                    std::optional<bool> on) {
    if (!space) return std::unexpected(Error("name a space"));
    if (!hub->core()->holders.contains(*space)) {
        return std::unexpected(Error("no space held here has the id " + velkaron_encoding::text::hex(*space)));
    }
    // Without `on` the request only reads: no ops are written and no pass is run.
    if (!on) return report(*hub, *space);

    const Key32 me = hub->keys->device.signing.public_key();
    // The ops are built on what one hold of the core lock saw of the
    // account's record and this device's placement, and written only while
    // the account still shows the same, so that two requests at once never
    // add two placements.
    for (int attempt = 0;; ++attempt) {
        // The lock is held just for this statement. Found is a copy, so it stays usable
        // afterwards.
        auto found = find(*hub->core(), *space, me);
        if (!found) return std::unexpected(found.error());
        const setup::Retention kept = setup::retention_of(*hub->config(), *space);
        std::vector<SpaceOp> ops = flag_ops(*found, *space, me, kept, *on);
        // Also reached on a later attempt when another request has meanwhile set the same flag;
        // the pass and the report still follow.
        if (ops.empty()) break;
        // A find that fails now counts as a change, so nothing is written in that case either.
        const auto still = [&](const core::Core& c) {
            auto now = find(c, *space, me);
            return now && *now == *found;
        };
        WriteIf written = hub->write_and_push_if(found->account, std::move(ops), still);
        if (written.outcome == WriteIf::Outcome::Failed) return std::unexpected(std::move(*written.error));
        if (written.outcome == WriteIf::Outcome::Written) break;
        // Attempts run from 0 to 16, so the request gives up after the 17th refused write.
        if (attempt == 16) return std::unexpected(Error("the account space kept changing. Nothing was changed."));
    }
    // Run before the report, so that it shows a space already made light. A whole fetch is merely
    // started here, and the report can still show it as under way.
    tick(hub);
    return report(*hub, *space);
}

}  // namespace velkarond::light
