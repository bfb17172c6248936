/*
 * Carries out the media stream's operations on the hub's calls. Most methods lock the weak hub
 * pointer and pass the work to a free function in `calls`, so they do nothing once the hub is
 * gone; the others read the service's own call slot or group table, each under its own lock. The
 * hub holds the finished service, which therefore points back only weakly.
 */
#include "velkarond/calls/service.hpp"

#include <algorithm>

#include "velkarond/calls/link_reader.hpp"
#include "velkarond/calls/live.hpp"
#include "velkarond/calls/senders.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/calls/viewed.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::calls {

namespace hub_calls {
// Saturates where a bare cast would wrap: 256 becomes 255, not 0.
std::uint8_t capped(std::uint64_t v) { return static_cast<std::uint8_t>(std::min<std::uint64_t>(v, 255)); }
}  // namespace hub_calls

std::optional<CallId> HubCalls::group_call() {
    return lock(*this, [](const std::optional<Call>& c) -> std::optional<CallId> {
        if (!c || !c->group || c->state == State::ringing) return std::nullopt;
        return c->id;
    });
}

// `want` is reset in either case; `clear_window` decides only whether the pictures' window goes
// too. An unknown call changes nothing.
void HubCalls::reset_group_pictures(const CallId& call, bool clear_window) {
    groups(*this, [&](GroupTable& table) {
        auto it = table.find(call);
        if (it == table.end()) return;
        if (clear_window) it->second.pictures.clear_window();
        it->second.want.reset();
    });
}

void HubCalls::say_asks(const CallId& call, Asks) {
    if (auto hub = hub_.lock()) calls::say_asks(*hub, call, false, false);
}

void HubCalls::send_audio(Bytes payload) {
    if (auto hub = hub_.lock()) calls::send_audio(*hub, payload);
}

void HubCalls::send_frame(const Format& format, Bytes payload, std::optional<std::uint64_t> size) {
    auto hub = hub_.lock();
    if (!hub) return;
    // A missing size stays a missing level, distinct from a size of 0.
    std::optional<std::uint8_t> level;
    if (size) level = hub_calls::capped(*size);
    calls::send_frame(*hub, format, payload, level);
}

void HubCalls::window_key(const Short& from, std::uint64_t size) {
    if (auto hub = hub_.lock()) calls::window_key(*hub, from, hub_calls::capped(size));
}

void HubCalls::set_level(const Short& from, std::uint8_t level) {
    if (auto hub = hub_.lock()) calls::set_level(*hub, from, level);
}

void HubCalls::set_viewport(std::uint16_t width, std::uint16_t height) {
    if (auto hub = hub_.lock()) calls::set_viewport(*hub, width, height);
}

// The stream sends the camera's state whichever way it turned.
void HubCalls::send_camera(bool) {
    if (auto hub = hub_.lock()) calls::send_camera(*hub, true);
}

asio::awaitable<void> HubCalls::take_video_if_camera() {
    if (auto hub = hub_.lock()) co_await calls::take_video_if_camera(*hub);
}

void join_calls(daemon::Daemon& hub) {
    auto service = std::make_shared<HubCalls>(hub.weak_from_this());
    // Captures the hub weakly, since the hub holds this callback through its service and a shared
    // pointer would keep it alive for good.
    service->member_devices = [weak = hub.weak_from_this()](const Key32& group) {
        std::vector<mesh::DeviceKey> out;
        if (auto hub = weak.lock())
            for (const auto& d : member_devices(*hub, group)) out.push_back(d.key);
        return out;
    };
    hub.calls = std::move(service);
}

}  // namespace velkarond::calls
