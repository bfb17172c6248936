/*
 * Takes a call live and then carries what arrives on it. go_live marks the call in its slot, opens
 * the channels and spawns one carry_format task per offered format and one carry_voice task. These
 * wait without holding the hub and end when the call's `ended` watch fires or their channel ends.
 * The voice task also keeps time for the call: it repeats the notes to the peer, lets the peer's
 * camera lapse and forgets the call when the session is lost. Each visit to the slot compares the
 * id, as another call may hold it by then.
 */
#include "velkarond/calls/live.hpp"

#include <algorithm>
#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>

#include "platform/timer.hpp"
#include "velkarond/calls/media_log.hpp"
#include "velkarond/calls/send.hpp"
#include "velkarond/calls/senders.hpp"
#include "velkarond/calls/start.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::calls {

namespace live_tasks {

using namespace asio::experimental::awaitable_operators;
using velkaron_link::frame::Priority;
using velkaron_link::session::Channel;
using Ended = velkaron_platform::watch::Receiver<bool>;


// A list that is not there holds no format.
bool has(const std::optional<Formats>& list, const Format& f) {
    return list && std::ranges::find(*list, f) != list->end();
}

asio::awaitable<std::expected<bool, velkaron_platform::watch::Closed>> ends(Ended& ended) {
    return ended.wait_for([](bool v) { return v; });
}

asio::awaitable<void> carry_format(std::shared_ptr<daemon::Daemon> hub, Channel channel, CallId id,
                                   Format format, Ended ended) {
    const bool is_video = format == video();
    std::weak_ptr<daemon::Daemon> weak = hub;
    for (;;) {
        // Let go before the wait and taken again after it, so a waiting task does not keep a
        // stopping hub alive.
        hub.reset();
        auto woke = co_await (ends(ended) || channel.recv());
        hub = weak.lock();
        if (!hub) co_return;
        if (woke.index() == 0) co_return;
        auto& got = std::get<1>(woke);
        if (!got) co_return;
        // Camera and viewport notes share the video channel with the pictures. They are sorted out
        // before `takes` is asked, so they count even while this device takes no video.
        if (is_video) {
            if (auto v = viewport_note(*got)) {
                hub->calls->viewports.send(Viewport{id, std::nullopt, v->width, v->height});
                continue;
            }
            if (auto c = camera_note(*got)) {
                their_camera(*hub, id, c->on);
                continue;
            }
        }
        // Asked for each datagram and not once at the start, as the taken formats can change
        // during the call.
        if (takes(*hub, id, format))
            hub->calls->pictures.send(Shown{id, std::move(*got), format, std::nullopt, std::nullopt});
    }
}

asio::awaitable<void> carry_voice(std::shared_ptr<daemon::Daemon> hub, Channel channel,
                                  velkaron_link::session::Session session, CallId id, Ended ended) {
    // The first tick is due at once, so the viewport and camera notes are sent as soon as the task
    // runs.
    auto next = mesh::Clock::now();
    std::weak_ptr<daemon::Daemon> weak = hub;
    for (;;) {
        hub.reset();
        auto woke = co_await (ends(ended) || velkaron_platform::timer::sleep_until(next) || channel.recv());
        hub = weak.lock();
        if (!hub) co_return;
        if (woke.index() == 0) co_return;
        if (woke.index() == 1) {
            // Counted from the last due time and not from now, so late wakes do not add up.
            next += hub->calls->timings.notes_every;
            if (session.is_closed()) break;
            send_viewport(*hub);
            send_camera(*hub, false);
            their_camera_lapsed(*hub, id);
            continue;
        }
        auto& got = std::get<2>(woke);
        if (!got) break;
        hub->calls->voice.send(Voice{id, std::nullopt, std::move(*got)});
    }
    // Reached when the session has closed or the voice channel has ended. The end of a format's
    // channel stops only its own task and leaves the call standing.
    forget(*hub, id, End::over);
}

}  // namespace live_tasks

// Exactly two bytes: 3 1 is on, 3 0 is off, and 3 2 is no note.
std::optional<CameraNote> camera_note(std::span<const std::uint8_t> d) {
    if (d.size() != 2 || d[0] != 3 || d[1] > 1) return std::nullopt;
    return CameraNote{d[1] == 1};
}

// Five bytes with the sizes high byte first: 1 5 0 2 208 gives 1280 by 720, as 5 * 256 is 1280 and
// 2 * 256 + 208 is 720. A width or height of zero is refused.
std::optional<ViewportNote> viewport_note(std::span<const std::uint8_t> d) {
    if (d.size() != 5 || d[0] != 1) return std::nullopt;
    const auto w = static_cast<std::uint16_t>(d[1] << 8 | d[2]);
    const auto h = static_cast<std::uint16_t>(d[3] << 8 | d[4]);
    if (w == 0 || h == 0) return std::nullopt;
    return ViewportNote{w, h};
}

// Works once per call: went_live is set under the lock, so a second caller gets no voice channel
// back and returns before it spawns anything.
void go_live(daemon::Daemon& hub, const velkaron_link::session::Session& session, const CallId& id) {
    using namespace live_tasks;
    if (!hub.calls) return;
    struct Opened {
        std::vector<std::pair<Format, Channel>> formats;
        std::optional<Channel> voice;
        std::optional<Ended> ended;
    };
    auto opened = lock(*hub.calls, [&](std::optional<Call>& call) {
        Opened o;
        if (!call || call->id != id || call->went_live) return o;
        call->state = State::live;
        call->went_live = true;
        call->session = session;
        call->live_since = mesh::Clock::now();
        if (call->offered) {
            for (const auto& f : *call->offered) {
                if (f == voice()) continue;
                // Opened for what was offered and not only for what is taken, so a format taken
                // later already has its reader.
                o.formats.emplace_back(f, session.channel(format_label(call->key, id, f), Priority::Interactive));
            }
        }
        o.voice.emplace(session.channel(channel_label(call->key, id), Priority::RealTime));
        o.ended.emplace(call->ended.subscribe());
        return o;
    });
    if (!opened.voice) return;
    auto self = hub.shared_from_this();
    for (auto& [format, channel] : opened.formats) {
        // Each task gets its own copy of the `ended` receiver, so one end reaches them all.
        hub.runtime.spawn([self, channel = std::move(channel), id, format = format, ended = *opened.ended]() mutable {
            return carry_format(self, std::move(channel), id, format, std::move(ended));
        });
    }
    hub.bump();
    send_camera(hub, false);
    hub.runtime.spawn([self, channel = std::move(*opened.voice), session, id, ended = *opened.ended]() mutable {
        return carry_voice(self, std::move(channel), session, id, std::move(ended));
    });
}

void their_camera(daemon::Daemon& hub, const CallId& id, bool on) {
    if (!hub.calls) return;
    const bool changed = lock(*hub.calls, [&](std::optional<Call>& call) {
        if (!call || call->id != id || call->group) return false;
        const bool was = call->their_camera.has_value();
        // Keeps the time of the last note and not just a flag: a repeated "on" renews it for
        // their_camera_lapsed, yet reports no change and causes no bump.
        if (on) call->their_camera = mesh::Clock::now();
        else call->their_camera.reset();
        return was != on;
    });
    if (changed) hub.bump();
}

// Counts the camera as off once no "on" note has come for camera_lasts, which covers a peer whose
// "off" note was lost.
void their_camera_lapsed(daemon::Daemon& hub, const CallId& id) {
    if (!hub.calls) return;
    const bool changed = lock(*hub.calls, [&](std::optional<Call>& call) {
        if (!call || call->id != id || !call->their_camera) return false;
        if (mesh::age(mesh::Clock::now(), *call->their_camera) < hub.calls->timings.camera_lasts) return false;
        call->their_camera.reset();
        return true;
    });
    if (changed) hub.bump();
}

bool takes(daemon::Daemon& hub, const CallId& id, const Format& format) {
    if (!hub.calls) return false;
    return lock(*hub.calls, [&](const std::optional<Call>& call) {
        return call && call->id == id && live_tasks::has(call->taken, format);
    });
}

// Takes up video in a live call outside a group when this device's camera is on and the peer
// offered video that is not taken yet. The list is copied under the lock because answer_again is
// awaited after its release.
asio::awaitable<void> take_video_if_camera(daemon::Daemon& hub) {
    using live_tasks::has;
    if (!hub.calls) co_return;
    auto copied = lock(*hub.calls, [&](const std::optional<Call>& call) -> std::optional<Formats> {
        if (!call || !call->camera || call->group || call->state != State::live) return std::nullopt;
        if (!has(call->offered, video()) || has(call->taken, video())) return std::nullopt;
        return call->taken.value_or(Formats{});
    });
    if (!copied) co_return;
    // Answering again with the taken list copied: video joins it while the
    // camera is still on.
    auto again = co_await answer_again(hub.shared_from_this(), std::move(*copied));
    if (!again) media_log().info("taking video as the camera is on: {}", again.error().message());
}

}  // namespace velkarond::calls
