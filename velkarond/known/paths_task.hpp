#pragma once
// The paths task: every few seconds it confirms the paths of devices with a
// live direct UDP session, takes first addresses from the peer book, drops
// the paths of devices no longer trusted, and checks the due ones by probe
// or, right after a wake-up, by dialling a few directly. Each pass also
// drives the neighbour choice and, at its end, the keepalives.

#include <memory>

#include <asio/awaitable.hpp>

#include "platform/watch.hpp"
#include "velkarond/known/known.hpp"
#include "velkarond/known/surroundings.hpp"
#include "velkarond/neighbours/neighbours.hpp"

namespace velkarond::known {

std::uint64_t wall_ms(daemon::PeerClock& clock);

// One pass.
void pass(Known& known, neighbours::Neighbours& neighbours, Surroundings& hub);

// Passes until the stop flag changes or its sender is gone.
asio::awaitable<void> paths_task(std::shared_ptr<Known> known,
                                 std::shared_ptr<neighbours::Neighbours> neighbours,
                                 std::shared_ptr<Surroundings> hub,
                                 velkaron_platform::watch::Receiver<bool> stop);

// A direct dial of one device at its path address.
asio::awaitable<void> reach_device(Known& known, Surroundings& hub, Theirs device, SocketAddr addr);

}  // namespace velkarond::known
