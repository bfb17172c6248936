#pragma once
// The waits of calls, in one table that tests shrink, and the ring time of
// a ring started here, which the test variable VELKARON_TEST_RINGS_SECS may
// set in whole seconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "velkarond/calls/mesh_types.hpp"

namespace velkarond::calls {

using std::chrono::milliseconds;

struct Timings {
    // A ring from another device, and a ring kept for later.
    milliseconds ring{45'000};
    // A participant, a camera or a link counts as heard this long.
    milliseconds heard{12'000};
    // How long a call named by a going-already signal waits to be switched to.
    milliseconds switch_mark{8'000};
    // A relay that hears nobody this long stops carrying.
    milliseconds stale{15'000};
    // A relay left with one link this long stops carrying.
    milliseconds alone{20'000};
    // The slow beat: the voice channel's notes, members, presence, relink.
    milliseconds beat{5'000};
    // Picture asks are said again this often.
    milliseconds asks{2'000};
    // The per-call task's tick.
    milliseconds tick{250};
    // Every signal that must not hold its sender waits at most this long.
    milliseconds signal{3'000};
    // The ring rate's window, and the rings it lets through in it.
    milliseconds rate_window{120'000};
    std::uint32_t rate_rings = 5;
    // The waits of late ringing between its three attempts.
    milliseconds late_ring{6'000};
    // How long call-start waits for a ringing session to answer a check.
    milliseconds liveness{500};
    milliseconds liveness_look{50};
};

// The table in force now; a test sets its own and puts the old one back.
Timings timings();
void set_timings(const Timings& table);

// The ring time of a ring started here: the test variable's whole seconds
// when it holds an optional "+" and digits only, else the table's ring
// time. Text is the variable's value, none when unset.
mesh::Duration ring_time_of(std::optional<std::string_view> text);
mesh::Duration ring_time();

// The instant a wait of `d` from `now` ends; a wait beyond the clock's
// range ends at its last instant.
mesh::Instant after(mesh::Instant now, mesh::Duration d);

}  // namespace velkarond::calls
