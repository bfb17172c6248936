#pragma once
// Reaching a person: asking this account's other devices, then the hosts
// named for the person, then the remembered paths, then the local network,
// every step written on the person's trail. Also the verdicts on whether a
// device or a person is reached, and connecting at a plain address.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "crypto/hybrid.hpp"
#include "link/error.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::rendezvous {

using daemon::Key32;
using velkaron_crypto::hybrid::HybridPublicKey;

// A device of the person: its device key and hybrid key.
struct Device {
    Key32 device{};
    HybridPublicKey key;
};

// The hub has an open session with it, not only over Bluetooth, and it is
// not a suspect.
bool reached(daemon::Daemon& hub, const Key32& link);
// Every device of the person reached (true for none); false when the
// person's log is not held.
bool all_reached(daemon::Daemon& hub, const Key32& person);
// Some device of the person reached; false when the log is not held or
// lists none.
bool any_reached(daemon::Daemon& hub, const Key32& person);

// The person's devices in effect with a hybrid key, in the state's order;
// none when the log is not held or the identity is frozen.
std::optional<std::vector<Device>> devices_of(daemon::Daemon& hub, const Key32& person);

// UDP within 2 s when the link has a UDP socket; on anything but a closed
// session then TCP within 3 s.
asio::awaitable<std::expected<daemon::SessionRef, velkaron_link::LinkError>> connect_at(daemon::Daemon& hub,
                                                                                         SocketAddr addr,
                                                                                         HybridPublicKey key);

// What try_found relays through: the reporting device's session, its label
// for steps, and the token when it is a host of the person.
struct Via {
    daemon::SessionRef session;
    std::string label;
    std::optional<daemon::Token16> token;
};

// One reach of the person; returns at once when one runs already.
asio::awaitable<void> reach(std::shared_ptr<daemon::Daemon> hub, Key32 person, Key32 space);

}  // namespace velkarond::rendezvous
