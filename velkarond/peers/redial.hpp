#pragma once
// The dialler's two back-offs: per device after a failed connect (1 s
// doubling to 1200 s) and the hub's sparing timer (120 s doubling to
// 3600 s) that paces dials while the device has nothing urgent to do.

#include <chrono>
#include <cstdint>
#include <optional>

#include "velkarond/peers/peer_clock.hpp"

namespace velkarond::redial {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr Duration first_backoff = std::chrono::seconds(1);
inline constexpr Duration backoff_cap = std::chrono::seconds(1200);
inline constexpr Duration sparing_start = std::chrono::seconds(120);
inline constexpr Duration sparing_cap = std::chrono::seconds(3600);

// The next back-off after the previous one (none before the first failure).
Duration after(std::optional<Duration> previous);

class Sparing {
  public:
    static Sparing make(Instant now) { return Sparing(now); }
    // Due 120 s from now, interval 120 s.
    void start_over(Instant now);
    // Not alone: starts over and is not due. Alone and due: the interval
    // doubles (to at most 3600 s) and the next is that far ahead.
    bool due(Instant now, bool alone);
    struct Shown {
        std::uint64_t next_s = 0;
        std::uint64_t wait_s = 0;
    };
    Shown shown(Instant now) const;

  private:
    explicit Sparing(Instant now) { start_over(now); }
    Instant due_{};
    Duration interval_{};
};

}  // namespace velkarond::redial
