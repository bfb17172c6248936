// Succession on real spaces: the verdict on claimed successors, membership changes, the state
// carried at the cut recomputed from pinned identity logs, and the work done after the cut
// written again into the successor.

#include "space/succession.hpp"

#include <gtest/gtest.h>

#include "space/tests/folders.hpp"
#include "space/tests/space_people.hpp"

namespace {

using namespace velkaron_space::testing;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::NodeId;
using velkaron_space::entry::SpaceOpBody;
using velkaron_space::state::ROOT;
namespace succession = velkaron_space::succession;
using succession::Verdict;
using Kind = Verdict::Kind;

// A owns the predecessor, B is a member, C is not.
struct Handing : ::testing::Test {
    Person a, b, c;
    // Members are initialized in declaration order and make_space reads a, so p has to stay below
    // the people.
    Space p = make_space();
    std::vector<IdentityRef> states;
    // The id of the entry that made the folder, not of the folder itself; the folder's node is
    // made_by(top, 0), after the entry and the index of its op.
    Id32 top{};

    // Uses EXPECT because the fatal ASSERT macros return without a value and so do not compile in
    // a function that returns one.
    Space make_space() {
        auto made = Space::create(FILES, a.log(), a.key(), std::array{a.pub()}, 1000);
        EXPECT_TRUE(made) << made.error();
        return std::move(made->space);
    }

    // Leaves p with three entries: the genesis, the entry that adds B with role 1, and the folder.
    // B writes nothing here, which is why B later shows up as a member but not as an author.
    void SetUp() override {
        states = {a.state(), b.state(), c.state()};
        p.set_identities(states);
        ASSERT_TRUE(p.add_members(a.log(), a.key(), std::array{b.as(1)}, {}, 1001));
        auto w = p.write_entry(a.log(), a.key(), ops_of(folder(ROOT, "top")), 1002);
        ASSERT_TRUE(w) << w.error();
        top = w->id;
    }

    // Builds the succession data for a given cut. Each author at the cut is pinned to the heads
    // their log has at the time of the call, so call it before changing a log that the test wants
    // pinned in its older form.
    Succession succession_at(std::vector<Id32> cut) {
        Succession s;
        s.predecessor = p.id();
        s.cut = std::move(cut);
        for (const Id32& identity : succession::authors_at(p, s.cut)) {
            // An author who is neither A nor B is taken to be C, so a test that brings in a fourth
            // person must extend this choice.
            const Person& who = identity == a.id() ? a : identity == b.id() ? b : c;
            s.judged_with.emplace_back(identity, who.log().heads());
        }
        return s;
    }

    // The carried state is the tree the successor starts from, while adds are the ops that give
    // its members their roles. Nothing is added by default: a test that wants the creator as owner
    // has to pass that add itself.
    Space successor(Person& creator, const Succession& s, Ops adds, State carried) {
        auto made = Space::create_successor(FILES, s, EpochKey::generate(), std::move(carried),
                                            creator.log(), creator.key(), std::array{creator.pub()},
                                            std::move(adds), 2000);
        EXPECT_TRUE(made) << made.error();
        return std::move(made->space);
    }

    // Starts the successor from an empty tree, for tests where only members and naming matter or
    // where the nodes of p must be absent.
    Space successor(Person& creator, const Succession& s, Ops adds) {
        return successor(creator, s, std::move(adds), State(FILES));
    }

    // Writes one entry of the owner with a succeed op for each successor. The judge counts no
    // entry that has the owner's counted succeed in its past, so a test does its other writing to
    // p before this call.
    void name(std::span<const Space* const> successors) {
        Ops ops;
        for (const Space* s : successors) ops.push_back(SpaceOp::succeed(s->id()));
        auto w = p.write_entry(a.log(), a.key(), std::move(ops), 3000);
        ASSERT_TRUE(w) << w.error();
    }
};

// Each successor differs from the proper one in one respect, so that a wrong verdict points at the
// rule that failed. All of them are made first and then named by a single entry.
TEST_F(Handing, VerdictTable) {
    // Taken before the naming entry is written, so the cut lies behind it and stays a valid cut
    // once p has moved on.
    const Succession at_heads = succession_at(p.heads());
    Succession elsewhere = at_heads;
    elsewhere.predecessor = Id32{0x0e};
    Succession unheld_cut = at_heads;
    // No entry of p has this id, so the cut cannot lie behind the end of p.
    unheld_cut.cut = {Id32{0xc7}};
    Succession empty_cut = at_heads;
    empty_cut.cut.clear();

    const auto owner3 = SpaceOp::add_member(a.id(), 3);
    const auto member_b = SpaceOp::add_member(b.id(), 1);
    Space proper = successor(a, at_heads, ops_of(owner3, member_b));
    // A gets role 1 and then role 3. The higher one must count, so the space still has A as its
    // owner and B gets the same verdict as for the proper one.
    Space owner_twice =
        successor(a, at_heads, ops_of(SpaceOp::add_member(a.id(), 1), owner3, member_b));
    Space owner_admin = successor(a, at_heads, ops_of(SpaceOp::add_member(a.id(), 2), member_b));
    // B creates it and also gives A role 3, which shows that an owner role for A is not enough
    // when another person made the space.
    Space by_b = successor(b, at_heads, ops_of(owner3, SpaceOp::add_member(b.id(), 3)));
    Space other_pred = successor(a, elsewhere, ops_of(owner3));
    Space bad_cut = successor(a, unheld_cut, ops_of(owner3));
    Space no_cut = successor(a, empty_cut, ops_of(owner3));
    // Equal to the proper one in its data but left out of the list below, so the lack of a naming
    // entry is the sole reason to refuse it.
    Space unnamed = successor(a, at_heads, ops_of(owner3, member_b));
    Space plain = std::move(Space::create(FILES, a.log(), a.key(), std::array{a.pub()}, 5)->space);
    const std::array<const Space*, 8> named{&proper,     &owner_twice, &owner_admin, &by_b,
                                            &other_pred, &bad_cut,     &no_cut,      &plain};
    name(named);
    // One entry may name many successors; all eight must be found, not just the first op's.
    ASSERT_EQ(p.successors_named().size(), named.size());

    struct Case {
        const char* name;
        const Space* s;
        const Person* asking;
        bool frozen;
        Verdict want;
    };
    // Some rows also fix which reason wins. B is no member of other_pred or bad_cut, yet the
    // answer is the refusal and not NotMember. by_b with a frozen owner stays HandedOn, so that is
    // decided before OwnerFrozen. An empty cut is no ground to refuse: C simply gets NotMember.
    const std::vector<Case> cases = {
        {"member", &proper, &b, false, Verdict::of(Kind::Member)},
        {"owner asks", &proper, &a, false, Verdict::of(Kind::Member)},
        {"not a member", &proper, &c, false, Verdict::of(Kind::NotMember)},
        {"owner added twice", &owner_twice, &b, false, Verdict::of(Kind::Member)},
        {"owner given role 2", &owner_admin, &b, false, Verdict::of(Kind::HandedOn)},
        {"made by another", &by_b, &b, false, Verdict::of(Kind::HandedOn)},
        {"handed on, owner frozen", &by_b, &b, true, Verdict::of(Kind::HandedOn)},
        {"owner frozen", &proper, &b, true, Verdict::of(Kind::OwnerFrozen)},
        {"no succession data", &plain, &b, false,
         Verdict::refused("it does not say it succeeds the space")},
        {"another predecessor", &other_pred, &b, false,
         Verdict::refused("it succeeds another space")},
        {"not named", &unnamed, &b, false, Verdict::refused("nothing valid names it")},
        {"cut not held", &bad_cut, &b, false,
         Verdict::refused("its cut is not behind the end of the space")},
        {"empty cut", &no_cut, &c, false, Verdict::of(Kind::NotMember)},
    };
    for (const Case& k : cases)
        EXPECT_EQ(succession::verdict(p, *k.s, k.asking->id(), k.frozen), k.want) << k.name;

    // A predecessor without an owner.
    Space ownerless =
        std::move(Space::create_with(FILES, a.log(), a.key(), std::array{a.pub()}, {}, 6)->space);
    ownerless.set_identities(states);
    // The successor also names p and not this space as its predecessor, so the missing owner must
    // be noticed before the predecessor is compared.
    EXPECT_EQ(succession::verdict(ownerless, proper, b.id(), false), Verdict::of(Kind::NoOwner));

    // Several adds of one identity fold into the highest role: A with 1, A with 3 and B with 1
    // give A 3 and B 1. Ids differ from run to run, so the expected list is sorted to match the
    // order of the result.
    succession::Members want{{a.id(), 3}, {b.id(), 1}};
    std::ranges::sort(want);
    EXPECT_EQ(succession::genesis_members(owner_twice), want);
}

// Two successors of the same cut, one without B and one with B raised from role 1 to 2, give the
// two kinds of membership change to compare.
TEST_F(Handing, QueriesAndChanges) {
    const Succession s = succession_at(p.heads());
    Space next = successor(a, s, ops_of(SpaceOp::add_member(a.id(), 3)));
    Space again =
        successor(a, s, ops_of(SpaceOp::add_member(a.id(), 3), SpaceOp::add_member(b.id(), 2)));
    const std::array<const Space*, 2> both{&next, &again};
    name(both);
    // The naming entry was written last on a graph with a single head, so it is now the only head.
    const Id32 naming = p.heads().front();
    EXPECT_EQ(p.succeeds_naming(next.id()), std::vector<Id32>{naming});
    EXPECT_TRUE(p.succeeds_naming(Id32{0x31}).empty());
    std::vector<Id32> ids{next.id(), again.id()};
    std::ranges::sort(ids);
    EXPECT_EQ(p.successors_named(), ids);

    // B has written nothing but is named by the add in p, so B belongs here and is absent from
    // authors_at below.
    std::vector<Id32> people{a.id(), b.id()};
    std::ranges::sort(people);
    EXPECT_EQ(p.named_identities(), people);
    EXPECT_EQ(succession::authors_at(p, p.heads()), std::vector<Id32>{a.id()});
    // The successor names the identities it was judged with.
    EXPECT_EQ(next.named_identities(), std::vector<Id32>{a.id()});

    // A has role 3 on both sides and must appear in neither list; a dropped member is reported
    // only as dropped, not as a role change as well.
    const auto dropped = succession::changes(p, next);
    EXPECT_EQ(dropped.dropped, std::vector<Id32>{b.id()});
    EXPECT_TRUE(dropped.roles.empty());
    const auto changed = succession::changes(p, again);
    EXPECT_TRUE(changed.dropped.empty());
    EXPECT_EQ(changed.roles, (std::vector<succession::RoleChange>{{b.id(), 1, 2}}));
}

// Follows one handover from end to end: take the cut, recompute its state with pinned logs, start
// the successor from it, then find the work written beside the cut and write it again there.
TEST_F(Handing, CarriedStateAndWorkAfterTheCut) {
    // B writes under the folder on the same heads, after the cut was taken.
    Space pb = replica_of(sealed_of(p), b, states);
    const std::vector<Id32> cut = p.heads();
    const Succession s = succession_at(cut);

    // A's log moves on after the cut; the state at the cut is judged with the pinned logs.
    ASSERT_TRUE(
        a.log().set_encryption_key(a.key(), HybridKeyPair::generate(), &a.created.identity_key));
    p.set_identity(a.state());
    pb.set_identity(a.state());
    const IdentityLog* logs_of_b = &b.log();
    // A's own log is given directly and the lookup serves other identities, answering null for
    // those whose log is not held.
    const succession::Logs logs{&a.log(), [&](const Id32& id) -> const IdentityLog* {
                                    return id == b.id() ? logs_of_b : nullptr;
                                }};
    auto pinned = succession::pinned_states(s.judged_with, logs);
    ASSERT_TRUE(pinned);
    ASSERT_EQ(pinned->size(), 1u);
    // Cuts the log back to the pinned heads. The second check below shows that the live log has
    // really moved on, as otherwise the comparison would prove nothing.
    const IdentityLog pinned_a = succession::pinned_log(a.log(), s.judged_with[0].second);
    EXPECT_EQ(pinned_a.heads(), s.judged_with[0].second);
    EXPECT_NE(a.log().heads(), s.judged_with[0].second);

    auto at_cut = p.state_at(cut, *pinned, {});
    ASSERT_TRUE(at_cut) << at_cut.error();
    // Nothing has been written to p since the cut, so the state recomputed there must equal the
    // current one.
    EXPECT_EQ(at_cut->root_hash(), p.state().root_hash());
    // The successor carries the state as read back from its stored form.
    auto carried = State::from_canonical(FILES, at_cut->canonical());
    ASSERT_TRUE(carried);
    Space next = successor(
        a, s, ops_of(SpaceOp::add_member(a.id(), 3), SpaceOp::add_member(b.id(), 1)), *carried);
    // The genesis of the successor brings only members, which leave the tree as it was carried.
    EXPECT_EQ(next.state().root_hash(), at_cut->root_hash());

    auto late = pb.write_entry(
        b.log(), b.key(),
        ops_of(folder(made_by(top, 0), "late"), SpaceOp::set(made_by(top, 0), 7, Value("x"))),
        2500);
    ASSERT_TRUE(late) << late.error();
    deliver(p, pb, a.pairs());
    const std::array<const Space*, 1> only{&next};
    name(only);

    // Entries whose work is not carried and still counts are sent again, each once.
    const auto in_carried = succession::carried_entries(*next.initial_state());
    EXPECT_TRUE(in_carried.contains(top));
    // Three filters apply: the entry is valid, its work is not in the carried state, and it has
    // work at all. The last one drops the genesis, the add of B and the naming entry, so only B's
    // late entry is left.
    std::vector<Id32> to_send;
    for (const Id32& id : p.graph().sequence()) {
        const SpaceEntry* e = p.graph().get(id);
        if (p.validity().is_valid(id) && !in_carried.contains(id) && succession::has_work(*e))
            to_send.push_back(id);
    }
    ASSERT_EQ(to_send, std::vector<Id32>{late->id});
    auto ops = succession::send_again(p, late->id, next);
    ASSERT_TRUE(ops);
    ASSERT_EQ(ops->size(), 2u);
    // The folder exists in the successor, so both ops name it.
    const auto* recreated = (*ops)[0].get_if<SpaceOpBody::Create>();
    ASSERT_NE(recreated, nullptr);
    EXPECT_EQ(recreated->parent, made_by(top, 0));
    // B's device writes them; the space here stands for B's copy of the successor.
    next.set_identities(std::vector<IdentityRef>{a.state(), b.state()});
    Space& nb = next;
    auto sent = nb.write_entry(b.log(), b.key(), std::move(*ops), 2700);
    ASSERT_TRUE(sent) << sent.error();
    // A node's id comes from the entry that creates it, so the folder sent again gets a new id
    // under sent and does not keep the one it had under late.
    const NodeId late_folder = made_by(sent->id, 0);
    ASSERT_NE(nb.state().node(late_folder), nullptr);
    EXPECT_EQ(nb.state().node(late_folder)->parent, made_by(top, 0));
    EXPECT_EQ(nb.state().children(made_by(top, 0)).size(), 1u);
}

// Covers what happens to each kind of reference when its target is missing: a parent falls back to
// the root, a reference within the entry stays, and ops on missing nodes are dropped.
TEST_F(Handing, SendAgainRewritesNodeReferences) {
    // The successor holds nothing of the predecessor's tree.
    const Succession s = succession_at(p.heads());
    Space empty = successor(a, s, ops_of(SpaceOp::add_member(a.id(), 3)));
    const NodeId inner_parent = made_by(top, 0);
    auto w = p.write_entry(a.log(), a.key(), ops_of(folder(ROOT, "mid")), 1003);
    ASSERT_TRUE(w);
    const NodeId mid = made_by(w->id, 0);
    // The second op names its parent by index: 0 stands for the node that op 0 of the same entry
    // creates, whatever id that node gets.
    auto deep = p.write_entry(
        a.log(), a.key(),
        ops_of(folder(mid, "one"), SpaceOp::create_under(NodeKind::uint(1), 0, "two", {}),
               SpaceOp::set(velkaron_space::entry::reach_node_id(a.id()), 1, Value("r")),
               SpaceOp::checkpoint(std::vector<Id32>{w->id}, Id32{})),
        1004);
    ASSERT_TRUE(deep) << deep.error();
    auto ops = succession::send_again(p, deep->id, empty);
    ASSERT_TRUE(ops);
    // The reach set and the checkpoint are not sent again.
    ASSERT_EQ(ops->size(), 2u);
    // Field 2 holds the parent. The folder mid is unknown to the successor, so the first create
    // moves to the root, while the second keeps index 0, which still points at the first.
    EXPECT_EQ(*(*ops)[0].record().get(2), Value(ROOT));
    EXPECT_EQ(*(*ops)[1].record().get(2), Value(0u));

    // Only ops on nodes the successor lacks: nothing to send.
    auto edits = p.write_entry(
        a.log(), a.key(),
        ops_of(SpaceOp::set(inner_parent, 3, Value(1u)), SpaceOp::mv(mid, ROOT, "moved"),
               SpaceOp::delete_(mid), SpaceOp::restore(mid)),
        1005);
    ASSERT_TRUE(edits) << edits.error();
    // Without an op left the result is empty rather than an empty list, and an id that p does not
    // hold gives the same.
    EXPECT_FALSE(succession::send_again(p, edits->id, empty));
    EXPECT_FALSE(succession::send_again(p, Id32{0x12}, empty));
}

TEST_F(Handing, HasWorkAndPinnedEdges) {
    // Finds the entry that adds B by exclusion, as p holds only that one, the genesis and the
    // folder at this point.
    const SpaceEntry* add = nullptr;
    for (const Id32& id : p.graph().sequence())
        if (id != p.id() && id != top) add = p.graph().get(id);
    ASSERT_NE(add, nullptr);
    EXPECT_FALSE(succession::has_work(*add));
    EXPECT_TRUE(succession::has_work(*p.graph().get(top)));
    // Folded without a carried start and with no reach records: nothing is carried.
    EXPECT_TRUE(succession::carried_entries(p.state()).empty());
    auto reach = p.write_entry(
        a.log(), a.key(),
        ops_of(SpaceOp::set(velkaron_space::entry::reach_node_id(a.id()), 1, Value("r"))), 1100);
    ASSERT_TRUE(reach) << reach.error();
    EXPECT_FALSE(succession::has_work(*p.graph().get(reach->id)));

    // No lookup function is set, so only A's log can be found.
    const succession::Logs logs{&a.log(), {}};
    auto none = succession::pinned_states({}, logs);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // The log is held but has no such head, so pinning must fail rather than fall back to the
    // current heads.
    const std::vector<std::pair<Id32, std::vector<Id32>>> unknown_head{{a.id(), {Id32{0x70}}}};
    EXPECT_FALSE(succession::pinned_states(unknown_head, logs));
    // The reverse case: the heads are right, but B's log cannot be found.
    const std::vector<std::pair<Id32, std::vector<Id32>>> unheld{{b.id(), b.log().heads()}};
    EXPECT_FALSE(succession::pinned_states(unheld, logs));

    const auto r = succession::without(Record().with(1, 1u).with(2, 2u), 1);
    EXPECT_EQ(r, Record().with(2, 2u));
}

}  // namespace
