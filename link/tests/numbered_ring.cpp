// The ring of numbered records the connection keeps its sent packets in.
#include "link/numbered_ring.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

using velkaron_link::NumberedRing;

namespace {

// The live records in order, as a map to compare with.
std::map<std::uint64_t, std::string> live(const NumberedRing<std::string>& r) {
    std::map<std::uint64_t, std::string> out;
    for (std::size_t i = 0; i < r.slots(); ++i)
        if (r.at(i).live) out.emplace(r.at(i).number, r.at(i).value);
    return out;
}

}  // namespace

// Records taken out of the middle, out of order and across growth of the ring
// leave the rest in number order; the front is always the oldest live record.
TEST(NumberedRingRecords, TakeInAnyOrderAcrossGrowth) {
    NumberedRing<std::string> r;
    std::map<std::uint64_t, std::string> model;
    std::uint64_t number = 0, seed = 7;
    auto next = [&](std::uint64_t m) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 33) % m;
    };
    for (int step = 0; step < 5000; ++step) {
        if (next(3) != 0) {
            number += 1 + next(3);  // numbers rise with gaps
            r.push_back(number, std::to_string(number));
            model.emplace(number, std::to_string(number));
        } else if (!model.empty()) {
            // Take every live record in a range of numbers, as an ack does.
            const std::uint64_t lo = model.begin()->first + next(40);
            const std::uint64_t hi = lo + next(8);
            for (std::size_t i = r.lower_bound(lo); i < r.slots() && r.at(i).number < hi; ++i)
                if (r.at(i).live) {
                    const std::uint64_t n = r.at(i).number;
                    EXPECT_EQ(r.take(i), std::to_string(n));
                    model.erase(n);
                }
            r.trim();
        }
        ASSERT_EQ(r.size(), model.size());
        ASSERT_EQ(r.empty(), model.empty());
        if (!model.empty()) {
            ASSERT_TRUE(r.front().live);
            ASSERT_EQ(r.front().number, model.begin()->first);
        } else {
            ASSERT_EQ(r.slots(), 0u);
        }
    }
    EXPECT_EQ(live(r), model);
    // lower_bound finds the first slot at or above a number, dead slots counted.
    if (!model.empty()) {
        const std::uint64_t last = model.rbegin()->first;
        EXPECT_EQ(r.at(r.lower_bound(last)).number, last);
        EXPECT_EQ(r.lower_bound(last + 1), r.slots());
        EXPECT_EQ(r.lower_bound(0), 0u);
    }
}
