#pragma once
// The live sessions that lead to a space's members.

#include <array>
#include <cstdint>
#include <vector>

#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::groups {

// Every session with this person's other devices, then the session of each
// contact in touch who is present in the space, when the space is held in
// full and has someone besides this person (or a removed own device among
// its first members); else none.
std::vector<daemon::SessionRef> member_sessions(daemon::Daemon& hub, const std::array<std::uint8_t, 32>& space);

}  // namespace velkarond::groups
