#pragma once
// What the request scheduler knows of one peer device's timing and
// throughput, kept across fetches, and the two estimates drawn from it: how
// long a request may take and how many requests may be in flight.

#include <chrono>
#include <cstdint>

namespace velkarond::sched {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

struct PeerStats {
    double throughput = 0.0;   // smoothed bytes per second
    double rtt = 0.0;          // smoothed seconds from a request to its reply
    double min_rtt = 0.0;      // lowest reply time seen, drifting up 2 % a reply
    double reply_bytes = 0.0;  // smoothed size of one reply
    std::uint64_t replies = 0;
    std::uint64_t bytes = 0;
    double unit_rtt = 0.0;  // smoothed reply time per id in flight
    double unit_var = 0.0;  // mean deviation of unit_rtt
    std::uint32_t fails = 0;  // deadlines missed since the last reply, at most 6

    // How long a request of `ids` ids may take, at least 0.75 s; doubled
    // per missed deadline.
    Duration expect(std::uint64_t ids) const;
    // Requests that may be in flight at once: 1 before the first reply,
    // then 2 to 12, halved per missed deadline down to 1.
    std::uint64_t window() const;

    bool operator==(const PeerStats&) const = default;
};

}  // namespace velkarond::sched
