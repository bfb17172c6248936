#pragma once
// Every wait of the calls, in one table that tests shrink.

#include <chrono>

namespace velkarond::calls {

struct Timings {
    using D = std::chrono::steady_clock::duration;
    D tick = std::chrono::milliseconds(250);
    // Tick counts of the per-call task's slower rounds.
    unsigned asks_ticks = 8;
    unsigned round_ticks = 20;
    D camera_lasts = std::chrono::seconds(12);
    D notes_every = std::chrono::seconds(5);
    D link_check = std::chrono::seconds(5);
    D alone = std::chrono::seconds(20);
    D stale = std::chrono::seconds(15);
    D signal_limit = std::chrono::seconds(3);
    D offer_again = std::chrono::seconds(30);
    D tried_kept = std::chrono::seconds(120);
    D offers_kept = std::chrono::seconds(5);
};

}  // namespace velkarond::calls
