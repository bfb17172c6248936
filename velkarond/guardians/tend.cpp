// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/guardians/tend.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "platform/race.hpp"
#include "platform/timer.hpp"
#include "platform/watch.hpp"
#include "sync/set.hpp"
#include "velkarond/guardians/carry.hpp"
#include "velkarond/guardians/give.hpp"
#include "velkarond/guardians/guardians_log.hpp"
#include "velkarond/guardians/held.hpp"
#include "velkarond/guardians/helpers.hpp"
#include "velkarond/guardians/office.hpp"
#include "velkarond/guardians/retire.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/helper/work.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/store/queries.hpp"

namespace velkarond::guardians {

namespace relationship = velkaron_space::relationship;

namespace tend_cpp {

// The strong reference lives only in the inner block, so while the cycle waits or sleeps the hub
// can be destroyed; the next lock then fails and the task ends. Both receivers are declared
// outside that block because the wait after it still uses them.
asio::awaitable<void> personas_task(std::weak_ptr<daemon::Daemon> weak) {
    const auto stopped = [](bool v) { return v; };
    for (;;) {
        std::optional<velkaron_platform::watch::Receiver<std::uint64_t>> changes;
        std::optional<velkaron_platform::watch::Receiver<bool>> stop;
        {
            auto hub = weak.lock();
            if (!hub) co_return;
            // Taken before the pass, so that a change during it counts.
            changes.emplace(hub->changes.subscribe());
            co_await start_stopped(hub);
            co_await tend(hub);
            // A stop that wakes the idle wait below ends the task here, after the second's sleep
            // and one more call of `tend`.
            if (hub->stopping.subscribe().get()) co_return;
            // With no persona and nobody guarded, a pass finds work only
            // after the hub changes: until then the cycle sleeps.
            if (my_personas(*hub).empty() && guarded(*hub).empty()) stop.emplace(hub->stopping.subscribe());
        }
        if (stop) (void)co_await velkaron_platform::race::first(changes->quiet_changed(), stop->quiet_wait_for(stopped));
        // Slept after an idle wake too, so a burst of changes within that second is met by a
        // single pass.
        co_await velkaron_platform::timer::sleep(std::chrono::seconds(1));
    }
}

// `carry` inside the persona; the error, when any, for the caller to word.
asio::awaitable<std::expected<std::size_t, Error>> carry_in(const std::shared_ptr<helper::Helper>& persona,
                                                            Key32 space, Key32 person, std::vector<Bytes> entries) {
    auto result_call = persona->on([space, person, entries = std::move(entries)](
                                       std::shared_ptr<daemon::Daemon> inside)
                                       -> asio::awaitable<std::expected<std::size_t, Error>> {
        co_return carry(*inside, space, person, entries);
    });
    co_return co_await std::move(result_call);
}

}  // namespace tend_cpp

// The task loops on the hub's own runtime; given a strong pointer instead of a weak one, it would
// keep the hub alive for as long as it runs.
void start_personas(const std::shared_ptr<daemon::Daemon>& hub) {
    (void)hub->runtime.spawn([weak = std::weak_ptr(hub)] { return tend_cpp::personas_task(weak); });
}

asio::awaitable<void> start_stopped(std::shared_ptr<daemon::Daemon> hub) {
    for (const auto& persona : my_personas(*hub)) {
        // The hub's stop halts every persona: none is started behind it.
        if (hub->stopping.subscribe().get()) co_return;
        const Key32 id = persona.second;
        // Both skips are silent: a persona whose directory holds no identity has nothing to start,
        // and one that `service` finds is running already. One that fails to start is tried again
        // on the next cycle.
        if (!core::has_identity(helper::persona_paths(hub->paths, id))) continue;
        if (service(*hub, id)) continue;
        auto started = co_await helper::start_persona(hub, id);
        if (!started) log().warn("cannot start persona {}: {}", core::short_(id), started.error().message());
    }
}

asio::awaitable<void> tend(std::shared_ptr<daemon::Daemon> hub) {
    const auto all = guarded(*hub);
    std::set<Key32> people;
    for (const Guarded& g : all) people.insert(g.person);
    held_missing(hub, people);
    std::set<Key32> tended;
    for (const Guarded& g : all) {
        // A persona is served once a pass, for the first entry that names it. It is marked before
        // the look-up, so one that is not running is not looked up again for a later entry.
        if (!tended.insert(g.persona.second).second) continue;
        auto persona = service(*hub, g.persona.second);
        if (!persona) continue;
        // The helpers are read from the persona's hub, as it is the persona that is in contact
        // with them. `met_helper` writes a missing proposal before `take` reads what came back,
        // and `give_held` follows once, after the last helper.
        const auto helpers = helpers_of(*persona->hub, g.person);
        for (const auto& h : helpers) {
            co_await met_helper(hub, persona, g, h);
            co_await take(hub, persona, h, g);
        }
        if (!helpers.empty()) co_await give_held(hub, persona, g);
    }
    tend_person(*hub);
    if (!all.empty()) retire_moot(*hub);
    co_await burn_spent(hub);
}

// Whether the proposal was made is read from the space itself, not from a flag, so a restart does
// not repeat it. A failed proposal ends the step before the log is carried, and the next pass
// tries again. Once it stands, the person's log is handed over on every pass, as it may have grown
// since.
asio::awaitable<void> met_helper(std::shared_ptr<daemon::Daemon> hub, std::shared_ptr<helper::Helper> persona,
                                 Guarded g, ContactRecord h) {
    bool proposed = false;
    {
        auto core = persona->hub->core();
        if (core->identity) {
            const Key32 me = core->identity->log.id();
            if (const auto* space = readable(*core, h.relationship)) {
                for (const auto& p : relationship::proposals(*space)) {
                    if (p.author == me && p.identity == g.person) proposed = true;
                }
            }
        }
    }
    if (!proposed) {
        auto op = proposal(*hub, g);
        if (!op) {
            log().warn("cannot propose the recovery of {}: {}", g.name, op.error().message());
            co_return;
        }
        auto written_call = persona->on([space = h.relationship, op = std::move(*op)](
                                                std::shared_ptr<daemon::Daemon> inside) mutable {
            return helper::write_one(std::move(inside), space, std::move(op));
        });
        auto written = co_await std::move(written_call);
        if (!written) {
            log().warn("cannot propose the recovery of {}: {}", g.name, written.error().message());
            co_return;
        }
        log().info("a recovery helper of {} is in touch", g.name);
    }
    // The main instance keeps the person's log: the persona's hub holds no
    // copy of it, so carrying the persona's would carry nothing.
    std::vector<Bytes> theirs;
    {
        auto core = hub->core();
        if (const auto* log = other_log(*core, g.person)) theirs = core::log_bytes(*log);
    }
    auto carried = co_await tend_cpp::carry_in(persona, h.relationship, g.person, std::move(theirs));
    if (!carried) log().warn("cannot carry {}'s log to their new device: {}", g.name, carried.error().message());
    // The persona's own log goes to the helper only once this persona has confirmed one of the
    // wanted recoveries; an endorsement alone does not send it.
    const auto recoveries = wanted(*hub, g);
    const bool confirmed = std::ranges::any_of(recoveries, [&](const Wanted& w) { return w.confirmed.contains(g.persona.second); });
    if (confirmed) co_await carry_own_log(hub, persona, h.relationship);
}

// Nodes by another author or about another person are passed over and do not use up the limit. The
// first matching node beyond MAX_CARRIED ends the loop before it is counted, so `decoded` never
// passes that limit; it includes nodes whose entry turned out not to decode.
FromHelper read_carried(std::span<const relationship::Carried> nodes, const Key32& helper, const Key32& person,
                        const Key32& policy) {
    FromHelper out;
    bool searching = true;
    std::size_t looked = 0;
    for (const auto& node : nodes) {
        if (node.author != helper || node.identity != person) continue;
        if (++looked > MAX_CARRIED) break;
        ++out.decoded;
        auto entry = IdentityEntry::decode(node.entry);
        if (!entry) continue;
        // Other identities' entries are the guardians' own logs, which hold
        // their endorsements and confirmations.
        if (entry->identity() != person) {
            out.others.push_back(std::move(*entry));
            continue;
        }
        // The search ends at the first recover entry whatever its policy: if that one names
        // another policy and a later one names `policy`, `recovery` still stays empty.
        if (searching) {
            if (auto r = recovery_of_entry(*entry)) {
                searching = false;
                if (r->policy == policy) out.recovery = std::move(*r);
            }
        }
        out.entries.push_back(std::move(*entry));
    }
    return out;
}

// The pointers lead into `carried.entries`, so they hold only while `carried` lives and that
// vector is left unchanged.
std::vector<const IdentityEntry*> of_recovery(const FromHelper& carried) {
    std::vector<const IdentityEntry*> out;
    if (!carried.recovery) return out;
    const auto& r = *carried.recovery;
    for (const auto& entry : carried.entries) {
        if (entry.id() == r.entry || entry.signer() == r.new_root) out.push_back(&entry);
    }
    return out;
}

// Without a recover entry under the guarded policy nothing is taken, not even the other guardians'
// entries. With one, the persona's own acts on it go out to the helper first, then whatever is new
// here is stored, announced and delivered.
asio::awaitable<void> take(std::shared_ptr<daemon::Daemon> hub, std::shared_ptr<helper::Helper> persona,
                           ContactRecord h, Guarded g) {
    const Key32 label = velkaron_sync::identity_log_label(g.person);
    FromHelper carried;
    {
        auto core = persona->hub->core();
        if (const auto* space = readable(*core, h.relationship)) {
            carried = read_carried(relationship::carried(*space), h.identity, g.person, g.policy.entry);
        }
    }
    if (!carried.recovery) co_return;
    const Recovery r = *carried.recovery;
    if (auto own = persona_log(*hub, g.persona)) {
        if (auto acts = acts_on(*own, r.entry); !acts.empty()) {
            auto done = co_await tend_cpp::carry_in(persona, h.relationship, g.person, std::move(acts));
            if (!done) log().debug("carrying to a recovery helper: {}", done.error().message());
        }
    }
    std::vector<Bytes> chosen;
    std::vector<Key32> chosen_ids;
    {
        auto core = hub->core();
        // Leaves out what is already stored under the person's label, so a pass that brings
        // nothing new ends before any store, directory update or delivery. The two vectors grow
        // together: index i means the same entry in both, which the loop after the ingest relies
        // on.
        const auto choose = [&](const IdentityEntry& entry) {
            if (core->has(label, entry.id())) return;
            chosen.push_back(entry.encode());
            chosen_ids.push_back(entry.id());
        };
        for (const auto* entry : of_recovery(carried)) choose(*entry);
        // The other guardians' logs after R: their acts on it are attached
        // to the person's log, so that they count here.
        for (const auto& entry : carried.others) choose(entry);
    }
    if (chosen.empty()) co_return;
    std::vector<Bytes> kept;
    {
        auto core = hub->core();
        auto taken = core->ingest_other(g.person, chosen);
        if (!taken) {
            log().debug("what a recovery helper carried: {}", taken.error().message());
            co_return;
        }
        // A successful ingest does not say which entries were stored, so each is looked up again
        // and only those now present go on to `deliver`.
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            if (core->has(label, chosen_ids[i])) kept.push_back(std::move(chosen[i]));
        }
    }
    for (const auto& bytes : kept) {
        auto entry = IdentityEntry::decode(bytes);
        // `kept` also holds other guardians' entries, which are passed over here. As entries
        // stored earlier were left out above, a recovery is announced when it is first taken, not
        // on every pass.
        if (!entry || entry->identity() != g.person) continue;
        if (auto recovery = recovery_of_entry(*entry)) {
            log().info("a recovery of {} was asked for; fingerprint {}", g.name, recovery->fingerprint());
        }
    }
    observe(*hub);
    directory::IdentityRef own;
    std::vector<directory::IdentityRef> connectable;
    {
        auto core = hub->core();
        if (core->identity) own = core->identity->log.state();
        // The states are gathered under the core lock and used after its release. The directory is
        // updated before the peers are rechecked, so the recheck finds the new states in place.
        connectable = core->connectable_states();
    }
    hub->directory->update(own, connectable);
    hub->endpoint.recheck_peers();
    hub->bump();
    co_await deliver(hub, g.person, std::move(kept));
}

}  // namespace velkarond::guardians
