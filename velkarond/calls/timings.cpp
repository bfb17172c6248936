/*
 * Reads a ring time from text and adds waits to instants, holding both to the clock's longest
 * value where plain arithmetic would overflow.
 */
#include "velkarond/calls/timings.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace velkarond::calls {

namespace timing_table {

// Whole seconds as a duration of the clock, the longest one for anything
// beyond its range.
mesh::Duration seconds(std::uint64_t s) {
    constexpr auto most = std::chrono::duration_cast<std::chrono::seconds>(mesh::Duration::max()).count();
    // The limit itself is clamped too; below it, both the signed cast and the conversion to clock
    // ticks fit.
    if (s >= static_cast<std::uint64_t>(most)) return mesh::Duration::max();
    return std::chrono::seconds(static_cast<std::int64_t>(s));
}

}  // namespace timing_table

mesh::Duration ring_time_of(std::optional<std::string_view> text, mesh::Duration otherwise) {
    if (!text) return otherwise;
    auto digits = *text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return otherwise;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return otherwise;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + d before working it out, as the unsigned sum would wrap unnoticed:
        // 1844674407370955161 may still take a 5, but not a 6.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return otherwise;
        value = value * 10 + d;
    }
    return timing_table::seconds(value);
}

mesh::Duration ring_time(const Timings& table) {
    const char* text = std::getenv("VELKARON_TEST_RINGS_SECS");
    return ring_time_of(text ? std::optional<std::string_view>(text) : std::nullopt, table.ring);
}

mesh::Instant after(mesh::Instant now, mesh::Duration d) {
    if (d <= mesh::Duration::zero()) return now;
    // Compares by subtracting, since now + d could itself overflow; d is above zero here, so max()
    // - d cannot.
    if (now.time_since_epoch() > mesh::Duration::max() - d) return mesh::Instant::max();
    return now + d;
}

}  // namespace velkarond::calls
