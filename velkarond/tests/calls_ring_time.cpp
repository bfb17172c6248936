// The ring time a ring started here waits, from the test variable's text.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "velkarond/calls/timings.hpp"

namespace calls_ring_time_test {

using namespace std::chrono_literals;
using velkarond::calls::after;
using velkarond::calls::ring_time_of;
using velkarond::mesh::Duration;
using velkarond::mesh::Instant;

TEST(CallsRingTime, TheTestVariableGivesWholeSecondsOrTheUsualTime) {
    const Duration usual = 45s;
    struct Case {
        std::optional<std::string_view> text;
        Duration want;
    };
    // Accepted text is digits with at most one plus in front and nothing around them; leading
    // zeros are fine. "0" is a real value and gives no wait, not the usual time. 2^64 is one more
    // than 64 bits hold, so it falls back.
    const Case cases[] = {
        {std::nullopt, usual},
        {"", usual},
        {"abc", usual},
        {"-3", usual},
        {" 30", usual},
        {"30 ", usual},
        {"1.5", usual},
        {"+", usual},
        {"++30", usual},
        {"18446744073709551616", usual},  // 2^64
        {"30", 30s},
        {"+30", 30s},
        {"030", 30s},
        {"0", 0s},
        {"1", 1s},
    };
    for (const auto& c : cases) EXPECT_EQ(ring_time_of(c.text, usual), c.want) << (c.text ? *c.text : "unset");
}

TEST(CallsRingTime, ATimeBeyondTheClocksRangeWaitsItsLongest) {
    // One less than 2^64 still parses, so it is capped at the longest duration instead of falling
    // back to the usual time.
    EXPECT_EQ(ring_time_of("18446744073709551615", 45s), Duration::max());
    EXPECT_EQ(ring_time_of("9223372036", 45s), Duration::max());
    const auto now = Instant::clock::now();
    // Adding the longest duration to a present time would run past the clock's range, so the sum
    // stops at the last instant.
    EXPECT_EQ(after(now, Duration::max()), Instant::max());
    EXPECT_EQ(after(now, 0s), now);
    EXPECT_EQ(after(now, 5s), now + 5s);
}

}  // namespace calls_ring_time_test
