#pragma once
// Every wait of the calls, in one table that tests shrink, and the ring
// time of a ring started here, which the test variable
// VELKARON_TEST_RINGS_SECS may set in whole seconds.

#include <chrono>
#include <optional>
#include <string_view>

#include "velkarond/calls/mesh_types.hpp"

namespace velkarond::calls {

struct Timings {
    using D = std::chrono::steady_clock::duration;
    // A ring from another device, and a ring kept for later.
    D ring = std::chrono::seconds(45);
    // How long a call named by a going-already signal waits to be switched to.
    D switch_mark = std::chrono::seconds(8);
    D tick = std::chrono::milliseconds(250);
    // Tick counts of the per-call task's slower rounds.
    unsigned asks_ticks = 8;
    unsigned round_ticks = 20;
    D camera_lasts = std::chrono::seconds(12);
    D notes_every = std::chrono::seconds(5);
    D link_check = std::chrono::seconds(5);
    D alone = std::chrono::seconds(20);
    D stale = std::chrono::seconds(15);
    // Every signal that must not hold its sender waits at most this long.
    D signal_limit = std::chrono::seconds(3);
    D offer_again = std::chrono::seconds(30);
    D tried_kept = std::chrono::seconds(120);
    D offers_kept = std::chrono::seconds(5);
    // The ring rate's window, and the rings it lets through in it.
    D rate_window = std::chrono::seconds(120);
    unsigned rate_rings = 5;
    // The waits of late ringing between its three attempts.
    D late_ring = std::chrono::seconds(6);
    // How long call-start waits for its sessions to answer a check, and how
    // often it looks.
    D liveness = std::chrono::milliseconds(500);
    D liveness_look = std::chrono::milliseconds(50);
};

// The ring time of a ring started here: the test variable's whole seconds
// when it holds an optional "+" and digits only, else `otherwise`. Text is
// the variable's value, none when unset; a time beyond the clock's range
// is its longest.
mesh::Duration ring_time_of(std::optional<std::string_view> text, mesh::Duration otherwise);
mesh::Duration ring_time(const Timings& table);

// The instant a wait of `d` from `now` ends; a wait beyond the clock's
// range ends at its last instant.
mesh::Instant after(mesh::Instant now, mesh::Duration d);

}  // namespace velkarond::calls
