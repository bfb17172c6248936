#pragma once
// The speed-test limiter of the process: one test at a time, and at most two
// minutes of tests in any ten minutes, whichever device asks.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

namespace velkarond::speedtest {

using Clock = std::chrono::steady_clock;

class Limiter {
  public:
    struct Admitted {};
    struct Busy {};
    // Over the time budget: ask again after this long.
    struct Wait {
        Clock::duration wait{};
    };
    using Answer = std::variant<Admitted, Busy, Wait>;

    // Admitted marks the limiter busy until `done`.
    Answer admit(Clock::time_point now);
    void done(Clock::time_point start, Clock::time_point end);

  private:
    std::mutex mutex_;
    bool busy_ = false;
    // Finished tests, oldest first: (start, duration).
    std::deque<std::pair<Clock::time_point, Clock::duration>> history_;
};

// The guard of one admitted test: dropping it, however the test ends, tells
// the limiter that the test ended.
class Running {
  public:
    Running(std::shared_ptr<Limiter> limiter, Clock::time_point start)
        : limiter_(std::move(limiter)), start_(start) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
        if (limiter_) limiter_->done(start_, Clock::now());
    }

  private:
    std::shared_ptr<Limiter> limiter_;
    Clock::time_point start_;
};

}  // namespace velkarond::speedtest
