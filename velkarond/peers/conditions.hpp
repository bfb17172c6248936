#pragma once
// The network-condition flags as the client tells them: plugged in, and
// whether the network is metered. Untold, the device counts as plugged in
// as the system's power supplies say, on a network that is not metered.

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "interface/table/daemon.hpp"
#include "velkarond/peers/peer_clock.hpp"
#include "velkarond/peers/power_supply.hpp"

namespace velkarond::conditions {

class Conditions {
  public:
    // `supplies`: the folder of the system's power supplies, read at most
    // once every 10 s while nothing was told.
    explicit Conditions(daemon::PeerClock& clock, std::filesystem::path supplies = SYSTEM_POWER_SUPPLIES)
        : clock_(&clock), supplies_(std::move(supplies)) {}

    // (plugged in, metered).
    std::pair<bool, bool> now();
    void tell(bool plugged_in, bool metered);
    // Plugged in and not metered: what services ask before optional work.
    bool helps();
    velkaron_interface::table::ConditionsShown reply();
    velkaron_interface::table::ConditionsShown shown() { return reply(); }

  private:
    daemon::PeerClock* clock_;
    std::filesystem::path supplies_;
    std::mutex told_mutex_;
    std::optional<bool> plugged_in_;
    bool metered_ = false;
    std::mutex power_mutex_;
    std::optional<std::pair<daemon::PeerClock::Mono, bool>> reading_;
};

}  // namespace velkarond::conditions
