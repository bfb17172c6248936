#pragma once
// The one clock of the sessions and the dialler: monotonic instants for
// timers and back-offs, wall time for records shown to people, and a
// sleep that follows the same monotonic time. Tests drive a fake one.

#include <chrono>

#include <asio/awaitable.hpp>

namespace velkarond::daemon {

class PeerClock {
  public:
    using Mono = std::chrono::steady_clock::time_point;
    using Wall = std::chrono::system_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~PeerClock() = default;
    virtual Mono mono() const = 0;
    virtual Wall wall() const = 0;
    virtual asio::awaitable<void> sleep_until(Mono when) = 0;
    asio::awaitable<void> sleep(Duration d) { return sleep_until(mono() + d); }
    // As `sleep_until`, but true once `when` came and false, without an
    // exception, when cancelled first: for a branch of race::first. A clock
    // of tests may keep the form that throws.
    virtual asio::awaitable<bool> quiet_sleep_until(Mono when) {
        co_await sleep_until(when);
        co_return true;
    }
};

// The system's clocks and asio's timers.
PeerClock& system_clock();

}  // namespace velkarond::daemon
