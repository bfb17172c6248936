/*
 * Admits or refuses speed tests under one mutex: an admitted test sets a busy flag that only
 * `done` clears, and `done` records the length that later calls sum against the budget.
 */
#include "velkarond/net/limiter.hpp"

namespace velkarond::speedtest {

namespace {
using namespace std::chrono_literals;
constexpr Clock::duration window = 600s;
constexpr Clock::duration budget = 120s;
}  // namespace

Limiter::Answer Limiter::admit(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (busy_) return Busy{};
    while (!history_.empty() && now - history_.front().first > window) history_.pop_front();
    Clock::duration used{};
    for (const auto& [start, length] : history_) used += length;
    if (used < budget) {
        busy_ = true;
        return Admitted{};
    }
    // The history is not empty here: the budget is above zero.
    Clock::duration wait = window - (now - history_.front().first);
    // A test that began exactly 600 s ago is still counted, which would give a wait of zero.
    if (wait < 1s) wait = 1s;
    return Wait{wait};
}

void Limiter::done(Clock::time_point start, Clock::time_point end) {
    std::lock_guard lock(mutex_);
    busy_ = false;
    history_.emplace_back(start, end < start ? Clock::duration{} : end - start);
}

}  // namespace velkarond::speedtest
