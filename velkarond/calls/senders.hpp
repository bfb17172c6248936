#pragma once
// Sending the client's media of the current call: raw datagrams on a
// one-to-one call's session, signed mesh frames on a group call's links.
// Nothing is reported; what cannot go now is dropped.

#include <optional>

#include "encoding/value.hpp"
#include "velkarond/calls/call.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::calls {

inline constexpr std::size_t largest_group_voice = 1064;
inline constexpr std::size_t largest_group_picture = 1062;

void send_audio(daemon::Daemon& hub, std::span<const std::uint8_t> voice);
void send_frame(daemon::Daemon& hub, const Format& format, std::span<const std::uint8_t> bytes,
                std::optional<std::uint8_t> level);
void send_camera(daemon::Daemon& hub, bool force);
void set_viewport(daemon::Daemon& hub, std::uint16_t width, std::uint16_t height);
void send_viewport(daemon::Daemon& hub);
// An unsigned field of a client media record, capped at 255.
std::optional<std::uint8_t> carry_media(const velkaron_encoding::value::Record& record,
                                        std::uint64_t field);

}  // namespace velkarond::calls
