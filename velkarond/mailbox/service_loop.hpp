#pragma once
// The mailbox's long-running tasks on one device: hosting's task, the
// take-in of the own store and the main loop of deliveries and pulls.

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "velkarond/peers/peer_clock.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::mailbox {

// Ticks at a fixed period: the first at once, the others on the period's
// beat of the steady clock; ticks that fell due during a long pass come one
// after another.
class Ticker {
  public:
    Ticker(daemon::PeerClock& clock, daemon::PeerClock::Duration period)
        : period_(period), next_(clock.mono()) {}
    daemon::PeerClock::Mono next() const { return next_; }
    // The tick at next() was taken.
    void ticked();

  private:
    daemon::PeerClock::Duration period_;
    daemon::PeerClock::Mono next_;
};

// The pause after a pass: the next pass starts no sooner than `period`
// after the last one ended, so a task makes at most a pass a period
// whatever wakes it. It is kept before the next pass, not slept at once: a
// task with nothing to do waits for its next wake-up alone.
class Pause {
  public:
    Pause(daemon::PeerClock& clock, daemon::PeerClock::Duration period) : clock_(clock), period_(period) {}
    // A pass ended now.
    void passed() { until_ = clock_.mono() + period_; }
    // Sleeps what is left of the pause, if anything.
    asio::awaitable<void> kept();

  private:
    daemon::PeerClock& clock_;
    daemon::PeerClock::Duration period_;
    std::optional<daemon::PeerClock::Mono> until_;
};

// One take-in pass over the own store, page by page from the start.
asio::awaitable<void> collect(daemon::Daemon& hub);

// Spawns hosting's task, the take-in task and the main loop; each ends
// once the hub stops.
void start(const std::shared_ptr<daemon::Daemon>& hub);

}  // namespace velkarond::mailbox
