#pragma once
// Trying a contact's devices at one address the person gave: each device
// in turn, punched to at that address, until one is reached; the steps go
// into the contact's rendezvous trail.

#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "crypto/hybrid.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/kind.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::rendezvous {

using daemon::Key32;

// One device of a contact with its link key.
struct LinkedDevice {
    Key32 device{};
    velkaron_crypto::hybrid::HybridPublicKey link;
};

// The devices with a link key in the person's identity log, in the order of
// its key records; none when the log is not among the other people's
// logs held here.
std::optional<std::vector<LinkedDevice>> linked_devices(daemon::Daemon& hub, const Key32& person);

asio::awaitable<void> try_at(std::shared_ptr<daemon::Daemon> hub, Key32 person, SocketAddr at);

}  // namespace velkarond::rendezvous
