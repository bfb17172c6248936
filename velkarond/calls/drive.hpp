#pragma once
// The per-call task of a group-call entry: every 250 ms it keeps the links
// in line with the members, sends the mesh words owed and this device's
// presence, re-sends picture asks, and stops carrying a call when due.

#include <memory>

#include <asio/awaitable.hpp>

#include "velkarond/calls/call.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::calls {

asio::awaitable<void> drive(std::shared_ptr<daemon::Daemon> hub, CallId id,
                            velkaron_platform::watch::Receiver<bool> stop);
// Spawns `drive` for the entry on the hub's runtime.
void spawn_drive(daemon::Daemon& hub, const CallId& id, velkaron_platform::watch::Receiver<bool> stop);

}  // namespace velkarond::calls
