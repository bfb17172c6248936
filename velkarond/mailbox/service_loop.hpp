#pragma once
// The mailbox's long-running tasks on one device: hosting's task, the
// take-in of the own store and the main loop of deliveries and pulls.

#include <memory>

#include <asio/awaitable.hpp>

#include "velkarond/peers/peer_clock.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::mailbox {

// Ticks at a fixed period from the first, at once; ticks that fell due
// during a long pass come one after another.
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

// One take-in pass over the own store, page by page from the start.
asio::awaitable<void> collect(daemon::Daemon& hub);

// Spawns hosting's task, the take-in task and the main loop; each ends
// once the hub stops.
void start(const std::shared_ptr<daemon::Daemon>& hub);

}  // namespace velkarond::mailbox
