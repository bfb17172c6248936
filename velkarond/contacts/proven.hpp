#pragma once
// Whether the peer of an exchange's session is a device of the person by
// the identity log held here, also before the link knows its link key.

#include <array>
#include <cstdint>

#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::contacts {

bool device_of(daemon::Daemon& hub, const daemon::PeerSession& session, const std::array<std::uint8_t, 32>& person);

}  // namespace velkarond::contacts
