#pragma once
// A one-to-one call once answered: its media channels on the linked session,
// one task per offered format besides voice and one for the voice channel,
// the other side's camera, and taking video later.

#include <asio/awaitable.hpp>

#include "velkarond/calls/call.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::calls {

// Live on this session, once: nothing when the slot holds another call or
// this one went live already.
void go_live(daemon::Daemon& hub, const velkaron_link::session::Session& session, const CallId& id);
void their_camera(daemon::Daemon& hub, const CallId& id, bool on);
void their_camera_lapsed(daemon::Daemon& hub, const CallId& id);
bool takes(daemon::Daemon& hub, const CallId& id, const Format& format);
// Answers again with video while the camera is on; failures are logged.
asio::awaitable<void> take_video_if_camera(daemon::Daemon& hub);

// The notes of a one-to-one call's picture channel that are not pictures.
struct CameraNote {
    bool on = false;
};
struct ViewportNote {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};
std::optional<CameraNote> camera_note(std::span<const std::uint8_t> datagram);
std::optional<ViewportNote> viewport_note(std::span<const std::uint8_t> datagram);

}  // namespace velkarond::calls
