// Key and entry pairs as bit rows, against a std::set of pairs; equality whatever order the
// keys and entries were first named in.

#include "identity/key_entry_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

using velkaron_identity::log::KeyEntry;
using velkaron_identity::log::KeyEntrySet;

std::array<std::uint8_t, 32> kind_numbered_id(std::uint32_t n, std::uint8_t kind) {
    std::array<std::uint8_t, 32> id{};
    id[0] = kind;
    for (std::size_t b = 0; b < 4; ++b) id[1 + b] = static_cast<std::uint8_t>(n >> (8 * b));
    return id;
}

TEST(KeyEntrySet, AgreesWithASetOfPairsAndIgnoresNumbering) {
    std::mt19937 rng(3);
    std::vector<KeyEntry> all;
    for (int i = 0; i < 20'000; ++i)
        all.emplace_back(kind_numbered_id(rng() % 40, 1), kind_numbered_id(rng() % 700, 2));
    KeyEntrySet flat;
    std::set<KeyEntry> model;
    for (const KeyEntry& p : all) EXPECT_EQ(flat.insert(p), model.insert(p).second);
    EXPECT_EQ(flat.size(), model.size());
    for (int i = 0; i < 5'000; ++i) {
        const KeyEntry probe{kind_numbered_id(rng() % 50, 1), kind_numbered_id(rng() % 800, 2)};
        EXPECT_EQ(flat.contains(probe), model.contains(probe));
    }
    // A key never named, and an entry id used as a key, are absent.
    EXPECT_FALSE(flat.contains({kind_numbered_id(0, 2), kind_numbered_id(0, 2)}));
    const std::vector<KeyEntry> listed = flat.pairs();
    EXPECT_EQ(std::set<KeyEntry>(listed.begin(), listed.end()), model);

    // The same pairs named in another order compare equal; one pair more or less does not.
    std::ranges::shuffle(all, rng);
    KeyEntrySet again;
    for (const KeyEntry& p : all) again.insert(p);
    EXPECT_EQ(flat, again);
    again.insert({kind_numbered_id(99, 1), kind_numbered_id(0, 2)});
    EXPECT_NE(flat, again);
    KeyEntrySet fewer;
    for (const KeyEntry& p : model)
        if (p != *model.begin()) fewer.insert(p);
    EXPECT_NE(flat, fewer);
    EXPECT_TRUE(KeyEntrySet{}.empty());
}

}  // namespace
