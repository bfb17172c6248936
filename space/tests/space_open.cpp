// Creating and opening spaces, handing over identity states, and the common write paths.

#include <gtest/gtest.h>

#include "identity/entry.hpp"
#include "space/tests/folders.hpp"
#include "space/tests/space_people.hpp"

namespace {

using namespace velkaron_space::testing;
using velkaron_encoding::value::Record;
using velkaron_space::entry::SpaceEntryBuilder;
using velkaron_space::entry::SpaceOpBody;
using velkaron_space::state::ROOT;

// Create writes two ops into the genesis: the start, then an add of the creator with role 3. The
// rest checks that the new space, asked through its own accessors, already agrees with that one
// entry.
TEST(SpaceCreate, GenesisHoldsStartAndCreatorAdd) {
    Person a;
    auto made = Space::create(FILES, a.log(), a.key(), {}, std::nullopt);
    ASSERT_TRUE(made) << made.error();
    const Space& s = made->space;
    const SpaceEntry* g = s.entry(s.id());
    // Fatal here, because the lines below dereference the entry.
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->ops().size(), 2u);
    EXPECT_TRUE(g->ops()[0].is<SpaceOpBody::Start>());
    const auto* add = g->ops()[1].get_if<SpaceOpBody::Add>();
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->identity, a.id());
    EXPECT_EQ(add->role, 3u);
    // No recipients still commits to the empty wrap list.
    EXPECT_EQ(g->wraps_hash(), velkaron_space::entry::wraps_hash({}));
    // The nullopt passed to create leaves the entry without a time, rather than with a zero one.
    EXPECT_FALSE(g->time());
    EXPECT_EQ(s.creator(), a.id());
    EXPECT_EQ(s.owner(), a.id());
    // The sealed form held under the space's id must be the one handed back as the genesis, since
    // other devices open the space from it.
    EXPECT_EQ(s.sealed(s.id())->sealed_id(), made->genesis.sealed_id());
    EXPECT_EQ(s.epoch()->entry, s.id());
    EXPECT_EQ(s.heads(), std::vector<Id32>{s.id()});
    EXPECT_EQ(s.present(), std::vector<Id32>{a.id()});
    // Nobody else could have added the creator, so the creator counts as added by itself.
    EXPECT_EQ(s.added_by(a.id()), a.id());
    EXPECT_TRUE(s.added_by_and_not_left(a.id(), a.id()));

    // With create_with the caller supplies what follows the start. An empty op list therefore
    // gives one op, not two: no add of the creator is slipped in.
    auto bare = Space::create_with(FILES, a.log(), a.key(), {}, {}, 5);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->space.entry(bare->space.id())->ops().size(), 1u);
    EXPECT_EQ(bare->space.entry(bare->space.id())->time(), 5u);
}

// Signs genesis entries by hand, so that shapes create would not write reach from_genesis: no
// start, an unknown protocol, an entry inside a space, and a start in second place.
TEST(SpaceCreate, OpeningChecksTheGenesis) {
    Person a;
    auto made = Space::create(FILES, a.log(), a.key(), std::array{a.pub()}, 1);
    ASSERT_TRUE(made);
    const Id32 head = author_head(a.log(), a.key().public_key());
    // Leaves space, parents and epoch at their defaults, which is what makes the entry a genesis.
    // The ops go in exactly as given, so a case can omit the start.
    auto genesis_with = [&](std::vector<SpaceOp> ops) {
        SpaceEntryBuilder b;
        b.author = a.id();
        b.cites = head;
        b.with_ops(std::move(ops));
        return *b.sign(a.key());
    };
    struct Case {
        const char* what;
        SpaceEntry entry;
        Error::Kind kind;
    };
    velkaron_identity::entry::Protocol newer;
    // Any id other than the zero one accepted at the end of this test would be a different base;
    // it must be reported as UnknownBase, apart from Malformed.
    newer.id.fill(7);
    const Case cases[] = {
        {"not a genesis", *made->space.entry(made->space.id()), Error::Kind::Malformed},
        {"no start", genesis_with({SpaceOp::add_member(a.id(), 3)}), Error::Kind::Malformed},
        {"newer protocol", genesis_with({SpaceOp::start_with(FILES, newer.to_record(), {})}),
         Error::Kind::UnknownBase},
    };
    // An entry of the space itself stands in for one that names a space.
    SpaceEntryBuilder inner(made->space.id(), std::vector<Id32>{made->space.id()}, a.id(), head,
                            made->space.epoch()->epoch);
    // The builder above was given a space id and a parent, so this validly signed entry belongs
    // inside a space and cannot begin one.
    inner.op(folder("x"));
    const SpaceEntry named = *inner.sign(a.key());
    auto refused = Space::from_genesis(named, Keyring{}, nullptr, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "malformed entry: not a genesis entry");
    for (const Case& c : cases) {
        if (std::string_view(c.what) == "not a genesis") continue;
        SCOPED_TRACE(c.what);
        auto s = Space::from_genesis(c.entry, Keyring{}, nullptr, nullptr);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind(), c.kind);
    }
    // A zero protocol base and a start that is not the first op are fine.
    auto zero = Space::from_genesis(
        genesis_with(
            {SpaceOp::add_member(a.id(), 3),
             SpaceOp::start_with(FILES, velkaron_identity::entry::Protocol{}.to_record(), {})}),
        Keyring{}, a.state(), nullptr);
    ASSERT_TRUE(zero) << zero.error();
    // The kind is read from the start op even though an add comes before it.
    EXPECT_EQ(zero->kind(), FILES);
    EXPECT_EQ(zero->owner(), a.id());
}

TEST(SpaceCreate, OpeningWithAKeyringKeepsAllOfIt) {
    Person a;
    auto made = Space::create(FILES, a.log(), a.key(), std::array{a.pub()}, 1);
    ASSERT_TRUE(made);
    Keyring ring = made->space.keyring();
    // A key that no entry uses. Opening must carry it along: one key from the genesis plus this
    // one makes the two expected below.
    ring.add(EpochKey::generate());
    auto opened = Space::open_genesis_with(made->genesis, ring, a.state());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->keyring().size(), 2u);
    // An empty keyring fails with its own error kind, so a caller can tell a missing key from a
    // malformed entry.
    auto missing = Space::open_genesis_with(made->genesis, Keyring{}, a.state());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Error::Kind::NoEpochKey);
    // Here the key comes from the genesis's wrap for this person's device, and the result must
    // match the creator's space in heads, valid entries, epoch and state.
    auto by_wrap = Space::open_genesis(made->genesis, a.pairs(), a.state());
    ASSERT_TRUE(by_wrap);
    EXPECT_EQ(Outcome::of(*by_wrap), Outcome::of(made->space));
    // Nothing was wrapped for this person, so their key pairs cannot yield the epoch key.
    Person stranger;
    EXPECT_FALSE(Space::open_genesis(made->genesis, stranger.pairs(), nullptr));
}

// Entries may arrive before their authors' identity states. They are taken in but stay invalid
// until the states are handed over, and handing over several at once costs one rebuild, not one
// each.
TEST(SpaceCreate, IdentityStatesRestartOnce) {
    Person a, b, c;
    Ops genesis_ops = ops_of(SpaceOp::add_member(a.id(), 3), SpaceOp::add_member(b.id(), 1),
                             SpaceOp::add_member(c.id(), 1));
    auto made = Space::create_with(FILES, a.log(), a.key(), std::array{a.pub(), b.pub(), c.pub()},
                                   std::move(genesis_ops), 1);
    ASSERT_TRUE(made);
    Space& sa = made->space;
    // Each replica writes straight after the genesis without seeing the other's entry, so the two
    // writes are concurrent and end up as two heads.
    Space sb = replica_of(sealed_of(sa), b, std::vector<IdentityRef>{a.state(), b.state()});
    Space sc = replica_of(sealed_of(sa), c, std::vector<IdentityRef>{a.state(), c.state()});
    auto wb = sb.write_entry(b.log(), b.key(), ops_of(folder("b")), 2);
    auto wc = sc.write_entry(c.log(), c.key(), ops_of(folder("c")), 3);
    ASSERT_TRUE(wb && wc);
    ASSERT_TRUE(sa.receive(wb->sealed, a.pairs()));
    ASSERT_TRUE(sa.receive(wc->sealed, a.pairs()));
    EXPECT_FALSE(sa.validity().is_valid(wb->id));
    const std::uint64_t rebuilds = sa.rebuilds();
    sa.set_identities(b.state(), c.state());
    EXPECT_EQ(sa.rebuilds(), rebuilds + 1);
    EXPECT_TRUE(sa.validity().is_valid(wb->id) && sa.validity().is_valid(wc->id));
    EXPECT_EQ(sa.heads().size(), 2u);
    // Replacing the initial state changes what every entry is folded onto, so it counts as one
    // more rebuild: two since the count was taken.
    sa.set_initial_state(State(FILES));
    EXPECT_EQ(sa.rebuilds(), rebuilds + 2);
}

TEST(SpaceWrite, ParentsEpochsAndTime) {
    Person a, b;
    auto made = Space::create(FILES, a.log(), a.key(), std::array{a.pub()}, 1);
    ASSERT_TRUE(made);
    Space& sa = made->space;
    sa.set_identity(b.state());
    // The new member's identity state was set just before, so the space already knows whom it is
    // adding.
    ASSERT_TRUE(sa.add_members(a.log(), a.key(), std::array{b.as(1)}, {}, 2));
    auto first = sa.write_entry(a.log(), a.key(), ops_of(folder("1")), 3);
    ASSERT_TRUE(first);
    EXPECT_EQ(sa.entry(first->id)->time(), 3u);
    // A plain write carries no wrap list of its own.
    EXPECT_FALSE(first->sealed.wraps());
    // An empty op list is an entry too.
    auto empty = sa.write_entry(a.log(), a.key(), {}, 4);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(sa.entry(empty->id)->ops().empty());

    // Beside the last entry: on the one before it.
    auto beside =
        sa.write_concurrent(a.log(), a.key(), std::vector<Id32>{empty->id}, ops_of(folder("2")), 5);
    ASSERT_TRUE(beside) << beside.error();
    // With the empty entry excluded, the latest one left is the first folder's. The new entry
    // becomes its second child, which gives two heads.
    EXPECT_EQ(sa.entry(beside->id)->parents(), std::vector<Id32>{first->id});
    EXPECT_EQ(sa.heads().size(), 2u);
    EXPECT_EQ(sa.latest_excluding({}), sa.heads());
    // An id the space does not hold excludes nothing.
    EXPECT_EQ(sa.latest_excluding(std::vector<Id32>{Id32{1}}), sa.heads());
    // Every entry descends from the genesis, so excluding it leaves nothing to write on.
    auto too_far = sa.write_concurrent(a.log(), a.key(), std::vector<Id32>{sa.id()}, {}, 6);
    ASSERT_FALSE(too_far);
    EXPECT_EQ(too_far.error().text(), "no parents outside the excluded entries");

    auto keeps =
        sa.write_keeps(a.log(), a.key(), ops_of(SpaceOp::keep(a.key().public_key(), sa.heads())));
    ASSERT_TRUE(keeps) << keeps.error();
    EXPECT_FALSE(sa.entry(keeps->id)->time());
    // A single op of another kind is enough to refuse the whole write.
    auto not_keeps = sa.write_keeps(a.log(), a.key(), ops_of(folder("k")));
    ASSERT_FALSE(not_keeps);
    EXPECT_EQ(not_keeps.error().text(), "only keeps");

    auto cp = sa.write_checkpoint(a.log(), a.key(), 7);
    ASSERT_TRUE(cp) << cp.error();
    const auto* op = sa.entry(cp->id)->ops().front().get_if<SpaceOpBody::Checkpoint>();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->root, cp->state.root_hash());
    // The root describes the state at the frontier, so the entry's parents must be exactly that
    // frontier; otherwise a reader would compare the root with a different set of entries.
    EXPECT_EQ(sa.entry(cp->id)->parents(), op->frontier);
    EXPECT_TRUE(sa.applies(cp->id));

    // Parents this device does not hold are refused, not left waiting.
    const std::size_t held = sa.graph().size();
    auto unknown =
        sa.write_on(a.log(), a.key(), std::vector<Id32>{Id32{5}}, ops_of(folder("u")), 8);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "the parents are not all here");
    EXPECT_EQ(sa.graph().size(), held);
}

// A write refused for its size must leave no trace in the graph or among the sealed forms.
TEST(SpaceWrite, TooLargeLeavesNothing) {
    Person a;
    auto made = Space::create(FILES, a.log(), a.key(), std::array{a.pub()}, 1);
    ASSERT_TRUE(made);
    Space& sa = made->space;
    Ops big;
    // Forty names of 8000 bytes put 320,000 bytes of names into a single entry.
    for (int i = 0; i < 40; ++i)
        big.push_back(SpaceOp::create(NodeKind::uint(1), ROOT, std::string(8000, 'x'), {}));
    const std::size_t held = sa.graph().size(), sealed = sa.sealed_count();
    auto w = sa.write_entry(a.log(), a.key(), std::move(big), 2);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), Error::Kind::TooLarge);
    EXPECT_EQ(sa.graph().size(), held);
    EXPECT_EQ(sa.sealed_count(), sealed);
}

}  // namespace
