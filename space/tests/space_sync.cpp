// Replicas that hold the same entries and identity states agree, whatever order the entries
// arrived in.

#include <gtest/gtest.h>

#include <random>

#include "space/tests/folders.hpp"
#include "space/tests/space_people.hpp"

namespace {

using namespace velkaron_space::testing;
using velkaron_space::entry::NodeId;
using velkaron_space::state::ROOT;

struct TwoWriters : ::testing::Test {
    Person a, b, c;
    Space sa = make_space();
    std::vector<IdentityRef> states;

    Space make_space() {
        auto made = Space::create(FILES, a.log(), a.key(), std::array{a.pub()}, 1000);
        EXPECT_TRUE(made) << made.error();
        return std::move(made->space);
    }

    void SetUp() override {
        states = {a.state(), b.state()};
        sa.set_identities(states);
        ASSERT_TRUE(sa.add_members(a.log(), a.key(), std::array{b.as(1)}, {}, 1001));
    }
};

TEST_F(TwoWriters, ConcurrentWritesConvergeInAnyOrder) {
    Space sb = replica_of(sealed_of(sa), b, states);
    ASSERT_EQ(Outcome::of(sb), Outcome::of(sa));
    ASSERT_EQ(sb.role_of(b.id()), 1u);

    // Both write on the same heads, then again, before they meet.
    auto wa = sa.write_entry(a.log(), a.key(), ops_of(folder(ROOT, "a")), 2000);
    ASSERT_TRUE(wa) << wa.error();
    auto wb = sb.write_entry(b.log(), b.key(), ops_of(folder(ROOT, "b")), 2001);
    ASSERT_TRUE(wb) << wb.error();
    ASSERT_TRUE(
        sa.write_entry(a.log(), a.key(), ops_of(folder(made_by(wa->id, 0), "under a")), 2002));
    ASSERT_TRUE(sb.write_entry(b.log(), b.key(),
                               ops_of(SpaceOp::mv(made_by(wb->id, 0), ROOT, "b moved")), 2003));

    deliver(sa, sb, a.pairs());
    deliver(sb, sa, b.pairs());
    EXPECT_EQ(sa.heads().size(), 2u);
    EXPECT_EQ(Outcome::of(sa), Outcome::of(sb));
    // A merge on both heads, then one more concurrent write.
    ASSERT_TRUE(sa.write_entry(a.log(), a.key(), ops_of(folder(ROOT, "merged")), 2004));
    ASSERT_TRUE(sb.write_entry(b.log(), b.key(), ops_of(folder(ROOT, "late")), 2005));
    deliver(sa, sb, a.pairs());
    deliver(sb, sa, b.pairs());
    const Outcome want = Outcome::of(sa);
    EXPECT_EQ(Outcome::of(sb), want);
    EXPECT_EQ(sa.state().root_hash(), sb.state().root_hash());
    EXPECT_EQ(sa.state().children(ROOT).size(), 4u);

    // A third replica, fed in shuffled orders so that children often come before parents.
    const std::vector<SealedEntry> all = sealed_of(sa);
    for (unsigned seed = 1; seed <= 8; ++seed) {
        std::vector<SealedEntry> order = all;
        std::mt19937 rng(seed);
        std::shuffle(order.begin() + 1, order.end(), rng);
        Space sc = replica_of(order, b, states);
        EXPECT_EQ(Outcome::of(sc), want) << "seed " << seed;
        EXPECT_EQ(sc.state().root_hash(), sa.state().root_hash());
    }
}

TEST_F(TwoWriters, WaitingEntryIsPlacedWithItsParent) {
    auto w1 = sa.write_entry(a.log(), a.key(), ops_of(folder(ROOT, "one")), 3000);
    auto w2 = sa.write_entry(a.log(), a.key(), ops_of(folder(ROOT, "two")), 3001);
    ASSERT_TRUE(w1 && w2);
    std::vector<SealedEntry> all = sealed_of(sa);
    // Drop the two writes from the list; hand them over child first.
    std::erase_if(all, [&](const SealedEntry& s) {
        return s.sealed_id() == w1->sealed.sealed_id() || s.sealed_id() == w2->sealed.sealed_id();
    });
    Space sc = replica_of(all, b, states);
    auto child = sc.receive(w2->sealed, b.pairs());
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->is_waiting());
    EXPECT_EQ(child->ids, std::vector<Id32>{w1->id});
    EXPECT_TRUE(sc.holds_sealed(w2->id));
    auto parent = sc.receive(w1->sealed, b.pairs());
    ASSERT_TRUE(parent && parent->is_placed());
    EXPECT_EQ(parent->ids, (std::vector<Id32>{w1->id, w2->id}));
    EXPECT_EQ(Outcome::of(sc), Outcome::of(sa));
}

TEST_F(TwoWriters, SameSealedEntryTwiceIsKnown) {
    auto w = sa.write_entry(a.log(), a.key(), ops_of(folder(ROOT, "x")), 4000);
    ASSERT_TRUE(w);
    Space sc = replica_of(sealed_of(sa), b, states);
    const Outcome before = Outcome::of(sc);
    const std::uint64_t applied = sc.applied(), rebuilds = sc.rebuilds();
    auto again = sc.receive(w->sealed, b.pairs());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->is_known());
    EXPECT_TRUE(sc.extra_sealed().empty());
    EXPECT_EQ(Outcome::of(sc), before);
    EXPECT_EQ(sc.applied(), applied);
    EXPECT_EQ(sc.rebuilds(), rebuilds);
}

TEST_F(TwoWriters, EntryOfAnotherSpaceIsRefused) {
    auto other = Space::create(FILES, a.log(), a.key(), std::array{a.pub()}, 5000);
    ASSERT_TRUE(other);
    // Under a key this space holds as well.
    Keyring ring = sa.keyring();
    for (const auto& [id, key] : other->space.keyring()) ring.add(key);
    auto foreign = other->space.write_entry(a.log(), a.key(), ops_of(folder(ROOT, "f")), 5001);
    ASSERT_TRUE(foreign);
    const std::size_t keys = sa.keyring().size();
    auto got = sa.receive(foreign->sealed, a.pairs());
    // This device holds no key for that epoch: the failure of opening comes first.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::NoEpochKey);

    Space wide = *Space::open_genesis_with(*sa.sealed(sa.id()), std::move(ring), nullptr);
    const std::size_t wide_keys = wide.keyring().size();
    auto refused = wide.receive(foreign->sealed, a.pairs());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::WrongSpace);
    EXPECT_EQ(refused.error().message(), "entry of another space");
    EXPECT_EQ(wide.keyring().size(), wide_keys);
    EXPECT_EQ(sa.keyring().size(), keys);
}

}  // namespace
