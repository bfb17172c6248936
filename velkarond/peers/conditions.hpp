#pragma once
// The network-condition flags as the client tells them: plugged in, and
// whether the network is metered. Untold, the device counts as plugged in
// on a network that is not metered.

#include <mutex>
#include <optional>
#include <utility>

#include "interface/table/daemon.hpp"
#include "velkarond/peers/peer_clock.hpp"

namespace velkarond::conditions {

class Conditions {
  public:
    explicit Conditions(daemon::PeerClock& clock) : clock_(&clock) {}

    // (plugged in, metered).
    std::pair<bool, bool> now();
    void tell(bool plugged_in, bool metered);
    // Plugged in and not metered: what services ask before optional work.
    bool helps();
    velkaron_interface::table::ConditionsShown reply();
    velkaron_interface::table::ConditionsShown shown() { return reply(); }

  private:
    // This build has no reading of the power state: always on mains.
    static bool read_power() { return true; }

    daemon::PeerClock* clock_;
    std::mutex told_mutex_;
    std::optional<bool> plugged_in_;
    bool metered_ = false;
    std::mutex power_mutex_;
    std::optional<std::pair<daemon::PeerClock::Mono, bool>> reading_;
};

}  // namespace velkarond::conditions
