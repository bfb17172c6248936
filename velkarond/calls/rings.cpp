/*
 * Takes incoming group rings from arrival to the call slot, or to the point where they are
 * dropped. A ring goes straight into a free slot, waits while a one-to-one call with its caller
 * ends, or is kept until its group is offered here; the last two are finished by spawned tasks
 * using the ring time that is left. Giving up and declining therefore have to clear the waiting
 * ring, the kept rings and the slot. The mutexes and the slot lock are held one at a time, and
 * calls are ended after the lock is released.
 */
#include "velkarond/calls/rings.hpp"

#include <algorithm>

#include "platform/timer.hpp"
#include "velkarond/calls/ring_timer.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/calls/timings.hpp"
#include "velkarond/groups/calls.hpp"
#include "velkarond/hub/after_changes.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::calls {

namespace rings_here {

using mesh::Clock;

// The peer device in the form the call tree uses for its members; none while the session has no
// peer identity.
std::optional<mesh::Id> sender_id(const Session& session) {
    const auto who = session.peer_identity();
    if (!who) return std::nullopt;
    return mesh::voice_of(who->device_key);
}

// The rest of a wait begun at `since`; none once it is over.
std::optional<mesh::Duration> rest(mesh::Duration whole, mesh::Instant since, mesh::Instant now) {
    const auto gone = mesh::age(now, since);
    // A wait used up to the instant gives zero, not none, so callers also test for more than zero.
    // Of 30 s with 12 gone, 18 remain.
    if (gone > whole) return std::nullopt;
    return whole - gone;
}

// Waits for the one-to-one call to end, at most for the ring time, and then rings if the group is
// still shared with the caller or offered by them.
asio::awaitable<void> wait_then_ring(std::weak_ptr<daemon::Daemon> weak, mesh::Duration ring_time,
                                     velkaron_platform::watch::Receiver<bool> ended, Session session,
                                     std::uint64_t generation, Key32 group, Key32 caller, CallId id,
                                     std::string name) {
    const auto start = Clock::now();
    auto waited = co_await velkaron_platform::timer::timeout(
        ring_time, ended.wait_for([](bool v) { return v; }));
    const bool timed_out = !waited.has_value();
    auto hub = weak.lock();
    if (!hub) co_return;
    const auto remaining = rest(ring_time, start, Clock::now());
    auto& rings = hub->calls->rings;
    bool taken = false;
    {
        std::lock_guard g(rings.waiting_mutex);
        // A newer waiting ring has raised the generation, and a caller who gave up has emptied
        // `waiting`. In both cases this task has lost its turn: it leaves the newer entry alone
        // and does not ring.
        if (rings.generation == generation && rings.waiting) {
            rings.waiting.reset();
            taken = true;
        }
    }
    bool ring = false;
    if (groups::shared_group(*hub, group, caller)) {
        ring = taken && !timed_out;
    } else if (taken && !timed_out) {
        ring = groups::offered_ring(*hub, group, caller).has_value();
    }
    // The time spent waiting counts as ring time, so the group call rings just for what is left.
    if (ring && remaining && *remaining > mesh::Duration::zero())
        (void)ring_now(*hub, std::move(session), id, group, std::move(name), caller, *remaining);
}

}  // namespace rings_here

// Asking uses up a ring, so call it once per ring. A refused ring is not recorded and does not
// lengthen the block: with five allowed in 120 s and rings at 0, 10, 20, 30 and 40 s, one at 60 s
// is refused and one at 121 s passes, as the first has aged out.
bool may_ring(daemon::Daemon& hub, const Key32& person) {
    if (!hub.calls) return false;
    const auto& table = hub.calls->timings;
    auto& rings = hub.calls->rings;
    const auto now = mesh::Clock::now();
    std::lock_guard g(rings.times_mutex);
    auto& times = rings.times[person];
    while (!times.empty() && mesh::age(now, times.front()) > table.rate_window) times.pop_front();
    if (times.size() >= table.rate_rings) return false;
    times.push_back(now);
    return true;
}

bool again(daemon::Daemon& hub, const CallId& id, const Key32& person) {
    if (!hub.calls) return false;
    return lock(*hub.calls, [&](const std::optional<Call>& slot) {
        return slot && slot->id == id && slot->who == person && slot->state == State::ringing;
    });
}

bool ring_here(daemon::Daemon& hub, Session session, const CallId& id, const Key32& group,
               std::string name, std::optional<Key32> caller, mesh::Duration ring_time) {
    if (!hub.calls) return false;
    // The receiver is taken under the slot lock, while the call is known to be there. A slot held
    // by a group call or by a call with someone else gives none, and ring_now then refuses.
    auto ended = lock(*hub.calls, [&](const std::optional<Call>& slot)
                                      -> std::optional<velkaron_platform::watch::Receiver<bool>> {
        if (!slot || slot->group || !caller || slot->who != *caller) return std::nullopt;
        return slot->ended.subscribe();
    });
    if (!ended) return ring_now(hub, std::move(session), id, group, std::move(name), caller, ring_time);
    auto& rings = hub.calls->rings;
    std::uint64_t generation = 0;
    {
        std::lock_guard g(rings.waiting_mutex);
        // One ring waits at a time: the newest replaces the one before, whose task sees the
        // changed generation and stops.
        generation = ++rings.generation;
        rings.waiting = Waiting{group, id, *caller};
    }
    hub.runtime.spawn(rings_here::wait_then_ring(hub.weak_from_this(), ring_time, std::move(*ended),
                                                 std::move(session), generation, group, *caller, id,
                                                 std::move(name)));
    // Yes here means the ring is waiting, not that it rings or surely will.
    return true;
}

bool ring_now(daemon::Daemon& hub, Session session, const CallId& id, const Key32& group,
              std::string name, std::optional<Key32> caller, mesh::Duration ring_time) {
    if (!hub.calls) return false;
    // Testing and filling the slot under one lock keeps two rings arriving together from both
    // getting it.
    const bool put = lock(*hub.calls, [&](std::optional<Call>& slot) {
        if (slot) return false;
        slot = Call::make(id, group, std::move(name), group, State::ringing, std::move(session));
        slot->group = true;
        slot->caller = caller;
        return true;
    });
    if (!put) return false;
    // Done after the slot is won, so a ring refused for a taken slot does not mark its id as seen
    // here.
    remember(hub.calls->seen_calls, id);
    hub.bump();
    ring_out_for(hub, ring_time, id);
    return true;
}

void offered_ring_here(daemon::Daemon& hub, Session session, const Key32& caller, const Key32& group,
                       const CallId& id, bool named, std::string name, mesh::Duration ring_time) {
    if (!hub.calls) return;
    // An unnamed ring with an id already seen is dropped. A named one goes on: if its call already
    // rings here, the taken slot refuses it and caller_known adds the caller where none was known.
    if (!named) {
        std::lock_guard g(hub.calls->seen_calls.mutex);
        const auto& ids = hub.calls->seen_calls.ids;
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
    }
    if (!ring_here(hub, std::move(session), id, group, std::move(name), caller, ring_time))
        caller_known(hub, id, caller);
}

// A ring is kept only if the person it names is the caller it came from. The rate is asked last,
// so malformed rings or rings for groups that may not be offered use up none of the caller's
// allowance.
bool keep(daemon::Daemon& hub, const Session& session, const Key32& caller, const Signal& signal) {
    if (!hub.calls) return false;
    if (signal.kind != kinds::ring || (signal.note && *signal.note != 1)) return false;
    if (!signal.person || *signal.person != caller) return false;
    if (!groups::may_be_offered(hub, signal.key, caller)) return false;
    // Over the rate the ring is dropped, yet the answer is yes: the signal has been dealt with.
    if (!may_ring(hub, caller)) return true;
    {
        std::lock_guard g(hub.calls->rings.kept_mutex);
        // There is one kept ring per caller, and a newer one replaces it even for another group.
        hub.calls->rings.kept.insert_or_assign(
            caller, KeptRing{session, signal.key, signal.id, signal.note == 1, mesh::Clock::now()});
    }
    hub.bump();
    return true;
}

void caller_known(daemon::Daemon& hub, const CallId& id, const std::optional<Key32>& caller) {
    if (!hub.calls || !caller) return;
    const bool set = lock(*hub.calls, [&](std::optional<Call>& slot) {
        // Fills in a missing caller but does not replace one already known.
        if (!slot || slot->id != id || !slot->group || slot->caller || slot->state != State::ringing)
            return false;
        slot->caller = caller;
        return true;
    });
    if (set) hub.bump();
}

// Withdraws this caller's ring wherever it stands. Emptying `waiting` is enough to stop
// wait_then_ring, which finds nothing to take.
void caller_gave_up(daemon::Daemon& hub, const Session& session, const Key32& caller, const Key32& group,
                    const CallId& id) {
    if (!hub.calls) return;
    auto& rings = hub.calls->rings;
    {
        std::lock_guard g(rings.waiting_mutex);
        if (rings.waiting && rings.waiting->id == id && rings.waiting->group == group &&
            rings.waiting->caller == caller)
            rings.waiting.reset();
    }
    {
        std::lock_guard g(rings.kept_mutex);
        auto it = rings.kept.find(caller);
        if (it != rings.kept.end() && it->second.id == id && it->second.group == group) rings.kept.erase(it);
    }
    const bool ringing_here = lock(*hub.calls, [&](const std::optional<Call>& slot) {
        return slot && slot->id == id && slot->group && slot->key == group && slot->state == State::ringing &&
               slot->caller == caller;
    });
    const auto sender = rings_here::sender_id(session);
    const auto now = mesh::Clock::now();
    // Counts who is in the call apart from the device that gave up, which the tree may still list.
    // If two others remain, the ringing goes on; with none, or no tree for this id, it ends as
    // missed.
    const auto others = groups(*hub.calls, [&](const GroupTable& table) -> std::optional<std::size_t> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        return sender ? it->second.tree.others_but(*sender, now) : it->second.tree.others(now);
    });
    if (ringing_here && (!others || *others == 0)) forget(hub, id, End::missed);
}

void declined_elsewhere(daemon::Daemon& hub, const Key32& group, const CallId& id) {
    if (!hub.calls) return;
    // Remembered first, so an unnamed ring of this call that arrives late is dropped by
    // offered_ring_here.
    remember(hub.calls->seen_calls, id);
    auto& rings = hub.calls->rings;
    {
        std::lock_guard g(rings.waiting_mutex);
        if (rings.waiting && rings.waiting->id == id && rings.waiting->group == group) rings.waiting.reset();
    }
    {
        std::lock_guard g(rings.kept_mutex);
        // Unlike a caller giving up, this drops the call's kept rings from all callers.
        std::erase_if(rings.kept, [&](const auto& e) { return e.second.id == id && e.second.group == group; });
    }
    const bool ringing = lock(*hub.calls, [&](const std::optional<Call>& slot) {
        return slot && slot->id == id && slot->key == group && slot->group && slot->state == State::ringing;
    });
    if (ringing) forget(hub, id, End::declined_elsewhere);
}

void stop_ringing_in(daemon::Daemon& hub, const Key32& group, bool declined_here) {
    if (!hub.calls) return;
    // The id is copied out so that forget runs after the slot lock is released.
    const auto id = lock(*hub.calls, [&](const std::optional<Call>& slot) -> std::optional<CallId> {
        if (!slot || !slot->group || slot->key != group || slot->state != State::ringing) return std::nullopt;
        return slot->id;
    });
    if (id) forget(hub, *id, declined_here ? End::declined : End::declined_elsewhere);
}

// Ends a ring whose ground has gone: the group is merely offered here and the caller's offer no
// longer stands, or no caller is known.
void offered_ring_still(daemon::Daemon& hub) {
    if (!hub.calls) return;
    struct Ringing {
        CallId id;
        Key32 group;
        std::optional<Key32> caller;
    };
    const auto ringing = lock(*hub.calls, [&](const std::optional<Call>& slot) -> std::optional<Ringing> {
        if (!slot || !slot->group || slot->state != State::ringing) return std::nullopt;
        return Ringing{slot->id, slot->key, slot->caller};
    });
    if (!ringing) return;
    if (!groups::only_offered(hub, ringing->group)) return;
    if (ringing->caller && groups::offered_ring(hub, ringing->group, *ringing->caller)) return;
    bool declined = false;
    {
        // The core lock must not be taken while a slot or table lock is held. The slot was
        // therefore copied above, and the block closes before the steps below lock it again.
        assert(held::slot == 0 && held::table == 0 && "the core lock under a calls lock");
        held::Mark mark(held::core);
        declined = hub.core()->is_declined(ringing->group);
    }
    // A declined group ends the ring as declined elsewhere; an offer that simply went away ends it
    // as missed.
    if (declined) stop_ringing_in(hub, ringing->group, false);
    else forget(hub, ringing->id, End::missed);
}

bool answered_again(daemon::Daemon& hub, const Session& session, const Key32& caller, const Signal& signal) {
    if (!hub.calls) return false;
    const bool applied = lock(*hub.calls, [&](std::optional<Call>& slot) {
        if (!slot || slot->id != signal.id || slot->who != caller || slot->state != State::live || slot->group)
            return false;
        // The answer must come from the device the call is live with; another device of the same
        // person cannot change the formats.
        if (!slot->session || slot->session->inner()->peer_key() != session.inner()->peer_key()) return false;
        // What they take is worked out anew from our offer and this answer; with no offer on
        // record the earlier value is cleared.
        if (slot->offered) slot->they_take = taking(*slot->offered, signal.formats);
        else slot->they_take.reset();
        return true;
    });
    if (applied) hub.bump();
    return applied;
}

namespace rings_here {

// A copy of who and which group, so that the groups code is asked without holding kept_mutex.
struct Listed {
    Key32 person;
    Key32 group;
};

// Each round drops old rings, sleeps until a change or a timeout, then rings those whose group is
// now offered.
asio::awaitable<void> kept_task(std::weak_ptr<daemon::Daemon> weak,
                                velkaron_platform::watch::Receiver<std::uint64_t> changes) {
    for (;;) {
        auto hub = weak.lock();
        if (!hub) co_return;
        const auto table = hub->calls->timings;
        bool remain = false;
        {
            std::lock_guard g(hub->calls->rings.kept_mutex);
            const auto now = Clock::now();
            std::erase_if(hub->calls->rings.kept, [&](const auto& e) {
                // Both sides are cut to whole seconds: with a ring time of 30 s, a ring kept for
                // 29.9 s counts as 29 and stays, and at 30 s it goes.
                return std::chrono::duration_cast<std::chrono::seconds>(mesh::age(now, e.second.at)) >=
                       std::chrono::duration_cast<std::chrono::seconds>(table.ring);
            });
            remain = !hub->calls->rings.kept.empty();
        }
        // While rings are kept, the short wait lets them run out on time; with none, a change is
        // what normally wakes the task.
        const mesh::Duration wait = remain ? mesh::Duration(std::chrono::seconds(1)) : std::chrono::hours(1);
        // Let go before sleeping, or this task would keep the hub alive for as long as it waits.
        hub.reset();
        auto woke = co_await velkaron_platform::timer::timeout(wait, changes.changed());
        if (woke && !*woke) co_return;  // the hub is gone
        hub = weak.lock();
        if (!hub) co_return;
        std::vector<Listed> listed;
        {
            std::lock_guard g(hub->calls->rings.kept_mutex);
            for (const auto& [person, ring] : hub->calls->rings.kept) listed.push_back({person, ring.group});
        }
        // Runs on each wake, even with nothing kept, because the ring in the slot can lose its
        // offer too.
        offered_ring_still(*hub);
        for (const auto& item : listed) {
            const auto name = groups::offered_ring(*hub, item.group, item.person);
            if (!name) continue;
            std::optional<KeptRing> ring;
            {
                std::lock_guard g(hub->calls->rings.kept_mutex);
                // Looked up again, since the ring may have been withdrawn or replaced after the
                // list was made. One for another group stays for a later round. Removing it here,
                // under the lock, makes it ring at most once.
                auto it = hub->calls->rings.kept.find(item.person);
                if (it != hub->calls->rings.kept.end() && it->second.group == item.group) {
                    ring = std::move(it->second);
                    hub->calls->rings.kept.erase(it);
                }
            }
            if (!ring) continue;
            // The ring time counts from when the ring was kept: after 12 of 30 s it rings for 18.
            const auto remaining = rest(table.ring, ring->at, Clock::now());
            if (remaining && *remaining > mesh::Duration::zero())
                offered_ring_here(*hub, ring->session, item.person, item.group, ring->id, ring->named, *name,
                                  *remaining);
        }
    }
}

}  // namespace rings_here

void ring_kept(const std::shared_ptr<daemon::Daemon>& hub) {
    if (!hub->calls) return;
    // Subscribed before the task is spawned, so a change made before its first step is not missed.
    hub->runtime.spawn(rings_here::kept_task(hub, hub->changes.subscribe()));
}

}  // namespace velkarond::calls
