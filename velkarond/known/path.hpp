#pragma once
// One contact device's last known socket address and the schedule on which
// it is checked: every check interval while it answers, twice as long after
// each silent check, up to four hours.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "link/path.hpp"
#include "velkarond/hub/env.hpp"
#include "velkarond/peers/peer_clock.hpp"

namespace velkarond::known {

using Key32 = std::array<std::uint8_t, 32>;
using SocketAddr = velkaron_link::carrier::SocketAddr;
using Mono = daemon::PeerClock::Mono;
using Duration = daemon::PeerClock::Duration;
inline constexpr Duration default_check = std::chrono::seconds(1800);
inline constexpr Duration longest_check = std::chrono::seconds(14400);
inline constexpr Duration longest_pass = std::chrono::seconds(5);
inline constexpr Duration probe_allowed = std::chrono::seconds(5);
inline constexpr Duration dial_allowed = std::chrono::seconds(60);
inline constexpr Duration quiet_after_wake = std::chrono::seconds(15);
inline constexpr std::size_t dialled_after_wake = 8;

// VELKARON_TEST_PATH_CHECK_SECS when it holds a positive decimal number of
// seconds (a leading "+" allowed); 1800 s otherwise. Zero counts as not a
// number: a zero interval would make the paths task spin.
Duration check_every(const Env& env = Env::system());
// The check interval or 5 s, whichever is shorter.
Duration pass_interval(const Env& env = Env::system());

struct Path {
    std::optional<std::uint64_t> confirmed;  // Unix milliseconds
    Duration wait{};
    Mono next_check{};
    std::optional<Mono> checking;
    SocketAddr addr;
    Key32 identity{};
    std::uint64_t probes = 0;
    std::uint32_t misses = 0;
    bool dialled = false;

    static Path fresh(const SocketAddr& addr, const Key32& identity, Mono next_check, Duration every);
    void confirm(const SocketAddr& at, Mono now, std::uint64_t wall_ms, Duration every);
    void missed(Mono now);
    bool overdue(Mono now) const;
    // Back to the check interval after hearing from the device; the
    // address and the confirmation time stay.
    void heard(Mono now, Duration every);
};

}  // namespace velkarond::known
