/*
 * Answers small questions about calls for the rest of the call code: the text for a state or an
 * end reason, the formats an answer takes, and whether a group call still has anybody on it. The
 * functions work only on the values they are given and keep no state. Time comes in as an
 * argument, so one instant can serve several checks.
 */
#include "velkarond/calls/call.hpp"

#include <algorithm>

#include "velkarond/calls/mesh_frame.hpp"

namespace velkarond::calls {

std::string_view state_text(State state) {
    switch (state) {
        case State::calling: return "calling";
        case State::ringing: return "ringing";
        case State::live: return "live";
    }
    return "live";
}

std::string_view end_text(End reason) {
    switch (reason) {
        case End::missed: return "missed";
        case End::answered_elsewhere: return "answered_elsewhere";
        case End::declined_elsewhere: return "declined_elsewhere";
        case End::declined: return "declined";
        case End::over: return "over";
        case End::not_answered: return "not_answered";
        case End::they_declined: return "they_declined";
        case End::busy: return "busy";
        case End::cancelled: return "cancelled";
    }
    return "over";
}

Call Call::make(const CallId& id, const Key32& who, std::string name, const Key32& key,
                State state, std::optional<velkaron_link::session::Session> session) {
    Call c;
    c.id = id;
    c.who = who;
    c.name = std::move(name);
    c.key = key;
    c.state = state;
    c.session = std::move(session);
    return c;
}

bool Camera::on(Instant now) const {
    // A participant who drops out never says "off", so the word expires: heard at 0 s, the camera
    // is on at 11.9 s and off at 12 s.
    return said_on && mesh::age(now, heard) < std::chrono::seconds(12);
}

std::optional<Formats> with_video(const Call& call, std::optional<Formats> chosen) {
    if (!call.camera || !call.offered ||
        std::find(call.offered->begin(), call.offered->end(), video()) == call.offered->end())
        return chosen;
    // With nothing chosen, the answer becomes voice and video, never video alone.
    Formats out = chosen ? std::move(*chosen) : Formats{voice()};
    out.push_back(video());
    return out;
}

bool has_people(const Group& entry, Instant now) {
    if (entry.tree.on_it(now) >= 2) return true;
    // With fewer than two on it, the call still counts if this device has joined, is not merely
    // ringing, and the tree knows any person.
    return entry.tree.own && !entry.ringing_first && entry.tree.any_person();
}

bool someone_on(const Group& entry, Instant now) {
    // This device's own place counts only once the ringing is over; until then somebody else must
    // be on the call.
    if (entry.tree.own && !entry.ringing_first) return true;
    return entry.tree.others(now) > 0;
}

std::map<mesh::Id, mesh::DeviceKey> device_keys(const std::vector<mesh::DeviceKey>& devices) {
    std::map<mesh::Id, mesh::DeviceKey> out;
    for (const auto& key : devices) out[mesh::voice_of(key)] = key;
    return out;
}

}  // namespace velkarond::calls
