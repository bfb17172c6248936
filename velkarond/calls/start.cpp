/*
 * Runs the requests that begin, answer and re-answer a one-person call. Each reads or changes the
 * call slot in one short locked step, copies out what it needs, and awaits network work only after
 * the lock is released. Other tasks can change the slot during such an await, so later steps look
 * at the call's id again before relying on it.
 */
#include "velkarond/calls/start.hpp"

#include <algorithm>
#include <vector>

#include "crypto/random.hpp"
#include "platform/timer.hpp"
#include "velkarond/calls/ending.hpp"
#include "velkarond/calls/live.hpp"
#include "velkarond/calls/ring_timer.hpp"
#include "velkarond/calls/send.hpp"
#include "velkarond/calls/senders.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/calls/timings.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/rendezvous/reach_people.hpp"
#include "velkarond/rendezvous/state.hpp"

namespace velkarond::calls {

namespace starting {

using Failed = std::unexpected<Error>;

spdlog::logger& log() {
    return velkarond::logger("velkarond::calls");
}

// Empty references and sessions without a link are skipped. The links are copied out, so the
// result does not depend on `refs` afterwards.
std::vector<Session> links_of(const std::vector<daemon::SessionRef>& refs) {
    std::vector<Session> out;
    for (const auto& ref : refs)
        if (const auto* link = ref ? ref->link() : nullptr) out.push_back(*link);
    return out;
}

// The session that took the place of `old` with the same device, when a
// newer one replaced it: a ring can come over a session that is replaced
// (two devices dialling each other at once) before it is answered.
std::optional<Session> newer_than(daemon::Daemon& hub, const Session& old) {
    if (!hub.sessions) return std::nullopt;
    const auto ref = hub.sessions->session(old.inner()->peer_key());
    const auto* link = ref ? ref->link() : nullptr;
    // The same inner session means nothing newer exists, and a retry would go over the link that
    // just failed.
    if (link == nullptr || link->inner() == old.inner()) return std::nullopt;
    return *link;
}

// Asks every session for a sign of life and waits, a short while, for all;
// the silent ones are reported and still rung.
asio::awaitable<void> checked(daemon::Daemon& hub, const std::vector<Session>& sessions) {
    const auto& table = hub.calls->timings;
    // Taken before the checks go out, so traffic heard earlier does not count as a sign of life.
    const auto asked = std::chrono::steady_clock::now();
    for (const auto& s : sessions) s.check();
    const auto heard = [&] {
        return std::all_of(sessions.begin(), sessions.end(), [&](const Session& s) { return s.last_heard() > asked; });
    };
    // Ends as soon as every session has been heard; one silent session holds the wait up to the
    // full `liveness` time.
    while (!heard() && std::chrono::steady_clock::now() - asked < table.liveness)
        co_await velkaron_platform::timer::sleep(table.liveness_look);
    if (!hub.rendezvous) co_return;
    for (const auto& s : sessions)
        if (!(s.last_heard() > asked)) hub.rendezvous->suspect(s.inner()->peer_key());
}

// The call rings out still: no busy or declining answer, no cancel and no
// time-out has taken it out of the slot.
bool still_calling(daemon::Daemon& hub, const CallId& id) {
    // The id is compared as well as the state, because another call may have taken the slot while
    // a ring was being sent.
    return lock(*hub.calls, [&](const std::optional<Call>& slot) {
        return slot && slot->id == id && slot->state == State::calling;
    });
}

}  // namespace starting

asio::awaitable<std::expected<void, Error>> start(std::shared_ptr<daemon::Daemon> hub, contacts::Ref who,
                                                  std::optional<Formats> formats) {
    using starting::Failed;
    if (!hub->calls) co_return Failed(Error("calls are not served here"));
    if (formats) {
        // Repeats go before the count is checked: voice, voice, video becomes two formats and
        // passes the limit of 2. A missing list is accepted, an empty one refused.
        formats = dedup(*formats);
        if (formats->empty()) co_return Failed(Error("a call offers at least one format"));
        if (formats->size() > most_offered)
            co_return Failed(Error("a call offers at most " + std::to_string(most_offered) + " formats"));
    }
    auto contact = contacts::listed_ref(*hub, who);
    if (!contact) co_return Failed(contact.error());
    auto sessions = starting::links_of(hub->sessions ? hub->sessions->sessions_of(contact->identity)
                                                     : std::vector<daemon::SessionRef>{});
    const bool reachable = contact->trusted && !contact->refused;
    if (!sessions.empty()) {
        co_await starting::checked(*hub, sessions);
    } else if (reachable) {
        (void)co_await rendezvous::reach_now(hub, contact->identity, contact->relationship);
        if (hub->sessions) sessions = starting::links_of(hub->sessions->sessions_of(contact->identity));
    }
    if (sessions.empty()) co_return Failed(Error(contact->display_name + " cannot be reached right now"));
    CallId id{};
    velkaron_crypto::random::fill_random(id);
    auto call = Call::make(id, contact->identity, contact->display_name, contact->relationship, State::calling,
                           std::nullopt);
    call.offered = formats;
    // The test and the claim share one lock, so two starts cannot both take the slot. Only a
    // ringing call gives way; any other state refuses and leaves the slot as it was. This comes
    // after the search for sessions, so a contact who cannot be reached does not cost the user a
    // call that is ringing.
    auto replaced = lock(*hub->calls, [&](std::optional<Call>& slot) -> std::expected<std::optional<Call>, Error> {
        if (slot && slot->state != State::ringing) return std::unexpected(Error("you are already on a call"));
        auto old = std::move(slot);
        slot = std::move(call);
        return old;
    });
    if (!replaced) co_return Failed(replaced.error());
    // The displaced call is dealt with outside the lock, since this awaits and the slot's mutex
    // must not be held across a suspension.
    if (*replaced) co_await give_way(hub, std::move(**replaced));
    hub->bump();
    std::vector<Key32> rung;
    for (const auto& session : sessions) {
        // A busy device's answer ends the call while the others are rung:
        // they are not rung for a call that is over.
        if (!starting::still_calling(*hub, id)) co_return std::expected<void, Error>{};
        // Noted before the send, so a session whose ring fails is also on the list handed to
        // `ring_where_found`.
        rung.push_back(session.handshake_hash());
        auto sent = co_await tell_formats(session, contact->relationship, id, kinds::ring, formats);
        // One failed send does not fail the call, as the contact's other devices may still ring.
        if (!sent) starting::log().debug("ringing: {}", sent.error().message());
    }
    // Runs beside this coroutine with its own shared hub pointer, so the request can return while
    // the search goes on.
    if (reachable)
        hub->runtime.spawn(ring_where_found(*contact, hub, id, std::move(rung), formats));
    ring_out(*hub, id);
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> answer_again(std::shared_ptr<daemon::Daemon> hub,
                                                         std::optional<Formats> formats) {
    using starting::Failed;
    if (!hub->calls) co_return Failed(Error("there is no call to answer"));
    struct Again {
        Session session;
        Key32 key;
        CallId id;
        std::optional<Formats> taken;
    };
    // Only a live one-person call whose ring carried a format list can be answered again. The new
    // choice is stored and copied out under the same lock, so the signal sent below carries what
    // the slot holds.
    auto again = lock(*hub->calls, [&](std::optional<Call>& slot) -> std::expected<Again, Error> {
        if (!slot || slot->state != State::live || slot->group) return std::unexpected(Error("there is no call to answer"));
        if (!slot->offered) return std::unexpected(Error("this call offered only voice"));
        slot->taken = taking(*slot->offered, with_video(*slot, formats));
        if (!slot->session) return std::unexpected(Error("that call has gone"));
        return Again{*slot->session, slot->key, slot->id, slot->taken};
    });
    if (!again) co_return Failed(again.error());
    hub->bump();
    auto sent = co_await tell_formats(again->session, again->key, again->id, kinds::answer, again->taken);
    if (!sent) co_return Failed(sent.error());
    send_viewport(*hub);
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> answer(std::shared_ptr<daemon::Daemon> hub,
                                                   std::optional<Formats> formats) {
    using starting::Failed;
    if (!hub->calls) co_return Failed(Error("nothing is ringing"));
    struct Answered {
        Session session;
        Key32 key;
        CallId id;
        std::optional<Formats> taken;
    };
    auto answered = lock(*hub->calls, [&](std::optional<Call>& slot) -> std::expected<Answered, Error> {
        if (!slot || slot->state != State::ringing) return std::unexpected(Error("nothing is ringing"));
        // Leaving the ringing state under the lock makes a second answer fail with "nothing is
        // ringing" instead of sending the signal twice.
        slot->state = State::live;
        if (slot->offered) {
            // Without a wanted list and with the camera off, only voice is taken.
            slot->taken = taking(*slot->offered, with_video(*slot, formats));
            slot->they_take = slot->taken;
        }
        if (!slot->session) return std::unexpected(Error("that call has gone"));
        return Answered{*slot->session, slot->key, slot->id, slot->taken};
    });
    if (!answered) co_return Failed(answered.error());
    auto sent = co_await tell_formats(answered->session, answered->key, answered->id, kinds::answer,
                                      answered->taken);
    // One retry, and only over a session that replaced the failed one. The slot gets the new
    // session once the send has worked, and only if it still holds this call.
    if (!sent) {
        if (auto newer = starting::newer_than(*hub, answered->session)) {
            answered->session = *newer;
            sent = co_await tell_formats(answered->session, answered->key, answered->id, kinds::answer,
                                         answered->taken);
            if (sent) {
                lock(*hub->calls, [&](std::optional<Call>& slot) {
                    if (slot && slot->id == answered->id) slot->session = answered->session;
                });
            }
        }
    }
    if (!sent) {
        // The slot was already marked live above; left there, the call would make every later
        // `start` fail with "you are already on a call".
        co_await end(hub);
        co_return Failed(sent.error());
    }
    // Reached only once the answer has been sent, with the session that carried it, which may be
    // the newer one.
    go_live(*hub, answered->session, answered->id);
    co_return std::expected<void, Error>{};
}

}  // namespace velkarond::calls
