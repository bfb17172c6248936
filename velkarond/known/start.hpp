#pragma once
// The known devices on a hub: its binding of what they need, the probe
// listener and the start of the long-running tasks.

#include <chrono>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "link/endpoint.hpp"
#include "platform/channel.hpp"
#include "velkarond/known/known.hpp"
#include "velkarond/known/surroundings.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::known {

// A link session with a contact's device as the keepalives see it; `now`
// is the link's clock, which tests may move on.
std::shared_ptr<ContactSession> link_contact(
    Key32 identity, daemon::SessionRef session,
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); });

// The hub's answers to what the known devices ask; calls made after the
// hub is gone answer nothing.
std::shared_ptr<Surroundings> hub_surroundings(daemon::Daemon& hub);

// Reads probe datagrams until the receiver closes: kind 6 to `on_probe`,
// kind 7 to `on_answer`, anything else dropped.
asio::awaitable<void> probe_listener(std::shared_ptr<Known> known, std::shared_ptr<Surroundings> hub,
                                     velkaron_platform::channel::Receiver<velkaron_link::endpoint::Probe> probes);

// Takes the endpoint's probe receiver, spawns the listener, wakes the
// table and spawns the paths task; once per hub.
void start(daemon::Daemon& hub);

}  // namespace velkarond::known
