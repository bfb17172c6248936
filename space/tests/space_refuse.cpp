// Writes this device would itself refuse are not written, and only valid entries count as a
// person's reach history.

#include <gtest/gtest.h>

#include "space/relationship.hpp"
#include "space/tests/folders.hpp"
#include "space/tests/space_people.hpp"

namespace {

using namespace velkaron_space::testing;
using velkaron_encoding::value::List;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_identity::entry::Power;
using velkaron_space::entry::NodeId;
using velkaron_space::entry::SpaceEntryBuilder;
using velkaron_space::relationship::Reach;
using velkaron_space::state::ROOT;

// What a refused write must leave as it was.
struct Snapshot {
    std::size_t entries;
    std::size_t sealed;
    std::size_t keys;
    std::size_t valid;
    std::vector<Id32> heads;
    // The folded state is kept as its canonical encoding, so two snapshots compare it byte for
    // byte.
    std::vector<std::uint8_t> state;
    std::optional<CurrentEpoch> epoch;
    std::uint64_t applied;
    // Comparing `applied` and `rebuilds` means a refusal that moves either counter fails the test,
    // even when the heads and the state come out equal.
    std::uint64_t rebuilds;

    // Everything is copied out by value, so a later write to the space cannot change a snapshot
    // already taken. The initialiser is positional: its values must stay in the order the fields
    // are declared.
    static Snapshot of(const Space& s) {
        return Snapshot{s.graph().size(),   s.sealed_count(),
                        s.keyring().size(), s.validity().valid.size(),
                        s.heads(),          s.state().canonical().encode(),
                        s.epoch(),          s.applied(),
                        s.rebuilds()};
    }
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Distinct host bytes give distinct values that a test can tell apart: 1 fills the host with 1 and
// the token with 2. The cast is needed because host + 1 is an int, and it wraps 255 to 0.
Reach reach_with(std::uint8_t host) {
    Reach r;
    r.host.fill(host);
    r.token.fill(static_cast<std::uint8_t>(host + 1));
    return r;
}

// All hosts go into one set operation as one list, so {2, 3} makes a single operation holding two
// records. The node id is derived from the author, so the caller decides whose reach node is
// written.
SpaceOp reach_set(const Id32& author, std::initializer_list<std::uint8_t> hosts) {
    List items;
    for (std::uint8_t h : hosts) items.emplace_back(reach_with(h).to_record());
    return SpaceOp::set(velkaron_space::entry::reach_node_id(author),
                        velkaron_space::numbers::reach_field::HOSTS, Value(std::move(items)));
}

// Five people with different standing in one space: a creates it, reader joins with role 0 and
// member with role 1, stranger has a known identity but no role, and unknown has no identity state
// there. Each test gets a newly built fixture, so writes in one do not reach another. The
// initialiser of sa uses a, so a must be declared first.
struct Roles : ::testing::Test {
    Person a, reader, member, stranger, unknown;
    DeviceKeys second = DeviceKeys::generate();
    Space sa = std::move(Space::create(FILES, a.log(), a.key(), std::array{a.pub()}, 1)->space);
    NodeId owned{};

    // The second device is added and removed before member.state() is collected, so the space
    // learns of a key that was once in the member's log and no longer is. A failed assertion here
    // keeps the test body from running.
    void SetUp() override {
        // The member's second device, added and then removed.
        auto added = member.log().add_key(member.key(), second.request(member.id(), Power::Device),
                                          &member.created.identity_key);
        ASSERT_TRUE(added) << added.error();
        ASSERT_TRUE(member.log().remove_key(member.key(), second.signing.public_key()));

        // unknown is left out, which the "no identity state" case needs. stranger is included, so
        // its refusals come from the missing role and not from a missing identity.
        const std::vector<IdentityRef> states{a.state(), reader.state(), member.state(),
                                              stranger.state()};
        sa.set_identities(states);
        ASSERT_TRUE(
            sa.add_members(a.log(), a.key(), std::array{reader.as(0), member.as(1)}, {}, 2));
        Record mine;
        mine.insert(velkaron_space::numbers::node_field::OWNED, Value(std::uint64_t{1}));
        auto w = sa.write_entry(a.log(), a.key(), ops_of(folder("mine", mine)), 3);
        ASSERT_TRUE(w);
        // The folder is operation 0 of the entry, so its node id is derived from the entry id and
        // index 0. The assertion that follows confirms that the derived id names a real node.
        owned = velkaron_space::entry::derived_id(w->id, 0);
        ASSERT_TRUE(sa.state().node(owned));
    }
};

TEST_F(Roles, RefusedWritesLeaveNothingBehind) {
    // Log and key are separate so that a case can pair the member's log with the removed second
    // key. ops is a function, so its operations are built only when the case runs.
    struct Case {
        const char* what;
        const IdentityLog* log;
        const SigningKey* key;
        std::function<Ops()> ops;
        const char* text;
    };
    const Case cases[] = {
        {"reader creates", &reader.log(), &reader.key(), [] { return ops_of(folder("r")); },
         "the writer lacks the role for this"},
        {"stranger creates", &stranger.log(), &stranger.key(), [] { return ops_of(folder("s")); },
         "the writer lacks the role for this"},
        {"member adds", &member.log(), &member.key(),
         [&] { return ops_of(SpaceOp::add_member(stranger.id(), 1)); },
         "the writer lacks the role for this"},
        {"reader rotates", &reader.log(), &reader.key(), [] { return ops_of(SpaceOp::rotate({})); },
         "the writer lacks the role for this"},
        {"no identity state", &unknown.log(), &unknown.key(), [] { return ops_of(folder("u")); },
         "the writer's key is not in effect here"},
        {"removed key", &member.log(), &second.signing, [] { return ops_of(folder("k")); },
         "the writer's key is not in effect here"},
        {"owned by another", &member.log(), &member.key(),
         [&] { return ops_of(SpaceOp::set(owned, 3, Value("x"))); },
         "a node it changes belongs to someone else"},
        {"deletes another's", &member.log(), &member.key(),
         [&] { return ops_of(SpaceOp::delete_(owned)); },
         "a node it changes belongs to someone else"},
        {"unknown node", &member.log(), &member.key(),
         [] { return ops_of(SpaceOp::set(NodeId{9}, 3, Value("x"))); },
         "a node it names is not here"},
        {"second start", &a.log(), &a.key(), [] { return ops_of(SpaceOp::start(FILES)); },
         "this entry may not hold one of its operations"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, so a change is blamed on the case that made it.
        const Snapshot before = Snapshot::of(sa);
        auto w = sa.write_entry(*c.log, *c.key, c.ops(), 10);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().kind(), Error::Kind::NotAllowed);
        // The error kind is the same in all the cases; only the text shows which check refused the
        // write. Without it, a case stopped by an earlier check would still pass.
        EXPECT_EQ(w.error().text(), c.text);
        EXPECT_EQ(Snapshot::of(sa), before);
    }
    // Adding members and rotating go through the same check.
    const Snapshot before = Snapshot::of(sa);
    auto add = sa.add_members(member.log(), member.key(), std::array{stranger.as(1)}, {}, 11);
    ASSERT_FALSE(add);
    EXPECT_EQ(add.error().text(), "the writer lacks the role for this");
    // The key count and the epoch in the snapshot would show a new epoch key left behind by a
    // refused rotation.
    auto rot = sa.rotate_entry(reader.log(), reader.key(), std::array{reader.pub()}, {}, 12);
    ASSERT_FALSE(rot);
    EXPECT_EQ(rot.error().text(), "the writer lacks the role for this");
    EXPECT_EQ(Snapshot::of(sa), before);
}

TEST_F(Roles, AllowedWritesStillGoThrough) {
    // The same node and field that the member was refused in the table above; here the writer is
    // a, who created the node.
    auto own = sa.write_entry(a.log(), a.key(), ops_of(SpaceOp::set(owned, 3, Value("y"))), 20);
    ASSERT_TRUE(own) << own.error();
    auto m = sa.write_entry(member.log(), member.key(), ops_of(folder("m")), 21);
    ASSERT_TRUE(m) << m.error();
    EXPECT_TRUE(sa.validity().is_valid(m->id));
    EXPECT_TRUE(sa.state().is_accepted(m->id));
    // A reader may set its own reach node and leave.
    auto r = sa.write_entry(reader.log(), reader.key(), ops_of(reach_set(reader.id(), {1})), 22);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(sa.validity().is_valid(r->id));
    // Keeps by a removed key wait for confirmation, as before.
    auto keeps = sa.write_keeps(member.log(), second.signing,
                                ops_of(SpaceOp::keep(second.signing.public_key(), sa.heads())));
    // write_entry refuses this same key in the "removed key" case, while write_keeps takes it.
    ASSERT_TRUE(keeps) << keeps.error();
    EXPECT_FALSE(sa.validity().is_valid(keeps->id));
    // The one entry counted is the keep just written, the only one the second key signs in this
    // test.
    EXPECT_EQ(sa.unwitnessed_by(second.signing.public_key()), 1u);
}

TEST_F(Roles, ReachCountsOnlyFromValidEntries) {
    // A stranger's entry on its own reach node arrives: it is held but is not valid.
    const EpochKey key = *sa.keyring().get(sa.epoch()->epoch);
    // Built and signed by hand because write_entry would refuse the stranger. It cites the current
    // heads and uses the current epoch key, so that sa can open it and place it at once.
    SpaceEntryBuilder b(sa.id(), sa.heads(), stranger.id(),
                        author_head(stranger.log(), stranger.key().public_key()), key.id());
    b.op(reach_set(stranger.id(), {7}));
    auto forged = b.sign(stranger.key());
    ASSERT_TRUE(forged);
    auto sealed = SealedEntry::seal(*forged, key);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sa.receive(*sealed, a.pairs())->is_placed());
    EXPECT_FALSE(sa.validity().is_valid(forged->id()));
    // The entry is in the graph by now, so the empty result comes from its lack of validity and
    // not from its absence.
    EXPECT_TRUE(sa.reach_written_by(stranger.id()).empty());

    // The member's reach entries come from a device that knows the member; here the member's
    // state is not known yet, so they do not count until it is.
    const std::vector<IdentityRef> all{a.state(), reader.state(), member.state()};
    Space sm = replica_of(sealed_of(sa), member, all);
    auto first =
        sm.write_entry(member.log(), member.key(), ops_of(reach_set(member.id(), {1})), 30);
    auto again =
        sm.write_entry(member.log(), member.key(), ops_of(reach_set(member.id(), {2, 3})), 31);
    ASSERT_TRUE(first && again);
    // One host from the first entry and two from the second. The second write sets the same field
    // again, yet the first host is still returned: this is a history, not the current value.
    ASSERT_EQ(sm.reach_written_by(member.id()).size(), 3u);

    const std::vector<IdentityRef> without{a.state(), reader.state()};
    Space sx = replica_of(sealed_of(sm), a, without);
    // sx holds the member's entries but was given no state for the member, so the entries are
    // there without being valid.
    EXPECT_FALSE(sx.validity().is_valid(first->id));
    EXPECT_TRUE(sx.reach_written_by(member.id()).empty());
    // Giving the identity state is enough: entries already held become valid without being
    // received again.
    sx.set_identity(member.state());
    EXPECT_TRUE(sx.validity().is_valid(again->id));
    EXPECT_EQ(sx.reach_written_by(member.id()), sm.reach_written_by(member.id()));
    const std::vector<Reach> want{reach_with(1), reach_with(2), reach_with(3)};
    // The order matters in this comparison: the earlier entry's host comes first, then the later
    // entry's hosts in the order of their list.
    EXPECT_EQ(sx.reach_written_by(member.id()), want);
}

}  // namespace
