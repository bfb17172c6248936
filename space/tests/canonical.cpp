/*
 * Checks that a state can be written as a canonical record and read back without losing anything
 * that matters. States come from three sources: entries folded in a TestSpace, nodes placed by
 * StateBuilder, and records written by hand to be refused. Valid states mostly go through
 * expect_round_trip, which compares bytes, root hash and tree. Further tests look at single
 * numbered fields of the record, such as ranks, deletion numbers and ownership.
 */
#include <gtest/gtest.h>

#include "space/state.hpp"
#include "space/state_build.hpp"
#include "space/tests/short_ids.hpp"
#include "space/tests/space_kinds.hpp"
#include "state_support.hpp"

namespace velkaron_space::testing {
namespace {

using entry::derived_id;
using state::ROOT;
using state::State;
using state::StateBuilder;

auto yes = [](const Id32&) { return true; };

// Folds the whole graph, counting every entry in its sequence as valid. With an initial state, the
// kind is taken from that state rather than from the space, so the fold goes on from a carried
// tree; null means starting from nothing.
State fold_with_initial(const TestSpace& s, const State* initial = nullptr) {
    state::IdSet valid(s.graph.sequence().begin(), s.graph.sequence().end());
    return State::compute_with(initial ? initial->kind() : s.kind(), initial, s.graph, valid, yes,
                               false);
}

// What a state read back must keep of the state that was written.
void expect_same_tree(const State& a, const State& b) {
    // The loop visits only the nodes of a. Equal sizes together with each id being found in b
    // prove that neither state has a node the other lacks; the same reasoning covers the fields of
    // each node.
    ASSERT_EQ(a.nodes().size(), b.nodes().size());
    for (const auto& [id, n] : a.nodes()) {
        const state::Node* m = b.node(id);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(n.name, m->name);
        EXPECT_EQ(n.kind, m->kind);
        EXPECT_EQ(n.parent, m->parent);
        EXPECT_EQ(n.deleted, m->deleted);
        EXPECT_EQ(n.contested, m->contested);
        EXPECT_EQ(n.placed_in(), m->placed_in());
        EXPECT_EQ(n.author, m->author);
        EXPECT_EQ(n.created_at, m->created_at);
        EXPECT_EQ(a.owner_of(id), b.owner_of(id));
        EXPECT_EQ(a.is_visible(id), b.is_visible(id));
        ASSERT_EQ(n.fields.size(), m->fields.size());
        for (const auto& [f, reg] : n.fields) {
            auto other = m->values(f);
            ASSERT_EQ(reg.size(), other.size());
            // The op index of a value is not compared, because reading numbers the values anew. In
            // FoldedStatesRoundTrip two values written by the second and third ops of an entry
            // come back with ops 0 and 1.
            for (std::size_t i = 0; i < reg.size(); ++i) {
                EXPECT_EQ(reg[i].entry, other[i].entry);
                EXPECT_EQ(reg[i].value, other[i].value);
            }
        }
    }
    EXPECT_EQ(a.children_sets(), b.children_sets());
    EXPECT_EQ(a.placeless(), b.placeless());
    EXPECT_EQ(a.by_kind(), b.by_kind());
    EXPECT_EQ(a.conflicts(), b.conflicts());
}

// Written, read, written again: the same bytes and hash, the same tree, and a state read from
// its own record equals it whole.
void expect_round_trip(const State& s) {
    // The record does not hold the kind of the space, so the reader must be given it. The first
    // comparison of trees goes through expect_same_tree, which allows for renumbered ops; full
    // equality is asked only of two states that were both read from a record.
    const Record r = s.canonical();
    auto back = State::from_canonical(s.kind(), r);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->canonical().encode(), r.encode());
    EXPECT_EQ(back->root_hash(), s.root_hash());
    expect_same_tree(s, *back);
    auto again = State::from_canonical(s.kind(), back->canonical());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *back);
}

TEST(Canonical, AnEmptyStateIsTheEmptyList) {
    State empty(FILES);
    Record r = empty.canonical();
    // Field 0 is the number of the record's own kind, 13, and field 1 the list of nodes, which is
    // written even when it is empty.
    EXPECT_EQ(r, Record{}.with(0, Value(13)).with(1, Value(std::vector<Value>{})));
    auto back = State::from_canonical(FILES, r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, State(FILES));
}

TEST(Canonical, FoldedStatesRoundTrip) {
    Writer a = Writer::make(1);
    Writer b = Writer::make(2);
    TestSpace s;
    Id32 g = s.start(a, {SpaceOp::add_member(a.identity, 3), SpaceOp::add_member(b.identity, 1)});
    Id32 x = s.write(a, {g}, {create(ROOT, "X"), create(ROOT, "W")}, 1000);
    // The id of a created node follows from the entry and the index of the op within it, so X is
    // op 0 of x and W is op 1.
    NodeId X = derived_id(x, 0), W = derived_id(x, 1);
    Id32 y = s.write(a, {x}, {create(X, "Y"), create(X, "Z"), SpaceOp::set(X, 4, Value("v"))});
    NodeId Y = derived_id(y, 0);
    Id32 d = s.write(a, {y}, {SpaceOp::delete_(X)});
    // Written on y, not on d, so it runs beside the deletion of X: one branch removes X while the
    // other adds a file below it and sets its field 4. The next entry joins the two.
    Id32 f = s.write(b, {y},
                     {create(Y, "file", {}, FILE), SpaceOp::set(X, 4, Value("w")),
                      SpaceOp::set(entry::reach_node_id(b.identity), 1, Value(1))});
    Id32 m = s.write(a, {d, f},
                     {SpaceOp::mv(W, Y, "w2"), SpaceOp::set_beside(W, 2, Value(1)),
                      SpaceOp::set_beside(W, 2, Value(2))});
    s.write(a, {m}, {SpaceOp::restore(X)});
    State st = fold_with_initial(s);
    expect_round_trip(st);

    // A register holding two values of one entry reads back with op indexes 0 and 1.
    auto back = State::from_canonical(FILES, st.canonical());
    auto reg = back->node(W)->values(2);
    ASSERT_EQ(reg.size(), 2u);
    EXPECT_EQ(reg[0].op, 0u);
    EXPECT_EQ(reg[1].op, 1u);
    // A move changed the order of placing: W records a placement rank of its own.
    const Record written = st.canonical();
    const auto& list = *written.get(1)->as_list();
    // Field 10 is the rank of creation and field 12 that of placement, written only where they
    // differ. W was made before Y but moved under it later, so it needs both. Asking for field 10
    // passes over reach records, which have only fields 1 and 5.
    bool placement = false;
    for (const Value& v : list)
        if (v.as_record()->get(1)->as_bytes()->front() == W[0] && v.as_record()->contains(10))
            placement = v.as_record()->contains(12);
    EXPECT_TRUE(placement);
}

// A contest left by one delete ends when another delete removes the node: read back, the node
// must still be deleted.
TEST(Canonical, ADeletedNodeThatWasContestedComesBackDeleted) {
    Writer a = Writer::make(1);
    TestSpace s;
    Id32 g = s.start(a, {SpaceOp::add_member(a.identity, 3)});
    Id32 x = s.write(a, {g}, {create(ROOT, "X"), create(ROOT, "V")});
    NodeId X = derived_id(x, 0), V = derived_id(x, 1);
    // Both nodes become contested here, but only X is then deleted outright. V keeps its contest
    // and so shows the opposite outcome: contested and not deleted.
    Id32 beside = s.write(a, {x}, {SpaceOp::delete_beside(X), SpaceOp::delete_beside(V)});
    s.write(a, {beside}, {SpaceOp::delete_(X)});
    State st = fold_with_initial(s);
    EXPECT_TRUE(st.node(X)->deleted);
    EXPECT_FALSE(st.node(X)->contested);
    EXPECT_TRUE(st.node(V)->contested);
    expect_round_trip(st);
    auto back = State::from_canonical(FILES, st.canonical());
    EXPECT_TRUE(back->node(X)->deleted);
    EXPECT_FALSE(back->is_visible(X));
    EXPECT_TRUE(back->node(V)->contested);
    EXPECT_FALSE(back->node(V)->deleted);
}

// Ownership is decided when a node is made; a later set of field 15 changes neither way, and
// the record keeps that.
TEST(Canonical, OwnershipDecidedAtCreationSurvivesTheRoundTrip) {
    Writer a = Writer::make(1);
    Writer b = Writer::make(2);
    TestSpace s;
    Id32 g = s.start(a, {SpaceOp::add_member(a.identity, 3), SpaceOp::add_member(b.identity, 1)});
    Id32 x =
        s.write(a, {g}, {create(ROOT, "free"), create(ROOT, "mine", Record{}.with(15, Value(1)))});
    NodeId Free = derived_id(x, 0), Mine = derived_id(x, 1);
    // Each node now has a field 15 that contradicts how it was made: Free says 1 but has no owner,
    // and Mine says 0 but belongs to its author.
    s.write(a, {x}, {SpaceOp::set(Free, 15, Value(1)), SpaceOp::set(Mine, 15, Value(0))});
    State st = fold_with_initial(s);
    EXPECT_EQ(st.owner_of(Free), std::nullopt);
    EXPECT_EQ(st.owner_of(Mine), a.identity);
    expect_round_trip(st);

    // Carried into a successor, the free node stays open to others and the owned one does not.
    auto carried = State::from_canonical(FILES, st.canonical());
    ASSERT_TRUE(carried.has_value());
    // The new space never creates Free or Mine; they exist there only through the carried state.
    // Whether b's writes are accepted therefore depends on the ownership that the record
    // preserved.
    TestSpace next;
    Id32 g2 =
        next.start(a, {SpaceOp::add_member(a.identity, 3), SpaceOp::add_member(b.identity, 1)});
    Id32 on_free = next.write(b, {g2}, {SpaceOp::set(Free, 1, Value(1))});
    Id32 on_mine = next.write(b, {g2}, {SpaceOp::set(Mine, 1, Value(1))});
    State after = fold_with_initial(next, &*carried);
    EXPECT_TRUE(after.is_accepted(on_free));
    EXPECT_TRUE(after.is_rejected(on_mine));

    // Field 13 is written only where ownership and field 15 disagree, and must disagree.
    const Record written = st.canonical();
    // Finds a node's record by its full id and gives an empty record if there is none.
    auto record_of = [&](const NodeId& id) -> Record {
        for (const Value& v : *written.get(1)->as_list())
            if (*v.as_record()->get(1) == Value(id)) return *v.as_record();
        return {};
    };
    ASSERT_NE(record_of(Free).get(13), nullptr);
    EXPECT_EQ(*record_of(Free).get(13), Value(0));
    ASSERT_NE(record_of(Mine).get(13), nullptr);
    EXPECT_EQ(*record_of(Mine).get(13), Value(1));
    EXPECT_EQ(record_of(derived_id(g, 0)).get(13), nullptr);
    Record tampered = st.canonical();
    // A field 13 equal to what field 15 says is refused.
    std::vector<Value> nodes = *tampered.get(1)->as_list();
    for (Value& v : nodes)
        if (*v.as_record()->get(1) == Value(Free)) v.as_record()->insert(13, Value(1));
    tampered.insert(1, Value(nodes));
    auto refused = State::from_canonical(FILES, tampered);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "malformed entry: canonical state");
}

// The least a node record needs. Parent 0 stands for ROOT and deletion 0 for a node that is not
// deleted. Leaving out field 12 means the node's placement rank is its creation rank, given in
// field 10.
Record node_record(std::uint8_t id, std::uint8_t parent, std::uint64_t rank,
                   std::uint64_t deletion = 0) {
    Record r;
    r.insert(1, Value(nid(id)));
    r.insert(2, Value(1));
    r.insert(3, Value(parent ? nid(parent) : ROOT));
    r.insert(4, Value("n"));
    r.insert(5, Value(std::vector<Value>{}));
    r.insert(6, Value(deletion));
    r.insert(7, Value(id32(9)));
    r.insert(8, Value(0));
    r.insert(9, Value(id32(1)));
    r.insert(10, Value(rank));
    return r;
}

// Keeps the records in the order given, which the reader cares about: deletion numbers 1, 1, 2 are
// accepted, while 2, 1 are refused.
Record state_record(std::vector<Record> nodes) {
    std::vector<Value> list;
    for (Record& r : nodes) list.emplace_back(std::move(r));
    return Record{}.with(0, Value(13)).with(1, Value(std::move(list)));
}

TEST(Canonical, TheReaderRefusesMalformedRecords) {
    Record bad_id = node_record(1, 0, 0);
    bad_id.insert(1, Value(std::vector<std::uint8_t>(15, 1)));
    Record same_ranks = node_record(1, 0, 0);
    // The creation rank is 0 as well, so this field says nothing new. Refusing it leaves a single
    // way to write such a node.
    same_ranks.insert(12, Value(0));
    // Without field 2 the record describes a reach rather than a node, and field 1 alone is enough
    // for it.
    Record reach_ok;
    reach_ok.insert(1, Value(nid(7)));
    struct Case {
        const char* what;
        Record record;
        bool encoding;  // refused with the encoding error rather than "canonical state"
    };
    // Deletion numbers must first appear as 1, 2, 3 and so on along the list, so starting at 2 or
    // jumping from 1 to 3 fails. Two nodes that are each other's parent both exist, yet neither
    // leads to the root. A field of the wrong type gives the encoding error, whereas an id of the
    // right type but of 15 bytes counts as a malformed state.
    std::vector<Case> cases = {
        {"kind 12", Record{}.with(0, Value(12)), false},
        {"no kind", Record{}.with(1, Value(std::vector<Value>{})), false},
        {"kind as text", Record{}.with(0, Value("13")), true},
        {"an all-zero id", state_record({node_record(0, 0, 0)}), false},
        {"a 15-byte id", state_record({bad_id}), false},
        {"an id twice", state_record({node_record(1, 0, 0), node_record(1, 0, 1)}), false},
        {"placement rank equal to creation rank", state_record({same_ranks}), false},
        {"deletion number 2 alone", state_record({node_record(1, 0, 0, 2)}), false},
        {"deletion numbers 1, 3", state_record({node_record(1, 0, 0, 1), node_record(2, 0, 1, 3)}),
         false},
        {"deletion numbers 2, 1", state_record({node_record(1, 0, 0, 2), node_record(2, 0, 1, 1)}),
         false},
        {"a parent that is no node", state_record({node_record(1, 5, 0)}), false},
        {"two nodes each other's parent",
         state_record({node_record(1, 2, 0), node_record(2, 1, 1)}), false},
        {"a list that is no list", Record{}.with(0, Value(13)).with(1, Value(3)), true},
    };
    for (const Case& c : cases) {
        auto r = State::from_canonical(FILES, c.record);
        ASSERT_FALSE(r.has_value()) << c.what;
        if (c.encoding)
            EXPECT_EQ(r.error().kind(), error::Error::Kind::Encoding) << c.what;
        else
            EXPECT_EQ(r.error().message(), "malformed entry: canonical state") << c.what;
    }
    // The accepted counterpart: nodes 1 and 2 share deletion number 1 and node 3 has the next one.
    // Sharing a number means having been removed by one delete, so both must come back with the
    // same deleted_by.
    auto fine =
        State::from_canonical(FILES, state_record({node_record(1, 0, 0, 1), node_record(2, 1, 1, 1),
                                                   node_record(3, 0, 2, 2), reach_ok}));
    ASSERT_TRUE(fine.has_value()) << fine.error().message();
    EXPECT_TRUE(fine->node(nid(1))->deleted);
    EXPECT_EQ(fine->node(nid(1))->deleted_by, fine->node(nid(2))->deleted_by);
    EXPECT_TRUE(fine->reach().empty());  // a reach record without values carries nothing
}

TEST(Canonical, RanksAndDeletionNumbersFollowTheirOrders) {
    Writer a = Writer::make(1);
    StateBuilder built(FILES);
    built.node(nid(0x80), ROOT, FOLDER, "carried");
    State initial = built.build();
    TestSpace s;
    Id32 g = s.start(a, {SpaceOp::add_member(a.identity, 3)});
    // Ops that create nothing still take an index: the set is op 0 and the leave op 1, so the
    // nodes made here are ops 2, 3 and 4.
    Id32 e = s.write(a, {g},
                     {SpaceOp::set(nid(0x80), 1, Value(1)), SpaceOp::leave(), create(ROOT, "made"),
                      create(nid(0x80), "d1"), create(nid(0x80), "d2")});
    // Deleting the carried node takes d1 and d2 below it along, but not d3, which this same entry
    // makes under the root and which a separate entry deletes next.
    Id32 d = s.write(a, {e}, {create(ROOT, "d3"), SpaceOp::delete_(nid(0x80))});
    s.write(a, {d}, {SpaceOp::delete_(derived_id(d, 0))});
    State st = fold_with_initial(s, &initial);
    std::map<NodeId, Record> by_id;
    const Record written = st.canonical();
    for (const Value& v : *written.get(1)->as_list()) {
        NodeId id;
        auto b = *v.as_record()->get(1)->as_bytes();
        std::copy(b.begin(), b.end(), id.begin());
        by_id[id] = *v.as_record();
    }
    // Ranks count nodes, not ops. The carried node comes before those made in this space and has
    // rank 0, and "made" has rank 1 although its op index is 2.
    EXPECT_EQ(*by_id[nid(0x80)].get(10), Value(0));
    EXPECT_EQ(*by_id[derived_id(e, 2)].get(10), Value(1));
    // One delete, one number for the three nodes it removed; the other delete the next one.
    const Value& first = *by_id[nid(0x80)].get(6);
    EXPECT_EQ(*by_id[derived_id(e, 3)].get(6), first);
    EXPECT_EQ(*by_id[derived_id(e, 4)].get(6), first);
    EXPECT_NE(*by_id[derived_id(d, 0)].get(6), first);
    EXPECT_NE(*by_id[derived_id(d, 0)].get(6), Value(0));
    expect_round_trip(st);
}

TEST(Canonical, BuiltStatesWithConflictsUnsetsAndReachRoundTrip) {
    StateBuilder b(NodeKind::uint(numbers::space_kind::GROUP));
    // Two values of field 1 come from different entries, which puts this node among the conflicts.
    // Node 5 gets there by being contested instead.
    b.node(nid(1), ROOT, FOLDER, "a").value(1, Value("x"), id32(5)).value(1, Value("y"), id32(6));
    b.node(nid(2), nid(1), NodeKind::uint(std::uint64_t{1} << 62), "big").unset(3, id32(5));
    // Field 15 says author-owned while the builder says not owned, so author_owned() is true and
    // owner_of still gives nothing. The record must carry that difference through to the last
    // check.
    b.node(nid(3), ROOT, NodeKind::uint(numbers::node_kind::CONVERSATION), "talk")
        .value(15, Value(1))
        .owned(false);
    b.node(nid(4), nid(1), FOLDER, "gone").deleted(1);
    b.node(nid(5), nid(1), FOLDER, "left").contested();
    b.reach(id32(1), 1, Value("host")).reach(id32(2), 2, std::nullopt);
    State st = b.build();
    EXPECT_EQ(st.conflicts(), (std::vector<NodeId>{nid(1), nid(5)}));
    EXPECT_TRUE(st.node(nid(3))->author_owned());
    EXPECT_EQ(st.owner_of(nid(3)), std::nullopt);
    EXPECT_TRUE(st.is_placeless(nid(3)));
    Record r = st.canonical();
    const auto& list = *r.get(1)->as_list();
    // Five nodes and two reach records. The reach with no value is written too, and so is the
    // deleted node.
    ASSERT_EQ(list.size(), 7u);
    for (const Value& v : list)
        if (!v.as_record()->contains(2)) {
            EXPECT_EQ(v.as_record()->size(), 2u);  // reach: fields 1 and 5
        }
    // A kind number of 2^60 or more is written as 2^60 - 1.
    for (const Value& v : list)
        if (*v.as_record()->get(1) == Value(nid(2))) {
            EXPECT_EQ(*v.as_record()->get(2), Value((std::uint64_t{1} << 60) - 1));
        }
    auto back = State::from_canonical(st.kind(), r);
    ASSERT_TRUE(back.has_value());
    // Records are compared here rather than trees. The kind number of node 2 was cut down from
    // 2^62 on writing, and the reduced number is written the same way the second time.
    EXPECT_EQ(back->canonical(), r);
    EXPECT_EQ(back->owner_of(nid(3)), std::nullopt);
}

}  // namespace
}  // namespace velkaron_space::testing
