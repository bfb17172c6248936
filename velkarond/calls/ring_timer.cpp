/*
 * Limits how long a call may ring and, for an outgoing one, rings sessions of the contact that
 * appear meanwhile. Both coroutines hold the hub weakly while they sleep, then look at the call
 * slot again under its lock, since the call may have been answered, ended or replaced. The call id
 * is what ties a timer to its call.
 */
#include "velkarond/calls/ring_timer.hpp"

#include <algorithm>

#include "platform/timer.hpp"
#include "velkarond/calls/ending.hpp"
#include "velkarond/calls/send.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/calls/timings.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/rendezvous/reach_people.hpp"

namespace velkarond::calls {

namespace ring_timer {

spdlog::logger& log() {
    return velkarond::logger("velkarond::calls");
}

}  // namespace ring_timer

void ring_out(daemon::Daemon& hub, const CallId& id) {
    if (hub.calls) ring_out_for(hub, ring_time(hub.calls->timings), id);
}

void ring_out_for(daemon::Daemon& hub, mesh::Duration ring_time, const CallId& id) {
    hub.runtime.spawn(ring_out_after(ring_time, hub.weak_from_this(), id));
}

// The arguments are taken by value because the coroutine outlives the call that spawned it.
asio::awaitable<void> ring_out_after(mesh::Duration ring_time, std::weak_ptr<daemon::Daemon> weak, CallId id) {
    co_await velkaron_platform::timer::sleep_until(after(mesh::Clock::now(), ring_time));
    auto hub = weak.lock();
    if (!hub || !hub->calls) co_return;
    auto taken = lock(*hub->calls, [&](std::optional<Call>& slot) -> std::optional<Call> {
        // A later call may hold the slot by now, so another id is left alone, as is a live call.
        if (!slot || slot->id != id || slot->state == State::live) return std::nullopt;
        auto out = std::move(slot);
        // Moving from an optional leaves it engaged, so the reset is what frees the slot. Taking
        // the call out under the lock also lets the slow farewell below run without the lock.
        slot.reset();
        return out;
    });
    if (taken) co_await gave_up_taken(hub, std::move(*taken), false, true);
}

asio::awaitable<void> ring_where_found(velkaron_space::account::ContactRecord contact,
                                       std::weak_ptr<daemon::Daemon> weak, CallId id, std::vector<Key32> rung,
                                       std::optional<Formats> offered) {
    mesh::Duration gap = std::chrono::seconds(6);
    if (auto hub = weak.lock(); hub && hub->calls) gap = hub->calls->timings.late_ring;
    // With a gap of 6 s the tries start about 0, 6 and 12 s in, plus the time each try itself
    // takes.
    const std::array<mesh::Duration, 3> waits{mesh::Duration::zero(), gap, gap};
    for (const auto wait : waits) {
        co_await velkaron_platform::timer::sleep(wait);
        auto hub = weak.lock();
        if (!hub || !hub->calls) co_return;
        (void)co_await rendezvous::reach_now(hub, contact.identity, contact.relationship);
        // Checked after reaching out, which may take long enough for the call to be answered or
        // ended.
        const bool calling = lock(*hub->calls, [&](const std::optional<Call>& slot) {
            return slot && slot->id == id && slot->state == State::calling;
        });
        if (!calling) co_return;
        auto sessions = hub->sessions ? hub->sessions->sessions_of(contact.identity)
                                      : std::vector<daemon::SessionRef>{};
        for (const auto& ref : sessions) {
            const auto* link = ref ? ref->link() : nullptr;
            if (link == nullptr) continue;
            const auto hash = link->handshake_hash();
            if (std::find(rung.begin(), rung.end(), hash) != rung.end()) continue;
            // Noted before the send, so a session is tried once even if sending fails. A session
            // with another handshake hash counts as new.
            rung.push_back(hash);
            auto sent = co_await tell_formats(*link, contact.relationship, id, kinds::ring, offered);
            if (!sent) ring_timer::log().debug("ringing: {}", sent.error().message());
        }
    }
}

}  // namespace velkarond::calls
