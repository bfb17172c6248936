// How a batch of a space's objects is cut into parts held for a bounded time.

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <vector>

#include "velkarond/net/ingest_parts.hpp"

namespace {

using namespace std::chrono_literals;
using velkarond::net::FIRST_INGEST_PART;
using velkarond::net::HOLD_BUDGET;
using velkarond::net::INGEST_PART;
using velkarond::net::IngestParts;
using velkarond::net::ONE_BY_ONE;

// Every part of a batch, each taken in at `per_entry` a object.
std::vector<std::size_t> cut(std::size_t total, bool whole, std::chrono::nanoseconds per_entry) {
    IngestParts parts(total, whole);
    std::vector<std::size_t> out;
    while (const std::size_t n = parts.next()) {
        out.push_back(n);
        parts.took(n, per_entry * static_cast<std::int64_t>(n));
        if (out.size() > total) break;
    }
    return out;
}

TEST(NetIngestParts, PartsCoverTheBatchAndNoneIsTakenOneByOne) {
    struct Case {
        std::size_t total;
        bool whole;
        std::chrono::nanoseconds per_entry;
    };
    const Case cases[] = {
        {0, false, 100us},    {1, false, 100us},    {16, false, 5ms},     {17, false, 5ms},
        {33, false, 1ms},     {34, false, 1ms},     {70, false, 100us},   {80, false, 100us},
        {1000, false, 1us},   {1000, false, 100us}, {1000, false, 20ms},  {10'000, false, 90us},
        {10'000, true, 1ms},  {300, true, 1us},     {65, false, 100ms},   {257, false, 1us},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.total << " objects, whole " << c.whole << ", "
                                          << c.per_entry.count() << " ns each");
        const auto parts = cut(c.total, c.whole, c.per_entry);
        EXPECT_EQ(std::accumulate(parts.begin(), parts.end(), std::size_t{0}), c.total);
        if (c.whole || c.total <= ONE_BY_ONE) {
            EXPECT_EQ(parts.size(), c.total == 0 ? 0u : 1u);
            continue;
        }
        for (const std::size_t n : parts) {
            EXPECT_GT(n, ONE_BY_ONE);
            EXPECT_LE(n, INGEST_PART + ONE_BY_ONE);
        }
    }
}

TEST(NetIngestParts, HoldsFollowTheTimeOfTheLastPart) {
    // Quick entries: parts grow to the most a hold may take.
    const auto quick = cut(10'000, false, 1us);
    EXPECT_EQ(quick.front(), FIRST_INGEST_PART);
    EXPECT_EQ(quick[1], 2 * FIRST_INGEST_PART);
    EXPECT_EQ(quick[3], INGEST_PART);
    // Slow entries: after the first part every hold fits the budget.
    const auto per_entry = 200us;
    const auto slow = cut(10'000, false, per_entry);
    for (std::size_t i = 1; i + 1 < slow.size(); ++i) {
        EXPECT_LE(per_entry * static_cast<std::int64_t>(slow[i]), HOLD_BUDGET) << "part " << i;
    }
    // Entries too slow for any part to fit: the smallest part that is still
    // received all together.
    const auto slowest = cut(1000, false, 10ms);
    EXPECT_EQ(slowest[1], ONE_BY_ONE + 1);
    // A part that took longer shrinks the next; one that took less grows it.
    IngestParts parts(10'000, false);
    parts.took(64, 64 * 250us);
    EXPECT_EQ(parts.next(), 32u);
    parts.took(32, 32 * 50us);
    EXPECT_EQ(parts.next(), 64u);
}

}  // namespace
