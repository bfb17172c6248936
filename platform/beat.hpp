#pragma once
// One grid of the steady clock for every periodic loop of a process.

#include <chrono>

namespace velkaron_platform::timer {

// The first beat at or after `from` of a loop that runs every `period`, on
// a grid of the steady clock every loop shares: loops whose periods are
// multiples of one another then wake the process together, where each at
// its own moment would cost a wake-up of its own.
inline std::chrono::steady_clock::time_point on_beat(std::chrono::steady_clock::time_point from,
                                                     std::chrono::steady_clock::duration period) {
    using Clock = std::chrono::steady_clock;
    if (period <= Clock::duration::zero()) return from;
    const auto off = from.time_since_epoch() % period;
    if (off == Clock::duration::zero()) return from;
    const auto step = period - off;
    return from > Clock::time_point::max() - step ? Clock::time_point::max() : from + step;
}

// The first beat after `from`, never at it: the next tick of a loop whose
// last tick came (or was due) at `from`. The wait is never longer than
// `period`, and never none.
inline std::chrono::steady_clock::time_point next_beat(std::chrono::steady_clock::time_point from,
                                                       std::chrono::steady_clock::duration period) {
    using Clock = std::chrono::steady_clock;
    if (from == Clock::time_point::max()) return from;
    return on_beat(from + Clock::duration(1), period);
}

}  // namespace velkaron_platform::timer
