#pragma once
// What the call-media stream needs of the calls service: the current call
// behind the call lock, the four broadcast channels of a call's media, and
// the operations a client's frames ask for. The hub has no calls service
// until calls join it; then there is never a call.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "interface/table/groups.hpp"
#include "platform/broadcast.hpp"
#include "velkarond/calls/call.hpp"
#include "velkarond/calls/kept_counters.hpp"
#include "velkarond/calls/rings.hpp"
#include "velkarond/calls/timings.hpp"

namespace velkarond::calls {

using CallId = std::array<std::uint8_t, 16>;
using Short = std::array<std::uint8_t, 8>;
using Format = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// Call ids lately seen, oldest first, behind their own lock.
struct Recent {
    static constexpr std::size_t most = 64;
    std::mutex mutex;
    std::deque<CallId> ids;
};

struct Voice {
    CallId call{};
    std::optional<Short> from;
    Bytes bytes;
};

struct Shown {
    CallId call{};
    Bytes picture;
    Format format{};
    std::optional<Short> from;
    std::optional<std::uint64_t> size;
};

// Pictures a sender asks of this device: small and large ones, or one key
// picture of a size.
struct Want {
    CallId call{};
    bool small = false;
    bool large = false;
    std::optional<std::uint64_t> key;
};

struct Viewport {
    CallId call{};
    std::optional<Short> from;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// What is asked of a call's senders.
struct Asks {
    bool small = false;
    bool large = false;
};

class Service {
  public:
    virtual ~Service() = default;

    // The one-call slot, the group-call table, the last ended call and the
    // recent call ids, each behind its own lock (see calls/state.hpp).
    std::mutex call_mutex;
    std::optional<Call> call;
    std::mutex groups_mutex;
    std::map<CallId, Group> group_calls;
    std::mutex ended_mutex;
    std::optional<velkaron_interface::table::CallEnded> last_ended;
    Recent seen_calls;
    Recent passed_rings;
    // The frame counters of the latest group calls, for the process's life.
    KeptCounters kept_counters;
    // Ring rates and rings kept for later (see calls/rings.hpp).
    Rings rings;
    // Every wait of calls; tests shrink them before calls begin.
    Timings timings;
    // The signing keys of a group's member devices; none until calls fill it.
    std::function<std::vector<mesh::DeviceKey>(const Key32& group)> member_devices;
    // Starts the switch to another call of a group, marked on this entry;
    // nothing until the signalling half sets it.
    std::function<void(const CallId& call)> start_switch;

    velkaron_platform::broadcast::Sender<Voice> voice{256};
    velkaron_platform::broadcast::Sender<Shown> pictures{256};
    velkaron_platform::broadcast::Sender<Want> wanted{64};
    velkaron_platform::broadcast::Sender<Viewport> viewports{64};

    // The group call under way, if any.
    virtual std::optional<CallId> group_call() = 0;
    // Under the groups lock: the group call's picture state to its reset
    // value, its picture window cleared first when `clear_window`.
    virtual void reset_group_pictures(const CallId& call, bool clear_window) = 0;
    virtual void say_asks(const CallId& call, Asks asks) = 0;
    virtual void send_audio(Bytes payload) = 0;
    virtual void send_frame(const Format& format, Bytes payload,
                            std::optional<std::uint64_t> size) = 0;
    virtual void window_key(const Short& from, std::uint64_t size) = 0;
    virtual void set_level(const Short& from, std::uint8_t level) = 0;
    virtual void set_viewport(std::uint16_t width, std::uint16_t height) = 0;
    virtual void send_camera(bool camera) = 0;
    // The step after the camera flag changed; the stream reads on only after it.
    virtual asio::awaitable<void> take_video_if_camera() = 0;
};

}  // namespace velkarond::calls
