/*
 * Answers from the flags last given to tell(), or, until the first such call, from a briefly
 * cached reading of the power supplies. The two mutexes are never held together, so a slow reading
 * does not hold up tell().
 */
#include "velkarond/peers/conditions.hpp"

namespace velkarond::conditions {

std::pair<bool, bool> Conditions::now() {
    std::optional<bool> plugged;
    bool metered;
    {
        std::lock_guard g(told_mutex_);
        plugged = plugged_in_;
        metered = metered_;
    }
    if (plugged) return {*plugged, metered};
    std::lock_guard g(power_mutex_);
    const auto at = clock_->mono();
    // A reading stays good while at most 9 whole seconds have passed.
    if (reading_ && at - reading_->first < std::chrono::seconds(10)) return {reading_->second, false};
    // Read with the power mutex held, so callers arriving together wait and share one reading.
    const bool mains = on_mains(supplies_);
    reading_ = {at, mains};
    return {mains, false};
}

void Conditions::tell(bool plugged_in, bool metered) {
    std::lock_guard g(told_mutex_);
    plugged_in_ = plugged_in;
    metered_ = metered;
}

bool Conditions::helps() {
    const auto [plugged, metered] = now();
    return plugged && !metered;
}

velkaron_interface::table::ConditionsShown Conditions::reply() {
    velkaron_interface::table::ConditionsShown shown{};
    const auto [plugged, metered] = now();
    shown.metered = metered;
    shown.plugged_in = plugged;
    shown.helps = helps();
    return shown;
}

}  // namespace velkarond::conditions
