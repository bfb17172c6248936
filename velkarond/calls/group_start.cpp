/*
 * Starts or joins a group call and rings its people. A start either rings more people into the
 * call already in the slot, joins an entry that has someone on it, or makes a fresh id and rings.
 * Taking part creates the entry with its drive task, or turns a carried entry into one this device
 * is on. Named contacts are rung by one task each, and these check before each ring that the call
 * is still in the slot, so ringing ends with the call.
 */
#include "velkarond/calls/group_start.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "crypto/random.hpp"
#include "platform/timer.hpp"
#include "velkarond/calls/drive.hpp"
#include "velkarond/calls/ending.hpp"
#include "velkarond/calls/group_entry.hpp"
#include "velkarond/calls/links.hpp"
#include "velkarond/calls/ring_timer.hpp"
#include "velkarond/calls/send.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/calls/timings.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/groups/calls.hpp"
#include "velkarond/groups/members.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/rendezvous/reach_people.hpp"

namespace velkarond::calls {

namespace group_start {

spdlog::logger& log() {
    return velkarond::logger("velkarond::calls");
}

// Shared by the contact tasks of one ring_some call, so a device with two sessions is rung once. A
// later ring_some starts with an empty set and can ring it again.
struct Rung {
    std::mutex mutex;
    std::set<Key32> devices;
};

std::optional<Key32> me(daemon::Daemon& hub) {
    auto id = contacts::identity(hub);
    if (!id) return std::nullopt;
    return *id;
}

std::vector<Session> links_of(const std::vector<daemon::SessionRef>& refs) {
    std::vector<Session> out;
    for (const auto& ref : refs)
        if (const auto* link = ref ? ref->link() : nullptr) out.push_back(*link);
    return out;
}

asio::awaitable<void> send_some(std::shared_ptr<daemon::Daemon> hub, std::shared_ptr<Rung> rung, Key32 group,
                                CallId id, std::vector<Session> sessions) {
    const auto person = me(*hub);
    for (auto& session : sessions) {
        // Checked anew for each session, since the send before it may have waited as long as the
        // signal limit.
        if (!still_mine(*hub, group, id)) co_return;
        {
            // The inner block frees the mutex before the co_await below. A device is marked before
            // its ring is sent, so a failed ring is not tried again over another session in this
            // batch.
            std::lock_guard g(rung->mutex);
            if (!rung->devices.insert(session.inner()->peer_key()).second) continue;
        }
        // Recorded before sending, so that ending the call while the ring is under way still tells
        // this device.
        rang_on(*hub, id, session);
        auto sent = co_await velkaron_platform::timer::timeout(
            hub->calls->timings.signal_limit, send(session, Signal{kinds::ring, group, id, 1, person, {}}));
        // The outer result says whether the time limit was kept, the inner one whether the send
        // worked. Neither failure stops the loop.
        if (!sent) log().debug("ringing: the ring took too long");
        else if (!*sent) log().debug("ringing: {}", sent->error().message());
    }
}

asio::awaitable<void> ring_contact(std::shared_ptr<daemon::Daemon> hub, ContactRecord contact,
                                   std::shared_ptr<Rung> rung, Key32 group, CallId id) {
    auto sessions = hub->sessions ? hub->sessions->sessions_of(contact.identity) : std::vector<daemon::SessionRef>{};
    // Reaching out is tried only for a trusted contact that is not refused and has no session. Its
    // result is dropped because the second lookup shows whether it helped; with still no session,
    // send_some has nothing to do.
    if (sessions.empty() && contact.trusted && !contact.refused) {
        (void)co_await rendezvous::reach_now(hub, contact.identity, contact.relationship);
        if (hub->sessions) sessions = hub->sessions->sessions_of(contact.identity);
    }
    co_await send_some(hub, std::move(rung), group, id, links_of(sessions));
}

}  // namespace group_start

mesh::Id own_id(const daemon::Daemon& hub) {
    return mesh::voice_of(hub.keys->device.signing.public_key());
}

void ring_some(const std::shared_ptr<daemon::Daemon>& hub, const Key32& group, const CallId& id,
               std::vector<ContactRecord> contacts) {
    auto rung = std::make_shared<group_start::Rung>();
    for (auto& contact : contacts)
        hub->runtime.spawn(group_start::ring_contact(hub, std::move(contact), rung, group, id));
}

void rang_on(daemon::Daemon& hub, const CallId& id, const Session& session) {
    if (!hub.calls) return;
    groups(*hub.calls, [&](GroupTable& table) {
        auto it = table.find(id);
        // One session is kept per device, the latest one rung. If the entry is gone, nothing is
        // recorded.
        if (it != table.end()) it->second.rung.insert_or_assign(session.inner()->peer_key(), session);
    });
}

// Turns false once the slot is empty, holds another call or has moved to a new id, which is what
// makes running ring tasks give up.
bool still_mine(daemon::Daemon& hub, const Key32& group, const CallId& id) {
    if (!hub.calls) return false;
    return lock(*hub.calls, [&](const std::optional<Call>& slot) {
        return slot && slot->group && slot->id == id && slot->key == group && slot->state != State::ringing;
    });
}

void take_part(const std::shared_ptr<daemon::Daemon>& hub, const CallId& id, const Key32& group,
               bool ringing_first) {
    if (!hub->calls) return;
    const auto own = own_id(*hub);
    // An entry this device carried already has its links: they learn at once
    // that it takes part now, not at its next presence round.
    std::optional<Bytes> here;
    std::vector<Session> linked;
    Label label{};
    // A receiver comes back only when the entry was made here. An existing entry already has its
    // drive task, and a second one would run every tick twice.
    auto stop = groups(*hub->calls, [&](GroupTable& table) -> std::optional<velkaron_platform::watch::Receiver<bool>> {
        auto it = table.find(id);
        if (it != table.end()) {
            auto& entry = it->second;
            // Read before own is set, as the next line would hide that the entry was only carried.
            const bool was_carrying = !entry.tree.own;
            entry.tree.own = own;
            // With a person already on the call this device is not the one ringing first, so
            // ending it later sends no end to the rung devices.
            entry.ringing_first = ringing_first && !entry.tree.any_person();
            // A pending switch or a running alone clock belongs to carrying and must not stop an
            // entry that now takes part.
            entry.switch_to.reset();
            entry.alone_since.reset();
            if (was_carrying && !entry.links.empty()) {
                // Works only after own is set, since presence gives nothing without it.
                here = presence(hub->keys->device.signing, entry, id, mesh::Clock::now());
                linked = links_but(entry, std::nullopt);
                label = channel_label(entry.key, id);
            }
            return std::nullopt;
        }
        auto made = table.emplace(id, new_group(*hub->calls, id, group, own, ringing_first));
        return made.first->second.stop.subscribe();
    });
    if (stop) spawn_drive(*hub, id, std::move(*stop));
    if (here)
        for (const auto& s : linked) (void)s.send_datagram(label, velkaron_link::frame::Priority::RealTime, *here);
}

std::optional<CallId> group_call(daemon::Daemon& hub) {
    if (!hub.calls) return std::nullopt;
    return lock(*hub.calls, [](const std::optional<Call>& slot) -> std::optional<CallId> {
        if (!slot || !slot->group || slot->state == State::ringing) return std::nullopt;
        return slot->id;
    });
}

asio::awaitable<void> switch_to(std::shared_ptr<daemon::Daemon> hub, CallId id) {
    if (!hub->calls) co_return;
    struct Moved {
        CallId old;
        Key32 group;
    };
    // Only a call still in calling moves, and not to its own id. The id changes under the lock, so
    // from then on still_mine is false for the old id and its ring tasks stop.
    auto moved = lock(*hub->calls, [&](std::optional<Call>& slot) -> std::optional<Moved> {
        if (!slot || !slot->group || slot->state != State::calling || slot->id == id) return std::nullopt;
        Moved m{slot->id, slot->key};
        slot->id = id;
        slot->state = State::live;
        slot->live_since = mesh::Clock::now();
        return m;
    });
    if (!moved) co_return;
    // The new entry is made before the old one is left, so the call in the slot is not without an
    // entry during the signals that leave awaits.
    take_part(hub, id, moved->group, false);
    co_await leave(hub, moved->old);
    hub->bump();
    co_await relink(*hub, id, moved->group, true);
}

asio::awaitable<std::expected<void, Error>> start_group(std::shared_ptr<daemon::Daemon> hub, groups::Ref ref,
                                                        std::optional<std::vector<groups::Ref>> ring) {
    using Failed = std::unexpected<Error>;
    if (!hub->calls) co_return Failed(Error("calls are not served here"));
    auto found = groups::joined_ref(*hub, ref);
    if (!found) co_return Failed(found.error());
    const Key32 group = found->id;
    const std::string name = found->name;
    std::optional<std::vector<ContactRecord>> named;
    // Names are resolved before anything changes, so a bad name fails the start with the slot and
    // the table untouched.
    if (ring) {
        auto contacts = groups::to_ring(*hub, group, *ring);
        if (!contacts) co_return Failed(contacts.error());
        named = std::move(*contacts);
    }
    struct Current {
        CallId id;
        bool ours;
    };
    const auto current = lock(*hub->calls, [&](const std::optional<Call>& slot) -> std::optional<Current> {
        // A ringing call does not count as current, because a start may replace it.
        if (!slot || slot->state == State::ringing) return std::nullopt;
        return Current{slot->id, slot->group && slot->key == group};
    });
    // Being on this group's call is fine only when people are named, and then they are just rung.
    // Without names it falls through to the error below.
    if (current && current->ours && named) {
        ring_some(hub, group, current->id, std::move(*named));
        co_return std::expected<void, Error>{};
    }
    if (current) co_return Failed(Error("you are already on a call"));
    const auto now = mesh::Clock::now();
    std::optional<CallId> joined;
    std::vector<CallId> others;
    groups(*hub->calls, [&](const GroupTable& table) {
        for (const auto& [id, entry] : table) {
            if (entry.key != group) continue;
            // The first entry with someone on it is joined and the group's other entries are left.
            // With A empty and B and C both in use, met in that order, B is joined and A and C are
            // left.
            if (!joined && !entry.switch_to && someone_on(entry, now)) joined = id;
            else others.push_back(id);
        }
    });
    // Done after the walk, because leave erases from the same table and awaits its signals.
    for (const auto& id : others) co_await leave(hub, id);
    const auto sessions = groups::member_sessions(*hub, group);
    CallId id{};
    if (joined) {
        id = *joined;
    } else {
        // Named people skip this test, since ring_contact may still reach a contact that has no
        // session yet.
        if (!named && sessions.empty())
            co_return Failed(Error("nobody in " + name + " can be reached right now"));
        velkaron_crypto::random::fill_random(id);
    }
    auto call = Call::make(id, group, name, group, joined ? State::live : State::calling, std::nullopt);
    call.group = true;
    if (joined) call.live_since = now;
    auto replaced = lock(*hub->calls, [&](std::optional<Call>& slot) -> std::expected<std::optional<Call>, Error> {
        // The slot is checked again because another call may have taken it while the leaves above
        // were awaited.
        if (slot && slot->state != State::ringing) return std::unexpected(Error("you are already on a call"));
        auto old = std::move(slot);
        slot = std::move(call);
        return old;
    });
    if (!replaced) co_return Failed(replaced.error());
    // What was replaced can only be a ringing call, as the check under the lock refused the other
    // states.
    if (*replaced) co_await give_way(hub, std::move(**replaced));
    // Must come before any ringing: rang_on records a device only in an entry that exists.
    take_part(hub, id, group, !joined);
    hub->bump();
    if (joined) {
        co_await relink(*hub, id, group, true);
        if (named) ring_some(hub, group, id, std::move(*named));
        co_return std::expected<void, Error>{};
    }
    const auto person = group_start::me(*hub);
    remember(hub->calls->seen_calls, id);
    remember(hub->calls->passed_rings, id);
    // Without names, each linked session found earlier is rung in turn here, so a device with two
    // sessions gets two rings but one place in rung.
    if (!named) {
        for (auto& session : group_start::links_of(sessions)) {
            rang_on(*hub, id, session);
            auto sent = co_await send(session, Signal{kinds::ring, group, id, {}, person, {}});
            if (!sent) group_start::log().debug("ringing: {}", sent.error().message());
        }
    } else {
        ring_some(hub, group, id, std::move(*named));
    }
    // Rings sent above have finished by now, while those of named contacts may still be running in
    // their own tasks.
    ring_out(*hub, id);
    co_return std::expected<void, Error>{};
}

}  // namespace velkarond::calls
