/*
 * Decides when a failed attempt may be repeated. done turns an outcome into a record, taking its
 * delay from Again::after, and due reads that record before the next try. Nothing is stored here:
 * callers keep the records and pass in the time.
 */
#include "velkarond/host/backoff.hpp"

namespace velkarond::hosting {

namespace backoff {
constexpr std::chrono::seconds first{30};
constexpr std::chrono::seconds most{1800};
}  // namespace backoff

Again Again::after(const std::optional<Again>& previous, std::uint64_t generation, Mono now) {
    auto wait = backoff::first;
    // Repeated failures wait 30, 60, 120, 240, 480, 960, then 1800 s, as 1920 is capped.
    if (previous && previous->generation == generation) wait = std::min(previous->wait * 2, backoff::most);
    return Again{generation, now + wait, wait};
}

Attempt done(const std::optional<Attempt>& previous, const std::array<std::uint8_t, 32>& who,
             std::uint64_t generation, bool ok, Mono now) {
    if (ok) return Attempt{who, generation, std::nullopt};
    std::optional<Again> before;
    if (previous && previous->who == who && previous->again) before = previous->again;
    return Attempt{who, generation, Again::after(before, generation, now)};
}

bool due(const std::optional<Attempt>& last, const std::array<std::uint8_t, 32>& who, std::uint64_t generation,
         Mono now) {
    if (!last || last->who != who || last->generation != generation) return true;
    // Success leaves no retry, so this stays false until who or the generation changes.
    if (!last->again) return false;
    return last->again->generation != generation || now >= last->again->at;
}

bool holds_off(const std::optional<Again>& again, std::uint64_t generation, Mono now) {
    return again && again->generation == generation && again->at > now;
}

}  // namespace velkarond::hosting
