// Epoch rotation: who can read a new epoch, the keys a rotation carries, and the questions asked
// of the current epoch.

#include <gtest/gtest.h>

#include <set>

#include "space/tests/folders.hpp"
#include "space/tests/space_people.hpp"

namespace {

using namespace velkaron_space::testing;
using velkaron_space::entry::EpochId;
using velkaron_space::entry::SpaceOpBody;
using velkaron_space::state::ROOT;

// Reads the rotate operation from the end of the entry's operations, so it relies on that
// operation being last. A missing entry or another last operation records a failure and returns an
// empty set, because a fatal assertion cannot be used in a function that returns a value.
std::set<EpochId> carried_by(const Space& s, const Id32& entry) {
    std::set<EpochId> out;
    const SpaceEntry* e = s.entry(entry);
    EXPECT_NE(e, nullptr);
    if (!e) return out;
    const auto* rotate = e->ops().back().get_if<SpaceOpBody::Rotate>();
    EXPECT_NE(rotate, nullptr);
    if (!rotate) return out;
    for (const auto& k : rotate->keys) out.insert(k.id);
    return out;
}

// A space created by a, with b and c added in role 1 and one folder written, all still in the
// genesis epoch.
struct ThreeMembers : ::testing::Test {
    Person a, b, c;
    Space sa = std::move(Space::create(FILES, a.log(), a.key(), std::array{a.pub()}, 1)->space);
    std::vector<IdentityRef> states;
    EpochId genesis_epoch{};

    void SetUp() override {
        states = {a.state(), b.state(), c.state()};
        sa.set_identities(states);
        // Noted before any rotation, so tests can later ask whether this key is carried or still
        // current.
        genesis_epoch = sa.epoch()->epoch;
        ASSERT_EQ(sa.added_since_epoch(), std::vector<Id32>{a.id()});
        ASSERT_TRUE(
            sa.add_members(a.log(), a.key(), std::array{b.as(1), c.as(1)}, {}, 2).has_value());
        ASSERT_TRUE(sa.write_entry(a.log(), a.key(), ops_of(folder("old")), 3));
    }
};

TEST_F(ThreeMembers, LeaverCannotReadTheNextEpochButOthersReadAll) {
    // In the genesis epoch every current member counts as added since it began.
    std::vector<Id32> members{a.id(), b.id(), c.id()};
    // The vectors are compared element by element, so the expected ids are put in ascending order
    // to match what added_since_epoch returns.
    std::ranges::sort(members);
    EXPECT_EQ(sa.added_since_epoch(), members);
    EXPECT_FALSE(sa.left_since_epoch());

    // The replica is made before the leave, so b writes the leave in its own space and sa learns
    // of it by receiving the sealed entry.
    Space sb = replica_of(sealed_of(sa), b, states);
    auto leave = sb.write_entry(b.log(), b.key(), ops_of(SpaceOp::leave()), 4);
    ASSERT_TRUE(leave) << leave.error();
    ASSERT_TRUE(sa.receive(leave->sealed, a.pairs()));
    EXPECT_TRUE(sa.has_left(b.id()));
    EXPECT_EQ(sa.role_of(b.id()), 1u);  // a leaver keeps its role
    EXPECT_TRUE(sa.left_since_epoch());

    // The new key is wrapped only for the devices listed here. Leaving out b is what shuts the
    // leaver out, as its role is still 1.
    auto rotation =
        sa.rotate_entry(a.log(), a.key(), std::array{a.pub(), c.pub()}, ops_of(folder("new")), 5);
    ASSERT_TRUE(rotation) << rotation.error();
    EXPECT_EQ(sa.epoch()->entry, rotation->id);
    EXPECT_EQ(sa.epoch()->epoch, rotation->key.id());
    EXPECT_EQ(carried_by(sa, rotation->id), std::set<EpochId>{genesis_epoch});
    EXPECT_EQ(sa.entry(rotation->id)->ops().size(), 2u);  // the rotate op last
    EXPECT_FALSE(sa.left_since_epoch());
    EXPECT_TRUE(sa.added_since_epoch().empty());
    EXPECT_TRUE(sa.epoch_wrapped_for(c.device.hybrid));
    EXPECT_FALSE(sa.epoch_wrapped_for(b.device.hybrid));
    auto after = sa.write_entry(a.log(), a.key(), ops_of(folder("later")), 6);
    ASSERT_TRUE(after);

    // The leaver opens neither the rotation nor what follows it.
    for (const SealedEntry* s : {&rotation->sealed, &after->sealed}) {
        auto got = sb.receive(*s, b.pairs());
        ASSERT_FALSE(got);
        // The kind matters: b fails for want of the key, not because the entry is damaged or its
        // parents are missing.
        EXPECT_EQ(got.error().kind(), Error::Kind::NoEpochKey);
    }
    // Even with the whole history at hand, b's device keys yield one epoch key, that of the
    // genesis epoch.
    EXPECT_EQ(Space::keys_in(sealed_of(sa), b.pairs()).size(), 1u);

    // A remaining member learns both epochs from the wraps and the carried key, and reads the
    // whole history on a fresh device.
    const auto all = sealed_of(sa);
    Keyring ring = Space::keys_in(all, c.pairs());
    EXPECT_EQ(ring.size(), 2u);
    EXPECT_TRUE(ring.contains(genesis_epoch));
    Space sc = replica_of(all, c, states);
    EXPECT_EQ(sc.graph().size(), sa.graph().size());
    EXPECT_EQ(Outcome::of(sc), Outcome::of(sa));
}

TEST_F(ThreeMembers, NextRotationCarriesBothConcurrentOnes) {
    Space sc = replica_of(sealed_of(sa), c, states);
    // Neither space has seen the other's rotation yet, so both build on the same heads and become
    // concurrent. After the exchange each space has taken the two in the opposite order, and their
    // outcomes must still agree.
    auto ra = sa.rotate_entry(a.log(), a.key(), std::array{a.pub(), c.pub()}, {}, 10);
    auto rc = sc.rotate_entry(c.log(), c.key(), std::array{a.pub(), c.pub()}, {}, 11);
    ASSERT_TRUE(ra && rc);
    ASSERT_TRUE(sa.receive(rc->sealed, a.pairs()));
    ASSERT_TRUE(sc.receive(ra->sealed, c.pairs()));
    EXPECT_EQ(sa.heads().size(), 2u);
    EXPECT_EQ(Outcome::of(sa), Outcome::of(sc));

    auto next = sa.rotate_entry(a.log(), a.key(), std::array{a.pub()}, ops_of(folder("n")), 12);
    ASSERT_TRUE(next) << next.error();
    // The genesis key is not in the set: only the keys of the two concurrent rotations are carried
    // directly.
    EXPECT_EQ(carried_by(sa, next->id), (std::set<EpochId>{ra->key.id(), rc->key.id()}));
    // The new rotation cites both heads, so the branches join and one head remains.
    EXPECT_EQ(sa.heads(), std::vector<Id32>{next->id});
}

TEST_F(ThreeMembers, WritingWithoutTheCurrentKeyFails) {
    Space sc = replica_of(sealed_of(sa), c, states);
    auto r = sa.rotate_entry(a.log(), a.key(), std::array{a.pub()}, {}, 20);
    ASSERT_TRUE(r);
    // c takes the rotation in without being given its key.
    (void)sc.insert_entry(*sa.entry(r->id));
    // sc now knows which epoch is current but does not hold its key, the state both writes below
    // must fail in.
    ASSERT_EQ(sc.epoch()->entry, r->id);
    ASSERT_FALSE(sc.keyring().contains(r->key.id()));
    // Counted after the rotation went in, so the last check shows that neither failed write added
    // an entry.
    const std::size_t held = sc.graph().size();

    // An empty member list with ordinary operations needs the current key just as write_entry
    // does.
    auto added = sc.add_members(c.log(), c.key(), {}, ops_of(folder("x")), 21);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), Error::Kind::NoEpochKey);
    auto written = sc.write_entry(c.log(), c.key(), ops_of(folder("y")), 22);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), Error::Kind::NoEpochKey);
    EXPECT_EQ(sc.graph().size(), held);
}

TEST_F(ThreeMembers, AddWithoutMembersIsAnOrdinaryEntry) {
    auto w = sa.add_members(a.log(), a.key(), {}, ops_of(folder("plain")), 30);
    ASSERT_TRUE(w) << w.error();
    // The wraps must be present but empty, so presence is asserted before they are dereferenced.
    ASSERT_TRUE(w->wraps());
    EXPECT_TRUE(w->wraps()->empty());
    EXPECT_EQ(w->epoch(), genesis_epoch);
    EXPECT_EQ(sa.epoch()->epoch, genesis_epoch);
}

}  // namespace
