/*
 * Works out when the dialler may try again: after() gives the wait following a failed connect,
 * while Sparing keeps one deadline that moves on only when due() is asked.
 */
#include "velkarond/peers/redial.hpp"

#include <algorithm>

namespace velkarond::redial {

Duration after(std::optional<Duration> previous) {
    if (!previous) return first_backoff;
    return std::clamp(*previous * 2, first_backoff, backoff_cap);
}

void Sparing::start_over(Instant now) {
    due_ = now + sparing_start;
    interval_ = sparing_start;
}

bool Sparing::due(Instant now, bool alone) {
    if (!alone) {
        start_over(now);
        return false;
    }
    if (now < due_) return false;
    // Doubled before use: asked right on time, the waits run 120, 240, 480, 960, 1920, then 3600.
    interval_ = std::min(interval_ * 2, sparing_cap);
    due_ = now + interval_;
    return true;
}

Sparing::Shown Sparing::shown(Instant now) const {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    Shown s;
    if (now < due_) s.next_s = static_cast<std::uint64_t>(duration_cast<seconds>(due_ - now).count());
    s.wait_s = static_cast<std::uint64_t>(duration_cast<seconds>(interval_).count());
    return s;
}

}  // namespace velkarond::redial
