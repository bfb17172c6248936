#pragma once
// The one current call of a device, its end reasons, and one entry of the
// group-call table.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "link/session.hpp"
#include "platform/watch.hpp"
#include "velkarond/calls/mesh_tree.hpp"
#include "velkarond/calls/pictures.hpp"
#include "velkarond/calls/signal.hpp"

namespace velkarond::calls {

using mesh::Instant;
using Short = std::array<std::uint8_t, 8>;

enum class State : std::uint8_t { calling = 0, ringing = 1, live = 2 };
std::string_view state_text(State state);

enum class End : std::uint8_t {
    missed = 0,
    answered_elsewhere = 1,
    declined_elsewhere = 2,
    declined = 3,
    over = 4,
    not_answered = 5,
    they_declined = 6,
    busy = 7,
    cancelled = 8,
};
std::string_view end_text(End reason);

struct Call {
    Call() = default;
    explicit Call(const CallId& call_id) : id(call_id) {}

    CallId id{};
    // This device's camera, and whether a client shows the call's pictures
    // (any call's, a group call's): set by the call-media stream.
    bool camera = false;
    bool window = false;
    bool group_window = false;

    std::string name;
    std::optional<Formats> offered;
    std::optional<Formats> taken;
    std::optional<Formats> they_take;
    std::optional<Instant> live_since;
    std::optional<Instant> their_camera;
    // Yes once the call is finished; every task of the call waits on it.
    velkaron_platform::watch::Sender<bool> ended{false};
    // The other person for a one-to-one call; the group's id for a group call.
    Key32 who{};
    Key32 key{};
    std::optional<velkaron_link::session::Session> session;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> viewport;
    bool group = false;
    bool went_live = false;
    std::optional<Key32> caller;
    State state = State::calling;

    static Call make(const CallId& id, const Key32& who, std::string name, const Key32& key,
                     State state, std::optional<velkaron_link::session::Session> session);
};

// A participant's camera as it last said.
struct Camera {
    bool said_on = false;
    Instant heard{};
    // The last counter taken from its camera frames.
    std::uint32_t counter = 0;
    // On, and said so less than 12 s ago.
    bool on(Instant now) const;
};

struct Switch {
    Instant deadline{};
    mesh::Id from{};
};

struct GroupLink {
    velkaron_link::session::Session session;
    std::uint64_t generation = 0;
};

// Counters of the frames this device makes, one per kind; voice and
// presence share one.
struct Counters {
    std::uint32_t voice = 0;
    std::uint32_t small = 0;
    std::uint32_t large = 0;
    std::uint32_t camera = 0;
    std::uint32_t viewport = 0;
    bool operator==(const Counters&) const = default;
};

// A group call this device takes part in or carries for others.
struct Group {
    Instant started{};
    std::optional<Instant> ids_refreshed;
    std::optional<Instant> alone_since;
    std::optional<Switch> switch_to;
    mesh::Tree tree;
    std::map<mesh::LinkKey, GroupLink> links;
    std::map<mesh::Id, mesh::DeviceKey> ids;
    std::set<Key32> members;
    // Rung devices by peer key: the newest session of each.
    std::map<Key32, velkaron_link::session::Session> rung;
    // Handshake hash to the time of the last link offer over that session.
    std::map<Key32, Instant> tried;
    std::map<Key32, Instant> offers;
    std::map<mesh::Id, Camera> cameras;
    std::map<mesh::Id, std::uint32_t> viewports;
    pictures::Pictures pictures;
    velkaron_platform::watch::Sender<bool> stop{false};
    Key32 key{};
    Counters counters;
    // Voice and presence frames that reached the tree, and those accepted.
    std::uint64_t frames_in = 0;
    std::uint64_t frames_new = 0;
    // Signature checks made of voice frames, and of picture parts that held.
    std::uint64_t checks = 0;
    // Raised for each new link, so that a replaced link's reader leaves its
    // successor alone.
    std::uint64_t link_generation = 0;
    // The last levels told to the client; none until one is told.
    std::optional<pictures::Want> want;
    bool ringing_first = false;
};

// The formats an answer takes: video added when the camera is on and the
// ring offered it.
std::optional<Formats> with_video(const Call& call, std::optional<Formats> chosen);

bool has_people(const Group& entry, Instant now);
bool someone_on(const Group& entry, Instant now);
// Participant ids to device signing keys; a later key of the same id wins.
std::map<mesh::Id, mesh::DeviceKey> device_keys(const std::vector<mesh::DeviceKey>& devices);

}  // namespace velkarond::calls
