#pragma once
// How often the main loop pulls from members' hosts, and the table that
// holds a space's pull off for a minute after one that reached a host.

#include <chrono>
#include <map>
#include <mutex>

#include "velkarond/hub/env.hpp"
#include "velkarond/mailbox/envelope.hpp"

namespace velkarond::mailbox {

inline constexpr std::chrono::seconds pull_default{300};
inline constexpr std::chrono::seconds main_tick_most{30};
inline constexpr std::chrono::seconds take_in_tick{30};
inline constexpr std::chrono::seconds pull_hold_off{60};

// VELKARON_TEST_PULL_SECS in whole seconds (an optional "+", digits); 300 s
// for anything else and for 0, which no ticker can use. A value beyond
// what the clock holds saturates.
std::chrono::seconds pull_every(const Env& env = Env::system());
// The main loop's tick: the pull period below 30 s, else 30 s.
std::chrono::seconds main_tick(std::chrono::seconds every);

class PullTable {
  public:
    using Instant = std::chrono::steady_clock::time_point;

    // Whether a pull of the space may start now; if so it is noted.
    bool begin(const Id32& space, Instant now);
    // The pull reached no member's host: the next may start at once.
    void reached_none(const Id32& space);

  private:
    std::mutex mutex_;
    std::map<Id32, Instant> started_;
};

}  // namespace velkarond::mailbox
