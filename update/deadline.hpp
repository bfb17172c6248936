#pragma once
// A deadline some time from now that saturates instead of overflowing, so a
// limit of any size read from the environment is simply "never".

#include <chrono>

namespace velkaron_update::system {

// `wait` after `now`.
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::duration<Rep, Period> wait) {
    using Clock = std::chrono::steady_clock;
    const auto room = std::chrono::duration_cast<std::chrono::duration<long double>>(
        Clock::time_point::max() - now);
    const auto wanted = std::chrono::duration_cast<std::chrono::duration<long double>>(wait);
    if (wanted >= room) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(wait);
}

}  // namespace velkaron_update::system
