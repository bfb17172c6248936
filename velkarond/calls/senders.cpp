/*
 * Sends voice, pictures and the small camera and viewport notes of the current call. A sender
 * copies what it needs from the call slot under its lock and lets go; for a group call it then
 * visits the group table to take a frame number, sign the frame and choose the links. Datagrams
 * leave after the table is released too. Slot and table are locked apart, so the group may be gone
 * in between: the group paths look the id up again and give up unless the tree has an own id.
 */
#include "velkarond/calls/senders.hpp"

#include <algorithm>

#include "velkarond/calls/links.hpp"
#include "velkarond/calls/media_log.hpp"
#include "velkarond/calls/mesh_frame.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::calls {

namespace senders {

using velkaron_link::frame::Priority;
using velkaron_link::session::Session;

// A missing list takes no format at all, so a call without agreed formats fails this test.
bool has(const std::optional<Formats>& list, const Format& f) {
    return list && std::ranges::find(*list, f) != list->end();
}

// What a sender copies of the current call before it lets the slot go.
struct Now {
    CallId id{};
    Key32 key{};
    bool group = false;
    // Stays empty for a group call, whose sessions come from the group table, and can be empty for
    // a one-to-one call as well, so it is tested before use.
    std::optional<Session> session;
};

std::optional<Now> live_call(Service& service) {
    return lock(service, [](const std::optional<Call>& call) -> std::optional<Now> {
        // A call still ringing or calling yields nothing, so media offered before the answer is
        // dropped.
        if (!call || call->state != State::live) return std::nullopt;
        return Now{call->id, call->key, call->group, call->group ? std::nullopt : call->session};
    });
}

void send_all(const std::vector<Session>& to, const Label& label, Priority priority,
              std::span<const std::uint8_t> bytes, const char* what) {
    for (const auto& s : to) {
        // A failure on one session does not stop the rest. With a null `what` it is not even
        // traced.
        auto r = s.send_datagram(label, priority, bytes);
        if (!r && what) media_log().trace("{}: {}", what, r.error().display());
    }
}

// A group frame of this device's own, sent to every link: camera and viewport.
void own_note(daemon::Daemon& hub, const CallId& id, std::string_view context,
              std::span<const std::uint8_t> payload, bool camera_on, bool is_camera) {
    std::vector<Session> to;
    Bytes frame;
    Label label{};
    const bool found = groups(*hub.calls, [&](GroupTable& table) {
        auto it = table.find(id);
        if (it == table.end() || !it->second.tree.own) return false;
        auto& e = it->second;
        const auto& own = *e.tree.own;
        std::uint32_t& counter = is_camera ? e.counters.camera : e.counters.viewport;
        // Taken and advanced while the table is locked, so two notes sent at once cannot carry the
        // same number. Camera and viewport count separately.
        const auto n = counter++;
        // The number and time of the note are kept under this device's own id, next to the on or
        // off state, so the table agrees with the frame that goes out.
        if (is_camera) e.cameras[own] = Camera{camera_on, mesh::Clock::now(), n};
        else e.viewports[own] = n;
        frame = mesh::frame_of(context, *hub.keys->signing, id, own, n, payload);
        to = links_but(e, std::nullopt);
        label = format_label(e.key, id, video());
        return true;
    });
    if (found) send_all(to, label, Priority::RealTime, frame, nullptr);
}

}  // namespace senders

void send_audio(daemon::Daemon& hub, std::span<const std::uint8_t> voice_bytes) {
    using namespace senders;
    if (!hub.calls) return;
    auto call = live_call(*hub.calls);
    if (!call) return;
    const auto label = channel_label(call->key, call->id);
    if (call->group) {
        // These limits hold for group calls alone: 1064 bytes still go, 1065 are dropped, and so
        // is an empty frame. One-to-one voice is passed on as it came.
        if (voice_bytes.empty() || voice_bytes.size() > largest_group_voice) return;
        std::vector<Session> to;
        Bytes frame;
        const bool found = groups(*hub.calls, [&](GroupTable& table) {
            auto it = table.find(call->id);
            if (it == table.end() || !it->second.tree.own) return false;
            auto& e = it->second;
            // The same number goes into the signed frame and into tree.sent, and the counter moves
            // on after both, all under one hold of the table lock.
            const auto n = e.counters.voice;
            frame = mesh::frame(*hub.keys->signing, call->id, *e.tree.own, n, voice_bytes);
            e.tree.sent(n, mesh::Clock::now());
            e.counters.voice = n + 1;
            to = link_sessions(e, e.tree.own_targets(false));
            return true;
        });
        if (found) send_all(to, label, Priority::RealTime, frame, "audio");
        return;
    }
    if (call->session) send_all({*call->session}, label, Priority::RealTime, voice_bytes, "audio");
}

void send_frame(daemon::Daemon& hub, const Format& format, std::span<const std::uint8_t> bytes,
                std::optional<std::uint8_t> level) {
    using namespace senders;
    // Voice leaves here before the level is looked at; send_audio does its own checks.
    if (format == voice()) return send_audio(hub, bytes);
    if (!hub.calls) return;
    // This first look asks just for the kind of call, in whatever state. live_call below then
    // checks the state, and the group flag is tested again because the slot may hold another call
    // by then.
    const bool group = lock(*hub.calls, [](const std::optional<Call>& call) { return call && call->group; });
    if (group) {
        // A group picture needs a level of 1 or 2, the video format and 1 to 1062 bytes. With the
        // two bytes put in front, the largest payload is 1064, the same as the voice limit.
        if (!level || format != video() || bytes.empty() || bytes.size() > largest_group_picture ||
            (*level != 1 && *level != 2))
            return;
        auto call = live_call(*hub.calls);
        if (!call || !call->group) return;
        std::vector<Session> to;
        Bytes frame;
        Label label{};
        const bool found = groups(*hub.calls, [&](GroupTable& table) {
            auto it = table.find(call->id);
            if (it == table.end() || !it->second.tree.own) return false;
            auto& e = it->second;
            const auto& own = *e.tree.own;
            // With nobody to send to, this returns before the counter is touched, so no number is
            // used up and nothing is signed.
            auto targets = e.pictures.sent_own(own, *level, mesh::Clock::now());
            if (targets.empty()) return false;
            auto& counter = *level == 1 ? e.counters.small : e.counters.large;
            const auto n = counter++;
            Bytes payload;
            payload.reserve(bytes.size() + 2);
            // The payload is 2, the level, then the picture: 100 bytes at level 1 become 102 bytes
            // starting 2, 1. The first byte sets it apart from the viewport note (1) and the
            // camera note (3).
            payload.push_back(2);
            payload.push_back(*level);
            payload.insert(payload.end(), bytes.begin(), bytes.end());
            frame = mesh::frame_of(mesh::picture_context, *hub.keys->signing, call->id, own, n, payload);
            to = link_sessions(e, targets);
            label = format_label(e.key, call->id, video());
            return true;
        });
        if (found) send_all(to, label, Priority::Interactive, frame, "picture");
        return;
    }
    struct One {
        Session session;
        Label label;
    };
    // The checks and the copy share one hold of the lock, so session, key and id belong to the
    // same call. A format missing from they_take is dropped.
    auto one = lock(*hub.calls, [&](const std::optional<Call>& call) -> std::optional<One> {
        if (!call || call->state != State::live || call->group || !has(call->they_take, format) ||
            !call->session)
            return std::nullopt;
        return One{*call->session, format_label(call->key, call->id, format)};
    });
    // Larger frames are dropped whole, not split.
    if (one && bytes.size() <= mesh::largest_frame)
        send_all({one->session}, one->label, Priority::Interactive, bytes, "frame");
}

void send_camera(daemon::Daemon& hub, bool force) {
    using namespace senders;
    if (!hub.calls) return;
    struct Note {
        Now call;
        bool camera = false;
    };
    auto note = lock(*hub.calls, [&](const std::optional<Call>& call) -> std::optional<Note> {
        // Without `force` a note goes out just while the camera is on; `force` is what lets an
        // "off" be sent. The value sent is the slot's flag in either case.
        if (!call || call->state != State::live || !(force || call->camera)) return std::nullopt;
        if (!call->group && !has(call->offered, video())) return std::nullopt;
        return Note{{call->id, call->key, call->group, call->group ? std::nullopt : call->session},
                    call->camera};
    });
    if (!note) return;
    const std::array<std::uint8_t, 2> payload{3, static_cast<std::uint8_t>(note->camera ? 1 : 0)};
    if (!note->call.group) {
        if (note->call.session)
            send_all({*note->call.session}, format_label(note->call.key, note->call.id, video()),
                     Priority::RealTime, payload, nullptr);
        return;
    }
    own_note(hub, note->call.id, mesh::camera_context, payload, note->camera, true);
}

void set_viewport(daemon::Daemon& hub, std::uint16_t width, std::uint16_t height) {
    if (!hub.calls) return;
    // The size is stored even while the call rings, when send_viewport still holds it back, so a
    // later send_viewport can use it. That function takes the slot lock itself, hence the call
    // after this lock has ended.
    const bool set = lock(*hub.calls, [&](std::optional<Call>& call) {
        if (!call) return false;
        call->viewport = std::pair{width, height};
        return true;
    });
    if (set) send_viewport(hub);
}

void send_viewport(daemon::Daemon& hub) {
    using namespace senders;
    if (!hub.calls) return;
    struct Note {
        Now call;
        std::pair<std::uint16_t, std::uint16_t> size;
    };
    auto note = lock(*hub.calls, [&](const std::optional<Call>& call) -> std::optional<Note> {
        // Unlike media, a viewport may go out before the call is live; State::ringing is the one
        // state that stops it.
        if (!call || call->state == State::ringing || !call->viewport) return std::nullopt;
        if (!call->group && !has(call->taken, video())) return std::nullopt;
        return Note{{call->id, call->key, call->group, call->group ? std::nullopt : call->session},
                    *call->viewport};
    });
    if (!note) return;
    const auto [w, h] = note->size;
    // Both sizes go high byte first: 1280 by 720 becomes 1, 5, 0, 2, 208.
    const std::array<std::uint8_t, 5> payload{1, static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w),
                                              static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
    if (!note->call.group) {
        if (note->call.session)
            send_all({*note->call.session}, format_label(note->call.key, note->call.id, video()),
                     Priority::RealTime, payload, nullptr);
        return;
    }
    // The first false is the camera state, which own_note ignores for a viewport.
    own_note(hub, note->call.id, mesh::viewport_context, payload, false, false);
}

std::optional<std::uint8_t> carry_media(const velkaron_encoding::value::Record& record, std::uint64_t field) {
    const auto* v = record.get(field);
    const auto* i = v ? v->as_int() : nullptr;
    // A field that is absent, not an integer or negative gives no value, which send_frame treats
    // as a missing level.
    if (!i || i->is_negative()) return std::nullopt;
    // The cap must come before the cast: 257 would otherwise wrap to 1, a level send_frame
    // accepts, while now it becomes 255.
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(i->get()), 255));
}

}  // namespace velkarond::calls
