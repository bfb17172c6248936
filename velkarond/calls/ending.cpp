/*
 * Takes a call out of the slot, or a group entry out of the table, and then tells the other
 * devices. The state is moved out under the lock before anything is awaited, so a second caller
 * finds nothing and returns, and no signal is sent with the lock held. A group call can outlive
 * its slot: if this device helps and the entry has enough links, the entry stays and goes on
 * carrying.
 */
#include "velkarond/calls/ending.hpp"

#include <vector>

#include "platform/timer.hpp"
#include "velkarond/calls/group_entry.hpp"
#include "velkarond/calls/send.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/calls/timings.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::calls {

namespace ending {

// One signal within the signal limit; its failure and time-out are dropped.
asio::awaitable<void> within(daemon::Daemon& hub, Session session, Signal signal) {
    (void)co_await velkaron_platform::timer::timeout(hub.calls->timings.signal_limit,
                                                     send(std::move(session), std::move(signal)));
}

bool helps(daemon::Daemon& hub) {
    return hub.sessions && hub.sessions->conditions.helps();
}

// Copies the sessions, so sending can go on after the entry has changed or gone.
std::vector<Session> link_sessions(const Group& entry) {
    std::vector<Session> out;
    out.reserve(entry.links.size());
    for (const auto& [key, link] : entry.links) out.push_back(link.session);
    return out;
}

}  // namespace ending

asio::awaitable<void> end(std::shared_ptr<daemon::Daemon> hub) {
    co_await gave_up(std::move(hub), true, false);
}

asio::awaitable<void> gave_up(std::shared_ptr<daemon::Daemon> hub, bool may_carry, bool timed_out) {
    if (!hub->calls) co_return;
    auto taken = lock(*hub->calls, [](std::optional<Call>& slot) {
        auto out = std::move(slot);
        // Moving from an optional leaves it engaged, so without the reset the slot would still
        // look taken.
        slot.reset();
        return out;
    });
    if (!taken) co_return;
    co_await gave_up_taken(std::move(hub), std::move(*taken), may_carry, timed_out);
}

asio::awaitable<void> gave_up_taken(std::shared_ptr<daemon::Daemon> hub, Call call, bool may_carry,
                                    bool timed_out) {
    End reason = End::over;
    // Who ended it decides the reason: a call still in calling becomes not_answered on a time-out,
    // but cancelled when the user ends it.
    switch (call.state) {
        case State::live: reason = End::over; break;
        case State::ringing: reason = timed_out ? End::missed : End::declined; break;
        case State::calling: reason = timed_out ? End::not_answered : End::cancelled; break;
    }
    finished(*hub, call, reason);
    // A ring that ran out is only recorded; no signal goes out for it.
    if (call.state == State::ringing && timed_out) co_return;
    if (call.group) {
        // Declining concerns this account alone, so its own devices are told and the group's entry
        // is left as it is.
        if (call.state == State::ringing) {
            co_await declined_here(hub, call.key, call.id);
            co_return;
        }
        // The rung devices are told only while ringing_first holds; otherwise the list stays empty
        // and the loop below does nothing.
        auto rung = groups(*hub->calls, [&](GroupTable& table) {
            std::vector<Session> out;
            auto it = table.find(call.id);
            if (it == table.end() || !it->second.ringing_first) return out;
            for (const auto& [key, session] : it->second.rung) out.push_back(session);
            return out;
        });
        for (auto& session : rung)
            co_await ending::within(*hub, std::move(session), Signal{kinds::end, call.key, call.id, {}, {}, {}});
        if (may_carry && ending::helps(*hub)) {
            // Carrying needs two links to pass anything between. The count is checked and own is
            // cleared in one closure, so the links cannot change in between. With one link this
            // yields nothing and the entry is left below.
            auto relayed = groups(*hub->calls, [&](GroupTable& table) -> std::optional<std::vector<Session>> {
                auto it = table.find(call.id);
                if (it == table.end() || it->second.tree.links.size() < 2) return std::nullopt;
                it->second.tree.own.reset();
                it->second.ringing_first = false;
                return ending::link_sessions(it->second);
            });
            if (relayed) {
                for (auto& session : *relayed) (void)co_await join(std::move(session), call.key, call.id, 1);
                hub->bump();
                co_return;
            }
        }
        co_await leave(hub, call.id);
        co_return;
    }
    // A one-to-one call with a known session tells that one alone. Without it, each linked session
    // of the person is told.
    std::vector<Session> told;
    if (call.session) {
        told.push_back(*call.session);
    } else if (hub->sessions) {
        for (const auto& ref : hub->sessions->sessions_of(call.who))
            if (const auto* link = ref ? ref->link() : nullptr) told.push_back(*link);
    }
    for (auto& session : told) (void)co_await tell(std::move(session), call.key, call.id, kinds::end);
}

// Only a replaced ring sends anything: a group ring to this account's own devices, a one-to-one
// ring to its session if it has one.
asio::awaitable<void> give_way(std::shared_ptr<daemon::Daemon> hub, Call call) {
    End reason = End::over;
    switch (call.state) {
        case State::calling: reason = End::cancelled; break;
        case State::ringing: reason = End::missed; break;
        case State::live: reason = End::over; break;
    }
    finished(*hub, call, reason);
    if (call.state != State::ringing) co_return;
    if (call.group) {
        co_await declined_here(std::move(hub), call.key, call.id);
        co_return;
    }
    if (call.session) co_await ending::within(*hub, *call.session, Signal{kinds::end, call.key, call.id, {}, {}, {}});
}

// Signals go out one after another, each with its own limit, so three stuck links can take three
// limits.
asio::awaitable<void> declined_here(std::shared_ptr<daemon::Daemon> hub, Key32 key, CallId id) {
    if (!hub->sessions) co_return;
    for (const auto& ref : hub->sessions->own_sessions())
        if (const auto* link = ref ? ref->link() : nullptr)
            co_await ending::within(*hub, *link, Signal{kinds::declined_here, key, id, {}, {}, {}});
}

asio::awaitable<void> leave(std::shared_ptr<daemon::Daemon> hub, CallId id) {
    if (!hub->calls) co_return;
    // Finding, moving out and erasing in one closure means that of two callers only one gets the
    // entry.
    auto entry = groups(*hub->calls, [&](GroupTable& table) -> std::optional<Group> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        auto out = std::move(it->second);
        table.erase(it);
        return out;
    });
    if (!entry) co_return;
    co_await left(std::move(hub), id, std::move(*entry));
}

// Needs hub->calls to be set. The counters are kept and the stop is sent before the first await,
// so slow links hold up neither.
asio::awaitable<void> left(std::shared_ptr<daemon::Daemon> hub, CallId id, Group entry) {
    keep_counters(*hub->calls, id, entry);
    entry.stop.send(true);
    for (auto& session : ending::link_sessions(entry))
        co_await ending::within(*hub, std::move(session), Signal{kinds::end, entry.key, id, {}, {}, {}});
    hub->bump();
}

}  // namespace velkarond::calls
