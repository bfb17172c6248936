#pragma once
// Devices of trusted contacts seen nearby, and the follow-up of every new
// direct session.

#include <asio/awaitable.hpp>

#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::bluetooth {
struct Seen;
}

namespace velkarond::rendezvous {

// A trusted contact's device was seen on the local network at the address:
// tries the person's devices not reached there, one after another.
asio::awaitable<void> found_near(std::shared_ptr<daemon::Daemon> hub, daemon::Key32 person, SocketAddr at);

// A trusted contact's device was sighted over Bluetooth LE: dials the
// sighted radio for the person's devices with no open session, all at once.
asio::awaitable<void> found_near(std::shared_ptr<daemon::Daemon> hub, daemon::Key32 person, bluetooth::Seen seen);

// Hands the Bluetooth service's sightings of contacts to found_near.
void bind_sightings(daemon::Daemon& hub);

// A new session: unless relayed, presents this device and asks the peer.
asio::awaitable<void> session_opened(std::shared_ptr<daemon::Daemon> hub, daemon::SessionRef session);

}  // namespace velkarond::rendezvous
