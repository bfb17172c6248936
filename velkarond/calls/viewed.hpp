#pragma once
// Pictures on a group call's links: picture, camera and viewport frames
// coming in, picture asks coming in, and the asks this device sends.

#include <optional>

#include "velkarond/calls/call.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::calls {

void viewed(daemon::Daemon& hub, const velkaron_link::session::Session& session, const CallId& id,
            std::span<const std::uint8_t> datagram);
void asked(daemon::Daemon& hub, const velkaron_link::session::Session& session, const CallId& id,
           std::span<const std::uint8_t> datagram);
void say_asks(daemon::Daemon& hub, const CallId& id, bool force, bool tell);
void send_key(daemon::Daemon& hub, const CallId& id, const pictures::KeyTurn& decision,
              const mesh::Id& source, std::uint8_t level);
void window_key(daemon::Daemon& hub, const mesh::Id& source, std::uint8_t level);
void set_level(daemon::Daemon& hub, const mesh::Id& source, std::uint8_t level);

// Participant ids of the links' peer devices, as far as their sessions know them.
pictures::Routes direct_routes(const Group& entry);

}  // namespace velkarond::calls
