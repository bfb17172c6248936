#include "velkarond/calls/timings.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>

namespace velkarond::calls {

namespace timing_table {

std::mutex mutex;
Timings table;

// Whole seconds as a duration of the clock, the longest one for anything
// beyond its range.
mesh::Duration seconds(std::uint64_t s) {
    constexpr auto most = std::chrono::duration_cast<std::chrono::seconds>(mesh::Duration::max()).count();
    if (s >= static_cast<std::uint64_t>(most)) return mesh::Duration::max();
    return std::chrono::seconds(static_cast<std::int64_t>(s));
}

}  // namespace timing_table

Timings timings() {
    std::lock_guard g(timing_table::mutex);
    return timing_table::table;
}

void set_timings(const Timings& table) {
    std::lock_guard g(timing_table::mutex);
    timing_table::table = table;
}

mesh::Duration ring_time_of(std::optional<std::string_view> text) {
    const mesh::Duration fallback = timings().ring;
    if (!text) return fallback;
    auto digits = *text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return fallback;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return fallback;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fallback;
        value = value * 10 + d;
    }
    return timing_table::seconds(value);
}

mesh::Duration ring_time() {
    const char* text = std::getenv("VELKARON_TEST_RINGS_SECS");
    return ring_time_of(text ? std::optional<std::string_view>(text) : std::nullopt);
}

mesh::Instant after(mesh::Instant now, mesh::Duration d) {
    if (d <= mesh::Duration::zero()) return now;
    if (now.time_since_epoch() > mesh::Duration::max() - d) return mesh::Instant::max();
    return now + d;
}

}  // namespace velkarond::calls
