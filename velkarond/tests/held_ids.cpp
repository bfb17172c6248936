// The ids of a held space and the first symbols an exchange sends of them,
// kept up to date as ids come and go: always those an encoder over the
// whole set makes.

#include <gtest/gtest.h>

#include <random>

#include "sync/riblt.hpp"
#include "velkarond/store/held_ids.hpp"

namespace {

namespace core = velkarond::core;
using velkaron_sync::riblt::Encoder;
using velkaron_sync::riblt::Symbol;

std::vector<Symbol> encoded(const core::Id& label, const core::IdSet& set) {
    Encoder e(label, set);
    return e.produce_n(core::HeldIds::KEPT_SYMBOLS);
}

std::vector<Symbol> kept_of(const core::HeldIds& ids, const core::Id& label) {
    const auto kept = ids.kept(label);
    if (!kept) return {};
    return {kept->symbols().begin(), kept->symbols().end()};
}

TEST(HeldIds, KeptSymbolsAreAnEncodersOverTheWholeSetAsIdsComeAndGo) {
    std::mt19937_64 random(7);
    const auto any_id = [&] {
        core::Id id{};
        for (auto& b : id) b = static_cast<std::uint8_t>(random());
        return id;
    };
    const core::Id label = any_id();
    core::HeldIds ids;
    std::vector<core::Id> added;
    for (std::uint64_t i = 0; i + 1 < core::HeldIds::KEPT_FROM; ++i) {
        added.push_back(any_id());
        ASSERT_TRUE(ids.insert(added.back()));
    }
    // Below the bound nothing is kept; at it, the symbols are made.
    EXPECT_FALSE(ids.kept(label));
    added.push_back(any_id());
    ids.insert(added.back());
    ASSERT_TRUE(ids.kept(label));
    EXPECT_EQ(kept_of(ids, label), encoded(label, ids));
    EXPECT_EQ(kept_of(ids, label).size(), core::HeldIds::KEPT_SYMBOLS);
    // Ids added, added again, removed and removed again.
    for (int round = 0; round < 300; ++round) {
        const core::Id id = any_id();
        EXPECT_TRUE(ids.insert(id));
        EXPECT_FALSE(ids.insert(id));
        if (round % 3 == 0) {
            const core::Id gone = added[static_cast<std::size_t>(round)];
            EXPECT_TRUE(ids.remove(gone));
            EXPECT_FALSE(ids.remove(gone));
        }
        if (round % 50 == 0) EXPECT_EQ(kept_of(ids, label), encoded(label, ids)) << round;
    }
    EXPECT_EQ(kept_of(ids, label), encoded(label, ids));
    // Another label gets symbols of its own; a set given whole, fresh ones.
    const core::Id other = any_id();
    EXPECT_EQ(kept_of(ids, other), encoded(other, ids));
    core::IdSet given;
    for (int i = 0; i < 700; ++i) given.insert(any_id());
    ids = given;
    EXPECT_EQ(kept_of(ids, other), encoded(other, given));
    ids.insert(any_id());
    EXPECT_EQ(kept_of(ids, other), encoded(other, ids));
    ids = core::IdSet{};
    EXPECT_FALSE(ids.kept(other));
}

}  // namespace
