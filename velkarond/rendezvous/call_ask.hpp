#pragma once
// The asking side of presence and connecting: telling a helper where this
// device is, asking it where this person's other devices are and meeting
// each one it reports, and doing both at a measured pace; with the small
// look-ups they share.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "crypto/hybrid.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/peer_session.hpp"
#include "velkarond/peers/roster.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::rendezvous {

using daemon::Key32;
using velkaron_crypto::hybrid::HybridPublicKey;

// A helper presented to this long ago or more is presented to again.
inline constexpr std::chrono::seconds present_again{120};
// Asking passes, with a wanted device offline and with all online.
inline constexpr std::chrono::seconds ask_offline{10};
inline constexpr std::chrono::seconds ask_online{60};

// Unrelayed sessions with this person's other devices, then with the
// devices that host this person, each peer once.
std::vector<daemon::SessionRef> own_helpers(daemon::Daemon& hub);

// This person's other devices with a hybrid key that have no direct IP
// session here, by link key: (device key, hybrid key).
std::map<Key32, std::pair<Key32, HybridPublicKey>> wanted(daemon::Daemon& hub);

// The contact's device whose link key is given, when the contact's log is
// held and not frozen.
std::optional<std::pair<Key32, HybridPublicKey>> contact_device(daemon::Daemon& hub, const Key32& person,
                                                                const Key32& link);

// The device's name when the peer is one of this person's devices, else
// the short label of its link key.
std::string own_label(daemon::Daemon& hub, const daemon::PeerSession& session);
// "1.2.3.4:7171, 10.0.0.2:7171", or "no address".
std::string addr_list(const std::vector<SocketAddr>& addresses);

asio::awaitable<void> present(daemon::Daemon& hub, daemon::SessionRef helper);
asio::awaitable<void> ask(daemon::Daemon& hub, daemon::SessionRef helper);
asio::awaitable<void> ask_helpers(std::shared_ptr<daemon::Daemon> hub);
// Whether ask_helpers would present or ask now, with the own identity's
// other devices that have a link key: decided without a task, so that an
// idle dial pass starts none.
bool ask_helpers_due(daemon::Daemon& hub, std::span<const daemon::DialDevice> own);

}  // namespace velkarond::rendezvous
