// Entries opened ahead of receiving them, apart from the space: received, they give what
// receiving the sealed entries gives, also where the space's keys or the key pairs changed
// between the opening and the receiving.

#include <gtest/gtest.h>

#include "space/tests/folders.hpp"
#include "space/tests/space_people.hpp"

namespace space_ahead {
namespace {

using namespace velkaron_space::testing;

// Whether each entry was taken, or why not.
std::vector<std::optional<Error::Kind>> kinds(const std::vector<Result<Insertion>>& results) {
    std::vector<std::optional<Error::Kind>> out;
    for (const auto& r : results) out.push_back(r ? std::nullopt : std::optional(r.error().kind()));
    return out;
}

// A writes, rotates to a new epoch for both and writes in it; Bob's replica
// holds what came before the rotation.
struct OpenedAhead : ::testing::Test {
    Person a, b, c;
    Space sa = std::move(Space::create(FILES, a.log(), a.key(), std::array{a.pub()}, 1)->space);
    std::vector<IdentityRef> states;
    std::vector<SealedEntry> before;
    std::optional<Rotation> rotation;
    std::optional<Written> after;

    void SetUp() override {
        states = {a.state(), b.state(), c.state()};
        sa.set_identities(states);
        ASSERT_TRUE(sa.add_members(a.log(), a.key(), std::array{b.as(1)}, {}, 2));
        ASSERT_TRUE(sa.write_entry(a.log(), a.key(), ops_of(folder("old")), 3));
        before = sealed_of(sa);
        auto turned = sa.rotate_entry(a.log(), a.key(), std::array{a.pub(), b.pub()}, ops_of(folder("new")), 4);
        ASSERT_TRUE(turned) << turned.error();
        rotation = std::move(*turned);
        auto later = sa.write_entry(a.log(), a.key(), ops_of(folder("later")), 5);
        ASSERT_TRUE(later) << later.error();
        after = std::move(*later);
    }

    Space bobs() const { return replica_of(before, b, states); }
    Openings ahead(const Space& s, std::vector<SealedEntry> batch, const Person& with) const {
        return Space::open_ahead(s.id(), s.keyring(), std::move(batch), with.pairs());
    }
};

TEST_F(OpenedAhead, ABatchOpenedAheadIsTakenAsReceivingItIs) {
    const std::vector batch{after->sealed, rotation->sealed, after->sealed};
    Space plain = bobs();
    const auto want = kinds(plain.receive_all(batch, b.pairs()));
    ASSERT_EQ(want.front(), Error::Kind::NoEpochKey) << "its key comes later in the batch";
    Space s = bobs();
    Openings opened = ahead(s, batch, b);
    EXPECT_EQ(kinds(s.receive_all(std::span(opened.entries), b.pairs(), true)), want);
    EXPECT_EQ(Outcome::of(s), Outcome::of(plain));
    EXPECT_EQ(s.keyring().size(), plain.keyring().size());
    // What was not taken keeps its sealed form, to be held until its key comes.
    EXPECT_EQ(opened.entries.front().sealed.sealed_id(), after->sealed.sealed_id());
}

// Each case: which openings are received, and what the space takes in
// plainly between the opening and the receiving.
struct Case {
    const char* name;
    std::vector<std::size_t> received;
    bool rotation_meanwhile;
    bool opened_by_c;
};

TEST_F(OpenedAhead, WhereTheKeysChangedSinceTheEntryOpensAgain) {
    const std::vector<Case> cases{
        // The rotation that carried the key is never received here.
        {"a key the batch carried but the space never learned", {1}, false, false},
        // Opened before the rotation came, from another batch.
        {"a key learned after the opening", {1}, true, false},
        // Opened with key pairs that open none of its wraps.
        {"other key pairs", {0, 1}, false, true},
    };
    for (const Case& k : cases) {
        Space plain = bobs();
        Space s = bobs();
        const std::vector batch{rotation->sealed, after->sealed};
        Openings opened = ahead(s, k.rotation_meanwhile ? std::vector{after->sealed} : batch, k.opened_by_c ? c : b);
        if (k.rotation_meanwhile) {
            ASSERT_TRUE(plain.receive(rotation->sealed, b.pairs()));
            ASSERT_TRUE(s.receive(rotation->sealed, b.pairs()));
        }
        const bool same_pairs = opened.pairs == fingerprints(b.pairs());
        EXPECT_EQ(same_pairs, !k.opened_by_c);
        for (const std::size_t i : k.received) {
            Opening& o = opened.entries[k.rotation_meanwhile ? 0 : i];
            auto want = plain.receive(batch[i], b.pairs());
            auto got = s.receive(o, b.pairs(), same_pairs);
            ASSERT_EQ(got.has_value(), want.has_value()) << k.name << ", entry " << i;
            if (!want) EXPECT_EQ(got.error().kind(), want.error().kind()) << k.name;
        }
        EXPECT_EQ(Outcome::of(s), Outcome::of(plain)) << k.name;
    }
}

}  // namespace
}  // namespace space_ahead
