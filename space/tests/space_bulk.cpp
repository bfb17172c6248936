// Receiving many entries at once gives what receiving them one by one gives.

#include <gtest/gtest.h>

#include <random>

#include "space/tests/folders.hpp"
#include "space/tests/space_people.hpp"

namespace {

using namespace velkaron_space::testing;
using velkaron_space::state::ROOT;

// Both writers build one branching history, and A's replica, which ends up holding all of it,
// gives the expected outcome. Spaces rebuilt from A's sealed entries, in stored and in shuffled
// order, must match it.
TEST(SpaceBulk, AllAtOnceEqualsOneByOne) {
    Person a, b;
    Space sa = std::move(Space::create(FILES, a.log(), a.key(), std::array{a.pub()}, 1)->space);
    const std::vector<IdentityRef> states{a.state(), b.state()};
    sa.set_identities(states);
    ASSERT_TRUE(sa.add_members(a.log(), a.key(), std::array{b.as(1)}, {}, 2));
    Space sb = replica_of(sealed_of(sa), b, states);

    // Two writers who meet only now and then, one rotation on each side, and a deletion.
    std::uint64_t t = 10;
    for (int round = 0; round < 12; ++round) {
        const std::string n = std::to_string(round);
        ASSERT_TRUE(sa.write_entry(a.log(), a.key(), ops_of(folder("a" + n)), ++t));
        ASSERT_TRUE(sb.write_entry(b.log(), b.key(), ops_of(folder("b" + n)), ++t));
        const std::array both{a.pub(), b.pub()};
        if (round == 4) {
            ASSERT_TRUE(sa.rotate_entry(a.log(), a.key(), both, {}, ++t));
        }
        if (round == 7) {
            ASSERT_TRUE(sb.rotate_entry(b.log(), b.key(), both, {}, ++t));
        }
        // Exchanges come after rounds 2, 5, 8 and 11, so up to three rounds of each writer run
        // side by side. A's rotation in round 4 reaches B only after B has written in round 5.
        if (round % 3 == 2) {
            deliver(sa, sb, a.pairs());
            deliver(sb, sa, b.pairs());
        }
    }
    deliver(sa, sb, a.pairs());
    const auto any = sa.state().children(ROOT);
    ASSERT_FALSE(any.empty());
    ASSERT_TRUE(sa.write_entry(a.log(), a.key(), ops_of(SpaceOp::delete_(any.front()->id)), ++t));

    // Stored order: the order a device took them in.
    std::vector<SealedEntry> stored = sealed_of(sa);
    Space one = replica_of(stored, b, states);

    auto open = [&](const std::vector<SealedEntry>& order) {
        // Keys are gathered from the whole batch first, since a shuffled order can put an entry
        // ahead of the rotation that carries its key.
        Keyring ring = Space::keys_in(order, b.pairs());
        Space s = *Space::open_genesis_with(order.front(), std::move(ring), nullptr);
        s.set_identities(states);
        // Read after the identities are set, so that only rebuilds made by the bulk receive count
        // against the limit of one.
        const std::uint64_t rebuilds = s.rebuilds();
        auto results =
            s.receive_all(std::vector<SealedEntry>(order.begin() + 1, order.end()), b.pairs());
        EXPECT_EQ(results.size(), order.size() - 1);
        for (const auto& r : results) EXPECT_TRUE(r) << r.error();
        EXPECT_LE(s.rebuilds(), rebuilds + 1);
        return s;
    };
    const Outcome want = Outcome::of(sa);
    EXPECT_EQ(Outcome::of(one), want);
    Space all = open(stored);
    EXPECT_EQ(Outcome::of(all), want);
    EXPECT_EQ(all.state().root_hash(), one.state().root_hash());

    for (unsigned seed = 1; seed <= 4; ++seed) {
        std::vector<SealedEntry> order = stored;
        std::mt19937 rng(seed);
        // The genesis stays in front because the space is opened from the first entry; only the
        // rest is shuffled.
        std::shuffle(order.begin() + 1, order.end(), rng);
        EXPECT_EQ(Outcome::of(open(order)), want) << "seed " << seed;
    }

    // After the bulk path the space goes on one by one as usual.
    auto more = sa.write_entry(a.log(), a.key(), ops_of(folder("after")), ++t);
    ASSERT_TRUE(more);
    ASSERT_TRUE(all.receive(more->sealed, b.pairs()));
    // The earlier expected outcome lacks this last entry, so A's is taken afresh.
    EXPECT_EQ(Outcome::of(all), Outcome::of(sa));
}

}  // namespace
