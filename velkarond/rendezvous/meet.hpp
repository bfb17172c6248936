#pragma once
// Meeting a device whose addresses a helper gave: punching to all of them
// at once while the other side punches back, and, for the side with the
// smaller link key, a relay through a helper when punching gave nothing.
// Every session obtained goes to the hub's admission.

#include <chrono>
#include <expected>
#include <vector>

#include <asio/awaitable.hpp>

#include "crypto/hybrid.hpp"
#include "encoding/value.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::rendezvous {

using daemon::Key32;
using velkaron_crypto::hybrid::HybridPublicKey;
using velkaron_encoding::value::Record;

// The connect limit of a punch or relay attempt.
inline constexpr std::chrono::seconds punch_limit{3};

// Connects to every address at once; the first session stops the others.
// Ends when every attempt has ended.
asio::awaitable<void> punch(std::vector<SocketAddr> addresses, daemon::Daemon& hub, HybridPublicKey peer);

// Asks the helper for a relay to the device (service 5) and connects through
// it. Fails with "refused", "no channel", "no address", the call's error or
// the link's.
asio::awaitable<std::expected<void, Error>> relay(daemon::Daemon& hub, daemon::SessionRef helper,
                                                  Key32 device, HybridPublicKey peer, Record request);

// Punch, then, when this device's link key is the smaller, relay through
// the helpers in turn; a meeting with the same device and addresses runs once.
asio::awaitable<void> meet(daemon::Daemon& hub, Key32 device, HybridPublicKey peer,
                           std::vector<SocketAddr> addresses);

// Whether this side relays when meeting the peer: its link key is strictly
// the smaller one, byte by byte.
bool relays_first(const Key32& own, const Key32& peer);

// "Some(1.2.3.4:7171)" or "None".
std::string optional_addr_text(const std::optional<SocketAddr>& addr);

}  // namespace velkarond::rendezvous
