#pragma once
// Peers whose messages this device cannot read, or that cannot read this
// device's: one record per device with a back-off of its own (30 s doubling
// to 900 s), the classification of close reasons, and the sentence that
// tells the user which side to update. Kept in memory only.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "interface/table/daemon.hpp"
#include "link/error.hpp"
#include "velkarond/peers/kind.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::unreadable {

using Key32 = std::array<std::uint8_t, 32>;
using Mono = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using velkaron_link::conn::CloseReason;

inline constexpr std::chrono::seconds first_delay{30};
inline constexpr std::chrono::seconds longest_delay{900};

struct Backoff {
    std::optional<Mono::duration> delay;
    std::optional<Mono::time_point> next;

    // Doubles the delay (30 s first, 900 s at most) and sets the next try.
    void failed(Mono::time_point now);
    // The time until the next try; zero when none is set or it has passed.
    Mono::duration left(Mono::time_point now) const;

    friend bool operator==(const Backoff&, const Backoff&) = default;
};

struct Unreadable {
    std::string reason;                  // cleaned, at most 120 characters
    std::optional<std::string> version;  // the release the peer reported
    bool theirs = false;                 // the peer could not read this device
    std::uint64_t since = 0;             // seconds since the Unix epoch
    Key32 link_key{};                    // the peer key at the last failure or dial check
    Backoff backoff;

    friend bool operator==(const Unreadable&, const Unreadable&) = default;
};

// What a close reason says about a peer that cannot be read.
struct Classified {
    std::string reason;
    bool theirs = false;
    std::optional<std::string> version;

    friend bool operator==(const Classified&, const Classified&) = default;
};

// The peer's "protocol violation: ..." close (theirs, with the release it
// names after "; velkaron "), or this device's own protocol violation;
// nothing else classifies.
std::optional<Classified> classify(const CloseReason& reason);
// True when there is no reason or it does not classify.
bool reads_again(const std::optional<CloseReason>& reason);
// The sentence for the user about the record, naming the peer `name`, with
// this program's release `release`.
std::string says(const Unreadable& record, std::string_view name, std::string_view release);
// One line of printable ASCII: white space runs become one space, any other
// character outside 33..126 becomes "?", at most 120 characters, no
// trailing space.
std::string plain(std::string_view text);

// The table of such peers by device key. Every operation takes the table's
// own lock for its whole length and no other lock.
class Unreadables {
  public:
    struct Clock {
        std::function<Mono::time_point()> mono = [] { return Mono::now(); };
        std::function<Wall::time_point()> wall = [] { return Wall::now(); };
    };

    Unreadables() = default;
    explicit Unreadables(Clock clock) : clock_(std::move(clock)) {}

    // Records an unreadable close; a copy of the record when it is new or the
    // peer's reported release changed (the report is then due), else none.
    std::optional<Unreadable> closed(const Key32& device, const Key32& peer, const CloseReason& reason);
    // Whether the device may be dialled now; a changed link key clears the
    // back-off.
    bool due(const Key32& device, const Key32& link_key);
    // The report for the control interface.
    std::optional<velkaron_interface::table::Unreadable> of(const Key32& device, std::string_view name) const;
    std::optional<Unreadable> get(const Key32& device) const;
    // After a synchronisation with the device succeeded: true when a record
    // was removed.
    bool synced(const Key32& device);
    // Every device is due again, its next failure starting at 30 s.
    void network_changed();

  private:
    Clock clock_;
    mutable std::mutex mutex_;
    std::map<Key32, Unreadable> records_;
};

}  // namespace velkarond::unreadable

namespace velkarond::daemon {

// The name to show for a peer in those reports: an own device's name, "One
// of {name}'s devices" for a contact the core knows, else "A contact's
// device"; "A device" for any other kind. Takes the core lock.
std::string unreadable_name(Daemon& hub, const PeerKind& kind);

}  // namespace velkarond::daemon
