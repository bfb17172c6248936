// The flat id set against std::set: random inserts and erases (tombstones and rebuilds
// included), erasing while walking, equality and copies.

#include "identity/id_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

using velkaron_identity::dag::Id;
using velkaron_identity::dag::IdSet;

// The low byte of n goes first and the other bytes stay zero, so 300 (0x12C) gives id[0] = 0x2C
// and id[1] = 1. Tests that look at id[0] therefore see n modulo 256, not n.
Id numbered_id(std::uint32_t n) {
    Id id{};
    for (int b = 0; b < 4; ++b)
        id[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n >> (8 * b));
    return id;
}

std::set<Id> as_set(const IdSet& s) {
    return {s.begin(), s.end()};
}

TEST(IdSet, AgreesWithAnOrderedSetUnderRandomChanges) {
    std::mt19937 rng(5);
    IdSet flat;
    std::set<Id> model;
    // Few distinct ids, so erases and re-inserts reuse marked slots over and over.
    for (int step = 0; step < 200'000; ++step) {
        const Id id = numbered_id(rng() % 3'000);
        switch (rng() % 4) {
            // Two of four draws insert and one erases, so an id is present about two thirds of the
            // time, some 2,000 of the 3,000.
            case 0:
            case 1:
                EXPECT_EQ(flat.insert(id).second, model.insert(id).second);
                break;
            case 2:
                EXPECT_EQ(flat.erase(id), model.erase(id));
                break;
            default:
                EXPECT_EQ(flat.contains(id), model.contains(id));
                EXPECT_EQ(flat.find(id) == flat.end(), !model.contains(id));
        }
        ASSERT_EQ(flat.size(), model.size());
    }
    EXPECT_EQ(as_set(flat), model);
}

TEST(IdSet, ErasingWhileWalkingVisitsEveryIdOnce) {
    IdSet s;
    for (std::uint32_t n = 0; n < 1'000; ++n) s.insert(numbered_id(n));
    std::set<Id> seen;
    for (auto it = s.begin(); it != s.end();) {
        EXPECT_TRUE(seen.insert(*it).second);
        // id[0] has the parity of n, so the 500 even ids go. The walk goes on from what erase
        // returns, not from the erased position.
        it = ((*it)[0] % 2 == 0) ? s.erase(it) : std::next(it);
    }
    EXPECT_EQ(seen.size(), 1'000u);
    EXPECT_EQ(s.size(), 500u);
    auto thirds = [](const Id& id) { return id[0] % 3 == 0; };
    // Counted before erase_if changes the set. The low byte starts over every 256 ids, so the
    // matches among the 500 odd ids are 43 + 43 + 43 + 39 = 168, which leaves 332.
    const auto expected = static_cast<std::size_t>(std::ranges::count_if(s, thirds));
    EXPECT_EQ(erase_if(s, thirds), expected);
    EXPECT_EQ(s.size(), 500u - expected);
    for (const Id& id : s) EXPECT_TRUE(id[0] % 2 == 1 && id[0] % 3 != 0);
}

TEST(IdSet, EqualityIgnoresLayoutAndCopiesStandAlone) {
    IdSet a, b;
    for (std::uint32_t n = 0; n < 100; ++n) a.insert(numbered_id(n));
    // Unsigned n runs from 199 down to 0, so b gets its ids in the opposite order to a and has
    // held 100 more before the two are compared.
    for (std::uint32_t n = 200; n-- > 0;) b.insert(numbered_id(n));
    for (std::uint32_t n = 100; n < 200; ++n) b.erase(numbered_id(n));
    EXPECT_EQ(a, b);
    IdSet c = a;
    c.erase(numbered_id(7));
    EXPECT_NE(a, c);
    EXPECT_TRUE(a.contains(numbered_id(7)));
    b.insert(numbered_id(500));
    EXPECT_NE(a, b);
    a.clear();
    EXPECT_TRUE(a.empty() && a.begin() == a.end() && !a.contains(numbered_id(1)));
    EXPECT_EQ((IdSet{numbered_id(1), numbered_id(1), numbered_id(2)}).size(), 2u);
}

}  // namespace
