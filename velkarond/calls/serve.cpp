/*
 * Takes the first message of an incoming signal stream, works out who sent it and what its key
 * names, and runs the matching path: a shared group, a group that is only offered, or a one-to-one
 * contact. The paths change the call slot or the group table, each under its own lock, and do not
 * wait while holding one, so they look a call up again by id when they come back to it. Timers,
 * tree links and further signals are started after the lock is let go. A stream is reset when its
 * signal cannot be placed; many signals that are merely out of date are dropped quietly.
 */
#include "velkarond/calls/serve.hpp"

#include <algorithm>
#include <variant>

#include "platform/timer.hpp"
#include "velkarond/calls/drive.hpp"
#include "velkarond/calls/group_entry.hpp"
#include "velkarond/calls/group_start.hpp"
#include "velkarond/calls/links.hpp"
#include "velkarond/calls/live.hpp"
#include "velkarond/calls/mesh_frame.hpp"
#include "velkarond/calls/ring_timer.hpp"
#include "velkarond/calls/rings.hpp"
#include "velkarond/calls/send.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/calls/timings.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/groups/calls.hpp"
#include "velkarond/groups/members.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/net/serve_handlers.hpp"
#include "velkarond/rendezvous/state.hpp"

namespace velkarond::calls {

namespace serving {

using daemon::Daemon;
using velkaron_link::session::Stream;
namespace peer = daemon::peer;

// `caller` is the person behind the session, not the device. For another device of this user it is
// the user's own identity and `own` is set, which several handlers use to lift or add a check.
struct Peer {
    Key32 caller{};
    bool own = false;
};

// An empty result makes serve reset the stream.
std::optional<Peer> caller_of(Daemon& hub, const daemon::PeerSession& session) {
    if (!hub.sessions) return std::nullopt;
    const auto kind = hub.sessions->classify(session);
    if (std::holds_alternative<peer::Own>(kind)) {
        auto me = contacts::identity(hub);
        if (!me) return std::nullopt;
        return Peer{*me, true};
    }
    if (const auto* c = std::get_if<peer::Contact>(&kind)) return Peer{c->person, false};
    // An inviting peer counts as a caller just when it comes with an invitation.
    if (const auto* i = std::get_if<peer::Inviting>(&kind); i && i->invitation) return Peer{i->person, false};
    return std::nullopt;
}

std::optional<mesh::Id> sender_id(const Session& session) {
    const auto who = session.peer_identity();
    if (!who) return std::nullopt;
    return mesh::voice_of(who->device_key);
}

// Looks without adding the id, and takes the list's own mutex for the search.
bool seen(Recent& list, const CallId& id) {
    std::lock_guard g(list.mutex);
    return std::find(list.ids.begin(), list.ids.end(), id) != list.ids.end();
}

// Puts a time limit on one send and drops the result, so a device that does not respond holds up
// the rest of a fan-out for no longer than signal_limit.
asio::awaitable<void> within(Daemon& hub, Session session, Signal signal) {
    (void)co_await velkaron_platform::timer::timeout(hub.calls->timings.signal_limit, send(std::move(session), std::move(signal)));
}

// Whether the current call is a group call of `group` ringing out from
// here, unanswered, under another id than `id`.
bool calling_other(Daemon& hub, const Key32& group, const CallId& id) {
    return lock(*hub.calls, [&](const std::optional<Call>& slot) {
        return slot && slot->group && slot->key == group && slot->state == State::calling && slot->id != id;
    });
}

// Takes the link of a peer out of an entry.
void unlink(Group& entry, const mesh::LinkKey& key) {
    // Tree, pictures and links share the same key and must lose it together; otherwise the tree
    // could still name a link that has no session.
    entry.tree.remove_link(key);
    entry.pictures.remove_link(key);
    entry.links.erase(key);
}

// Holds its own copies and lives in serve's coroutine frame, so handlers may keep references into
// it across their waits.
struct Context {
    std::shared_ptr<Daemon> hub;
    Session session;
    Signal signal;
    Peer peer;
};

asio::awaitable<void> ring_in_group(Context& c, const std::string& name) {
    auto& hub = *c.hub;
    const auto& s = c.signal;
    if (s.note && *s.note != 1) co_return;
    const bool named = s.note == 1;
    // A ring with note 1 must name its own sender as the person; a ring without a note may name
    // somebody else, as one passed on by another member does.
    if (named && s.person != c.peer.caller) co_return;
    if (!c.peer.own && !may_ring(hub, c.peer.caller)) co_return;
    const auto now = mesh::Clock::now();
    struct Already {
        CallId id;
        bool people;
    };
    const auto already = groups(*hub.calls, [&](const GroupTable& table) -> std::optional<Already> {
        for (const auto& [id, entry] : table) {
            // The same call, calls of other groups and calls marked for a switch do not count as a
            // call already going.
            if (entry.key != s.key || id == s.id || entry.switch_to) continue;
            // A call this device merely started, with ringing_first still set and nobody else in
            // the tree, does not count either, so two fresh calls do not turn each other away
            // here.
            if ((entry.tree.own && !entry.ringing_first) || entry.tree.others(now) > 0)
                return Already{id, has_people(entry, now)};
        }
        return std::nullopt;
    });
    // The sender learns the id of the running call. Note 1 says there are people in it, and
    // going_already ignores a message from another person's device without that note.
    if (already) {
        (void)co_await send(c.session,
                            Signal{kinds::going_already, s.key, already->id, already->people ? 1u : 0u, {}, {}});
        co_return;
    }
    // A plain ring is passed on when remember returns false for its id, which keeps it from
    // circling among the members. The copy keeps the person named in it, and the device it came
    // from is left out.
    if (!named && !remember(hub.calls->passed_rings, s.id)) {
        const Signal passed{kinds::ring, s.key, s.id, {}, s.person, {}};
        const auto from = c.session.inner()->peer_key();
        for (const auto& ref : groups::member_sessions(hub, s.key)) {
            const auto* link = ref ? ref->link() : nullptr;
            if (link == nullptr || ref->peer_key() == from) continue;
            co_await within(hub, *link, passed);
        }
    }
    // The caller is known just when the sender itself is the person named. If B passes on a ring
    // that names A, this stays empty here until a ring straight from A fills it in.
    std::optional<Key32> caller;
    if (s.person == c.peer.caller && !c.peer.own) caller = c.peer.caller;
    // This user's own call, started on another device, does not ring here. Marking the id as seen
    // also makes a copy passed on later by a member take the next branch instead of ringing.
    if (c.peer.own && s.person == c.peer.caller) {
        remember(hub.calls->seen_calls, s.id);
    } else if (!named && seen(hub.calls->seen_calls, s.id)) {
        caller_known(hub, s.id, caller);
    } else {
        // When no ring is started here, a known caller is still handed on for the call.
        if (!ring_here(hub, c.session, s.id, s.key, name, caller, hub.calls->timings.ring) && caller)
            caller_known(hub, s.id, caller);
    }
    co_await maybe_carry(hub, s.id, s.key);
}

void end_in_group(Context& c) {
    auto& hub = *c.hub;
    const auto& s = c.signal;
    // An end from another device of this user is not the caller giving up.
    if (!c.peer.own) caller_gave_up(hub, c.session, c.peer.caller, s.key, s.id);
    const auto from = c.session.inner()->peer_key();
    const auto sender = sender_id(c.session);
    groups(*hub.calls, [&](GroupTable& table) {
        auto it = table.find(s.id);
        if (it == table.end()) return;
        // The link goes by the session's peer key, the presence by the mesh id made from the
        // device key, so both have to be removed. The entry itself stays in the table.
        unlink(it->second, from);
        if (sender) it->second.tree.forget(*sender);
    });
    hub.bump();
}

asio::awaitable<void> link_in_group(Context& c) {
    auto& hub = *c.hub;
    const auto& s = c.signal;
    // Note 1 means the peer carries frames for others without taking part; no note, or any other,
    // means it takes part.
    const bool carrying_only = s.note == 1;
    if (c.peer.own && !carrying_only) {
        // Another device of this user joined the call, so the ring here ends. The lock covers the
        // test alone, and forget runs after it.
        const bool ringing = lock(*hub.calls, [&](const std::optional<Call>& slot) {
            return slot && slot->id == s.id && slot->key == s.key && slot->state == State::ringing;
        });
        if (ringing) forget(hub, s.id, End::answered_elsewhere);
    }
    // The sender takes part in another call of the group: a ring of this
    // device's own that nobody answered yet moves over to it, as a
    // going-already signal naming a call with people in it would move it.
    // Two devices that start the group's call at once end in one call so.
    if (!carrying_only && calling_other(hub, s.key, s.id)) co_await switch_to(c.hub, s.id);
    // Read after the possible switch above, which may have changed the table. If there is still no
    // entry after maybe_carry, `linked` stays empty and the signal is dropped.
    const bool known = groups(*hub.calls, [&](const GroupTable& table) { return table.contains(s.id); });
    if (!known) co_await maybe_carry(hub, s.id, s.key);
    const auto peer_key = c.session.inner()->peer_key();
    const auto hash = c.session.handshake_hash();
    const auto sender = sender_id(c.session);
    const auto now = mesh::Clock::now();
    const auto offer_gap = hub.calls->timings.offers_kept;
    struct Linked {
        bool fresh = false;
        bool back = false;
        bool live = false;
        std::uint64_t generation = 0;
    };
    const auto linked = groups(*hub.calls, [&](GroupTable& table) -> std::optional<Linked> {
        auto it = table.find(s.id);
        if (it == table.end() || it->second.key != s.key) return std::nullopt;
        auto& entry = it->second;
        Linked out;
        auto old = entry.links.find(peer_key);
        // The handshake hash tells a new session from an old one with the same peer key. A
        // replaced or closed session is unlinked first, so nothing of it is left when add_link
        // runs.
        const bool same = old != entry.links.end() && old->second.session.handshake_hash() == hash &&
                          !old->second.session.is_closed();
        if (!same) unlink(entry, peer_key);
        // Has to be read before add_link, which is given the new role for the same key.
        const auto was = entry.tree.links.find(peer_key);
        const bool took_part = was != entry.tree.links.end() && was->second.person;
        out.fresh = entry.tree.add_link(peer_key, !carrying_only, now);
        if (out.fresh) {
            // The same number goes into the stored link and to carry_link, so a later link of the
            // same peer can be told from this one.
            out.generation = ++entry.link_generation;
            entry.links.insert_or_assign(peer_key, GroupLink{c.session, out.generation});
        }
        auto offered = entry.offers.find(hash);
        // Stops two devices from answering each other without end. The first link on a session is
        // fresh, so it is answered and its time stored. The next one on that session, sooner than
        // offers_kept, is not fresh and is not answered; after that gap a link is answered again.
        out.back = !(offered != entry.offers.end() && mesh::age(now, offered->second) < offer_gap && !out.fresh);
        if (out.back) entry.offers.insert_or_assign(hash, now);
        // Only a peer that stops taking part is forgotten. A relay's earlier
        // offer, still on its way when it started taking part, must not
        // forget the presence it has said since.
        if (carrying_only && sender && (out.fresh || took_part)) entry.tree.forget(*sender);
        // The first peer that takes part ends the ringing phase. Clearing the flag under the table
        // lock means that two links arriving together cannot both ask for live_now.
        if (!carrying_only && entry.ringing_first) {
            entry.ringing_first = false;
            out.live = true;
        }
        return out;
    });
    if (!linked) co_return;
    if (linked->live) live_now(hub, s.id);
    // Must come before the join below, since the other side takes a link back as the sign that
    // this side's channels are open.
    if (linked->fresh) carry_link(hub, c.session, s.key, s.id, linked->generation);
    const auto voice_label = channel_label(s.key, s.id);
    if (!linked->back) {
        // The peer answers a link back only once it has opened the link's
        // channels. The presence frame that went with this device's own link
        // back may have come before them and been lost: say it again now.
        const auto again = groups(*hub.calls, [&](GroupTable& table) -> std::optional<mesh::Bytes> {
            auto it = table.find(s.id);
            if (it == table.end()) return std::nullopt;
            return presence(hub.keys->device.signing, it->second, s.id, now);
        });
        if (again) (void)c.session.send_datagram(voice_label, velkaron_link::frame::Priority::RealTime, *again);
        hub.bump();
        co_return;
    }
    struct Back {
        bool takes_part = false;
        std::optional<mesh::Bytes> presence;
    };
    // The table was unlocked in the meantime, so the entry may be gone, or this device may have
    // begun or stopped taking part. The role told to the peer is the one read here.
    const auto back = groups(*hub.calls, [&](GroupTable& table) -> std::optional<Back> {
        auto it = table.find(s.id);
        if (it == table.end()) return std::nullopt;
        auto& entry = it->second;
        Back out;
        out.takes_part = entry.tree.own.has_value();
        // Said just for a fresh link, and sent after the join so that it follows the signal the
        // peer waits for.
        if (linked->fresh) out.presence = presence(hub.keys->device.signing, entry, s.id, now);
        return out;
    });
    if (!back) {
        hub.bump();
        co_return;
    }
    // Note 0 says this device takes part, 1 that it just carries.
    auto joined = co_await join(c.session, s.key, s.id, back->takes_part ? 0 : 1);
    if (!joined) co_return;
    if (back->presence)
        (void)c.session.send_datagram(voice_label, velkaron_link::frame::Priority::RealTime, *back->presence);
    hub.bump();
}

asio::awaitable<void> going_already(Context& c) {
    auto& hub = *c.hub;
    const auto& s = c.signal;
    // Another person's device is heard when it says there are people in its call; this user's own
    // devices are heard either way.
    if (!c.peer.own && s.note != 1) co_return;
    const auto sender = sender_id(c.session);
    // This matters only while this device is itself calling the group, unanswered, under another
    // id. The sender's mesh id is needed as well, because the mark stores it.
    if (!calling_other(hub, s.key, s.id) || !sender) co_return;
    const auto now = mesh::Clock::now();
    const auto mark = Switch{after(now, hub.calls->timings.switch_mark), *sender};
    enum class Step { none, link, switch_over, drive_and_link };
    std::optional<velkaron_platform::watch::Receiver<bool>> stop;
    const auto step = groups(*hub.calls, [&](GroupTable& table) {
        // Counts the marks in the whole table, so that signals naming ever new ids cannot add
        // entries beyond most_switch_marks.
        const auto marked = static_cast<std::size_t>(
            std::count_if(table.begin(), table.end(), [](const auto& e) { return e.second.switch_to.has_value(); }));
        auto it = table.find(s.id);
        if (it != table.end()) {
            auto& entry = it->second;
            // Somebody other than the sender is already present in that call, so the switch can be
            // made at once. The sender's word alone just leads to a mark and a link.
            if (entry.tree.others_but(*sender, now) > 0) return Step::switch_over;
            if (!entry.tree.own) {
                // An entry that already has a mark may renew it at the limit, since that adds
                // none.
                if (!entry.switch_to && marked >= most_switch_marks) return Step::none;
                entry.switch_to = mark;
            }
            return Step::link;
        }
        if (marked >= most_switch_marks) return Step::none;
        auto made = table.emplace(s.id, new_group(*hub.calls, s.id, s.key, std::nullopt, false));
        made.first->second.switch_to = mark;
        // Subscribed while the table is still locked and the entry is sure to exist; the driver is
        // started with it after the lock ends.
        stop = made.first->second.stop.subscribe();
        return Step::drive_and_link;
    });
    // switch_to waits, so the choice is made under the lock and carried out here. The two linking
    // steps fall through to a join with note 1: this device carries frames of that call but does
    // not take part yet.
    switch (step) {
        case Step::none: co_return;
        case Step::switch_over: co_await switch_to(c.hub, s.id); co_return;
        case Step::drive_and_link: spawn_drive(hub, s.id, std::move(*stop)); break;
        case Step::link: break;
    }
    (void)co_await join(c.session, s.key, s.id, 1);
}

asio::awaitable<void> group_path(Context& c, const std::string& name) {
    auto& hub = *c.hub;
    const auto& s = c.signal;
    // An id belongs to the key it was first stored under. end_in_group finds its entry by id
    // alone, so without this test a member of one group could change a call of another.
    const bool other_key = groups(*hub.calls, [&](const GroupTable& table) {
        auto it = table.find(s.id);
        return it != table.end() && it->second.key != s.key;
    });
    if (other_key) co_return;
    switch (s.kind) {
        case kinds::ring: co_await ring_in_group(c, name); break;
        case kinds::end: end_in_group(c); break;
        case kinds::link: co_await link_in_group(c); break;
        case kinds::going_already: co_await going_already(c); break;
        case kinds::declined_here:
            // A decline speaks for this user and is taken from the user's own devices alone.
            if (c.peer.own) declined_elsewhere(hub, s.key, s.id);
            break;
        default: break;
    }
}

void offered_path(Context& c, const std::string& name) {
    auto& hub = *c.hub;
    const auto& s = c.signal;
    if (s.kind == kinds::ring) {
        if (s.note && *s.note != 1) return;
        // In a group that is only offered, a ring counts just when its sender is the person it
        // names; copies passed on by others are dropped.
        if (s.person != c.peer.caller) return;
        if (!may_ring(hub, c.peer.caller)) return;
        offered_ring_here(hub, c.session, c.peer.caller, s.key, s.id, s.note == 1, name, hub.calls->timings.ring);
    } else if (s.kind == kinds::end) {
        caller_gave_up(hub, c.session, c.peer.caller, s.key, s.id);
    }
}

void own_offer_path(Context& c) {
    auto& hub = *c.hub;
    const auto& s = c.signal;
    // Mirrors link_in_group: a link from an own device that takes part stops the ring here, while
    // one that merely carries leaves it ringing.
    if (s.kind == kinds::link && s.note != 1) {
        const bool ringing = lock(*hub.calls, [&](const std::optional<Call>& slot) {
            return slot && slot->id == s.id && slot->key == s.key && slot->state == State::ringing;
        });
        if (ringing) forget(hub, s.id, End::answered_elsewhere);
    } else if (s.kind == kinds::declined_here) {
        declined_elsewhere(hub, s.key, s.id);
    }
}

// False when the stream is to be reset.
asio::awaitable<bool> one_to_one(Context& c, const std::string& name) {
    auto& hub = *c.hub;
    const auto& s = c.signal;
    const auto& caller = c.peer.caller;
    if (s.kind == kinds::ring) {
        if (again(hub, s.id, caller)) {
            // A repeated ring keeps the call and moves it to the newer session, so the answer goes
            // where the caller can still be reached. Id and caller must both match.
            lock(*hub.calls, [&](std::optional<Call>& slot) {
                if (slot && slot->id == s.id && slot->who == caller) slot->session = c.session;
            });
            co_return true;
        }
        if (!may_ring(hub, caller)) {
            (void)co_await busy(c.session, s.key, s.id);
            co_return true;
        }
        if (hub.rendezvous) hub.rendezvous->use_contact(caller);
        // Testing and filling the slot in one hold of the lock means that of two rings arriving
        // together one gets the slot and the other is told busy.
        const bool put = lock(*hub.calls, [&](std::optional<Call>& slot) {
            if (slot) return false;
            slot = Call::make(s.id, caller, name, s.key, State::ringing, c.session);
            slot->offered = s.formats;
            return true;
        });
        if (!put) {
            (void)co_await busy(c.session, s.key, s.id);
            co_return true;
        }
        hub.bump();
        ring_out(hub, s.id);
        co_return true;
    }
    if (s.kind == kinds::answer) {
        // Has to come before the slot test: once the call is live it is no longer State::calling,
        // and a repeated answer would be met with an end.
        if (answered_again(hub, c.session, caller, s)) co_return true;
        const bool taken = lock(*hub.calls, [&](std::optional<Call>& slot) {
            if (!slot || slot->id != s.id || slot->who != caller || slot->state != State::calling) return false;
            // What is taken depends on both the offer and the answer. Without an offer the list is
            // cleared, so has() then refuses every format.
            if (slot->offered) slot->taken = taking(*slot->offered, s.formats);
            else slot->taken.reset();
            slot->they_take = slot->taken;
            return true;
        });
        if (!taken) {
            (void)co_await tell(c.session, s.key, s.id, kinds::end);
            co_return true;
        }
        go_live(hub, c.session, s.id);
        // The person's other devices are still ringing; an end with note 1 makes them stop as
        // answered elsewhere.
        co_await told_the_others(hub, c.session, caller, s.key, s.id, 1);
        co_await take_video_if_camera(hub);
        co_return true;
    }
    if (s.kind == kinds::end) {
        const auto peer_key = c.session.inner()->peer_key();
        auto ended = lock(*hub.calls, [&](std::optional<Call>& slot) -> std::optional<Call> {
            if (!slot || slot->id != s.id || slot->who != caller) return std::nullopt;
            // A live call can be ended just by the device it runs with. Before that, any device of
            // the caller may end it.
            if (slot->state == State::live && (!slot->session || slot->session->inner()->peer_key() != peer_key))
                return std::nullopt;
            // The call is taken out whole, so what follows works on it without the lock. Moving
            // from an optional leaves it engaged, so the reset is what really frees the slot.
            auto out = std::move(slot);
            slot.reset();
            return out;
        });
        if (!ended) co_return true;
        End reason = End::over;
        if (ended->state == State::ringing) {
            // While ringing, note 1 means answered elsewhere, 2 declined elsewhere, anything else
            // missed. While calling, 3 means busy and anything else declined. A live call is
            // simply over.
            reason = s.note == 1 ? End::answered_elsewhere : s.note == 2 ? End::declined_elsewhere : End::missed;
        } else if (ended->state == State::calling) {
            reason = s.note == 3 ? End::busy : End::they_declined;
        }
        finished(hub, *ended, reason);
        // One device ended a call that the person's other devices may still ring for. A decline
        // reaches them with note 2 and reads as declined elsewhere; a busy goes without a note, so
        // they show it as missed.
        if (ended->state == State::calling)
            co_await told_the_others(hub, c.session, caller, s.key, s.id,
                                     reason == End::busy ? std::nullopt : std::optional<std::uint64_t>(2));
        co_return true;
    }
    co_return false;
}

struct Contacted {
    bool found = false;
    bool usable = false;
    std::string name;
};

Contacted contact_of(Daemon& hub, const Key32& caller, const Key32& key) {
    // The core lock comes before the calls locks: taking it while holding slot or table could
    // deadlock with a thread that takes them the other way round.
    assert(held::slot == 0 && held::table == 0 && "the core lock under a calls lock");
    held::Mark mark(held::core);
    const auto all = hub.core()->contacts();
    for (const auto& contact : all) {
        // Identity and relationship key must both match, so a known person using a foreign key is
        // not found.
        if (contact.identity != caller || contact.relationship != key) continue;
        // A refused or marker contact is found but not usable, which makes serve reset the stream
        // without trying keep.
        return {true, !contact.refused && !contact.marker, contact.display_name};
    }
    return {};
}

}  // namespace serving

asio::awaitable<void> serve(std::shared_ptr<daemon::Daemon> hub, daemon::SessionRef ref,
                            velkaron_link::session::Stream stream, velkaron_encoding::value::Value value) {
    using namespace serving;
    const auto* link = ref ? ref->link() : nullptr;
    if (!hub->calls || link == nullptr) {
        stream.reset(0);
        co_return;
    }
    const auto peer = caller_of(*hub, *ref);
    // The size is tested before the record is decoded.
    if (!peer || value.encoded_len() > largest_signal) {
        stream.reset(0);
        co_return;
    }
    auto signal = Signal::of(value);
    if (!signal) {
        stream.reset(0);
        co_return;
    }
    // The decoded signal moves into the context, so `s` must refer to the copy in there.
    Context c{hub, *link, std::move(*signal), *peer};
    const auto& s = c.signal;
    // Groups are tried before contacts. Once a group path takes the signal the stream is not
    // reset, even if the handler ignores it.
    if (auto name = groups::shared_group(*hub, s.key, peer->caller)) {
        co_await group_path(c, *name);
        co_return;
    }
    if (!peer->own) {
        if (auto name = groups::offered_ring(*hub, s.key, peer->caller)) {
            offered_path(c, *name);
            co_return;
        }
    } else if (groups::only_offered(*hub, s.key)) {
        own_offer_path(c);
        co_return;
    }
    const auto contact = contact_of(*hub, peer->caller, s.key);
    if (!contact.found) {
        // For another person with no matching contact, keep has the first look and an end may
        // still withdraw an earlier ring; the rest is reset.
        if (!peer->own) {
            if (keep(*hub, c.session, peer->caller, s)) co_return;
            if (s.kind == kinds::end) {
                caller_gave_up(*hub, c.session, peer->caller, s.key, s.id);
                co_return;
            }
        }
        stream.reset(0);
        co_return;
    }
    if (!contact.usable) {
        stream.reset(0);
        co_return;
    }
    if (!co_await one_to_one(c, contact.name)) stream.reset(0);
}

namespace serving {

class Signals final : public net::Calls {
  public:
    // The hub's net holds this object, so a strong pointer back could keep the hub alive through
    // itself.
    explicit Signals(std::weak_ptr<daemon::Daemon> hub) : hub_(std::move(hub)) {}
    asio::awaitable<net::Done> serve(daemon::SessionRef session, Stream stream,
                                     velkaron_encoding::value::Value first) override {
        // The locked pointer moves into the coroutine and keeps the hub alive until the signal is
        // handled.
        if (auto hub = hub_.lock()) co_await calls::serve(std::move(hub), std::move(session), std::move(stream),
                                                          std::move(first));
        else stream.reset(0);
        co_return net::Done{};
    }

  private:
    std::weak_ptr<daemon::Daemon> hub_;
};

}  // namespace serving

void bind_signals(daemon::Daemon& hub) {
    if (hub.net) hub.net->calls = std::make_shared<serving::Signals>(hub.weak_from_this());
    if (hub.calls) {
        // Stored inside the hub's own call state, hence weak here too. The switch is a coroutine
        // and the hook a plain function, so it is spawned on the runtime instead of awaited.
        hub.calls->start_switch = [weak = hub.weak_from_this()](const CallId& id) {
            if (auto h = weak.lock()) h->runtime.spawn(switch_to(h, id));
        };
    }
}

}  // namespace velkarond::calls
