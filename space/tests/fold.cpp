#include <gtest/gtest.h>

#include "space/state.hpp"
#include "state_support.hpp"

namespace velkaron_space::testing {
namespace {

using entry::derived_id;
using state::OpAt;
using state::OpRef;
using state::ROOT;
using state::State;

State fold_all(
    const TestSpace& s, const std::vector<Id32>& leave_out = {},
    const state::AdminTest& admin = [](const Id32&) { return true; }) {
    state::IdSet valid(s.graph.sequence().begin(), s.graph.sequence().end());
    for (const Id32& id : leave_out) valid.erase(id);
    State incremental = State::compute(s.kind(), s.graph, valid, admin);
    State defined = State::compute_with(s.kind(), nullptr, s.graph, valid, admin, true);
    EXPECT_EQ(incremental.canonical(), defined.canonical());
    return incremental;
}

std::optional<OpRef> by_op(const Id32& entry) {
    return OpRef{OpAt{0, entry}};
}

Value text(const char* t) {
    return Value(t);
}

class Fold : public ::testing::Test {
  protected:
    Writer a = Writer::make(1);
    Writer b = Writer::make(2);
    TestSpace s;
    Id32 g = s.start(a, {SpaceOp::add_member(a.identity, 3), SpaceOp::add_member(b.identity, 1)});
};

TEST_F(Fold, ConcurrentSetsStayAsAConflictUntilALaterSetSeesBoth) {
    Id32 x = s.write(a, {g}, {create(ROOT, "x")});
    NodeId X = derived_id(x, 0);
    Id32 s1 = s.write(a, {x}, {SpaceOp::set(X, 1, text("a"))});
    Id32 s2 = s.write(b, {x}, {SpaceOp::set(X, 1, text("b"))});
    State st = fold_all(s);
    const state::Node* n = st.node(X);
    ASSERT_NE(n, nullptr);
    auto values = n->values(1);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_LT(values[0].entry, values[1].entry);
    EXPECT_EQ(n->field(1), nullptr);
    EXPECT_TRUE(n->in_conflict(1));
    EXPECT_EQ(st.conflicts(), std::vector<NodeId>{X});

    s.write(a, {s1, s2}, {SpaceOp::set(X, 1, text("c"))});
    st = fold_all(s);
    ASSERT_NE(st.node(X)->field(1), nullptr);
    EXPECT_EQ(*st.node(X)->field(1), text("c"));
    EXPECT_TRUE(st.conflicts().empty());
}

TEST_F(Fold, AnEntrysLastPlainSetReplacesItsEarlierOnesAndBesideKeepsThem) {
    Id32 x = s.write(a, {g}, {create(ROOT, "x", Record{}.with(2, Value(7)))});
    NodeId X = derived_id(x, 0);
    s.write(a, {x},
            {SpaceOp::set(X, 1, text("a")), SpaceOp::set(X, 1, text("b")),
             SpaceOp::set(X, 2, text("c")), SpaceOp::set_beside(X, 2, text("d")),
             SpaceOp::set(X, 3, std::nullopt)});
    State st = fold_all(s);
    const state::Node* n = st.node(X);
    EXPECT_EQ(*n->field(1), text("b"));
    ASSERT_EQ(n->values(2).size(), 2u);  // the create's 7 went, c and d stayed
    EXPECT_EQ(n->values(2)[0].value, text("c"));
    EXPECT_EQ(n->values(2)[1].value, text("d"));
    // An unset is one value, absent, and no conflict.
    EXPECT_EQ(n->values(3).size(), 1u);
    EXPECT_EQ(n->field(3), nullptr);
    EXPECT_FALSE(n->in_conflict(3));
}

TEST_F(Fold, AcceptanceRefusesAWholeEntryForOneBadOp) {
    Id32 x = s.write(a, {g}, {create(ROOT, "x")});
    NodeId X = derived_id(x, 0);
    Id32 owned = s.write(a, {x}, {create(ROOT, "mine", Record{}.with(15, Value(1)))});
    NodeId O = derived_id(owned, 0);
    Id32 other = s.write(b, {x}, {create(ROOT, "other")});
    NodeId Other = derived_id(other, 0);
    Record big_field;
    big_field.insert(std::uint64_t{1} << 60, Value(1));
    Record top_field;
    top_field.insert((std::uint64_t{1} << 60) - 1, Value(1));
    Record op40;
    op40.insert(0, Value(40));
    Record op12;
    op12.insert(0, Value(12));

    struct Case {
        const char* what;
        Writer* by;
        std::vector<Id32> parents;
        std::vector<SpaceOp> ops;
        bool accepted;
    };
    std::vector<Case> cases = {
        {"set of an unknown id",
         &a,
         {owned},
         {SpaceOp::set(X, 1, text("ok")), SpaceOp::set(derived_id(g, 9), 1, text("no"))},
         false},
        {"set of the author's own reach node",
         &b,
         {owned},
         {SpaceOp::set(entry::reach_node_id(b.identity), 1, text("here"))},
         true},
        {"set of another's reach node",
         &b,
         {owned},
         {SpaceOp::set(entry::reach_node_id(a.identity), 1, text("no"))},
         false},
        {"another identity changes an owned node", &b, {owned}, {SpaceOp::mv(O, X, "m")}, false},
        {"the owner changes its node", &a, {owned}, {SpaceOp::delete_(O)}, true},
        {"a create under a concurrent node", &a, {owned}, {create(Other, "c")}, false},
        {"a create under a node of its past", &a, {owned, other}, {create(Other, "c")}, true},
        {"an unreadable op numbered 40", &a, {owned}, {SpaceOp::from_record(op40)}, false},
        {"an unreadable op numbered 12", &a, {owned}, {SpaceOp::from_record(op12)}, true},
        {"a field number of 2^60", &a, {owned}, {create(ROOT, "f", big_field)}, false},
        {"a field number of 2^60 - 1", &a, {owned}, {create(ROOT, "f", top_field)}, true},
        {"a delete of the root", &a, {owned}, {SpaceOp::delete_(ROOT)}, false},
    };
    for (const Case& c : cases) {
        Id32 id = s.write(*c.by, c.parents, c.ops);
        State st = fold_all(s);
        EXPECT_EQ(st.is_accepted(id), c.accepted) << c.what;
        EXPECT_EQ(st.is_rejected(id), !c.accepted) << c.what;
    }
    State st = fold_all(s);
    EXPECT_EQ(st.owner_of(O), a.identity);
    EXPECT_EQ(st.reach_values(b.identity, 1).size(), 1u);
    EXPECT_TRUE(st.reach_values(a.identity, 1).empty());
}

TEST_F(Fold, AMoveUnderItsOwnDescendantIsSkippedAndTheRestApplies) {
    Id32 x = s.write(a, {g}, {create(ROOT, "x")});
    NodeId X = derived_id(x, 0);
    Id32 y = s.write(a, {x}, {create(X, "y")});
    NodeId Y = derived_id(y, 0);
    s.write(a, {y}, {SpaceOp::mv(X, Y, "loop"), SpaceOp::set(Y, 1, text("set"))});
    State st = fold_all(s);
    EXPECT_EQ(st.node(X)->parent, ROOT);
    EXPECT_EQ(st.node(X)->name, "x");
    EXPECT_EQ(*st.node(Y)->field(1), text("set"));
}

TEST_F(Fold, ADeleteKeepsConcurrentWorkAndThePathToIt) {
    Id32 x = s.write(a, {g}, {create(ROOT, "X")});
    NodeId X = derived_id(x, 0);
    Id32 y = s.write(a, {x}, {create(X, "Y"), create(X, "Z")});
    NodeId Y = derived_id(y, 0);
    NodeId Z = derived_id(y, 1);
    Id32 d = s.write(a, {y}, {SpaceOp::delete_(X)});
    Id32 f = s.write(b, {y}, {create(Y, "file", {}, FILE)});
    NodeId F = derived_id(f, 0);

    State st = fold_all(s);
    for (const NodeId& kept : {X, Y, F}) EXPECT_FALSE(st.node(kept)->deleted);
    EXPECT_TRUE(st.node(X)->contested);
    EXPECT_EQ(st.node(X)->contested_by, by_op(d));
    EXPECT_TRUE(st.node(Z)->deleted);
    EXPECT_EQ(st.node(Z)->deleted_by, by_op(d));
    EXPECT_TRUE(st.is_visible(F));

    State alone = fold_all(s, {f});
    for (const NodeId& gone : {X, Y, Z}) EXPECT_TRUE(alone.node(gone)->deleted);
    EXPECT_FALSE(alone.node(X)->contested);
}

TEST_F(Fold, ARestoreBringsBackExactlyWhatItsDeleteRemoved) {
    Id32 x = s.write(a, {g}, {create(ROOT, "X")});
    NodeId X = derived_id(x, 0);
    Id32 y = s.write(a, {x}, {create(X, "Y"), create(X, "Z")});
    NodeId Y = derived_id(y, 0);
    NodeId Z = derived_id(y, 1);
    Id32 d1 = s.write(a, {y}, {SpaceOp::delete_(Z)});
    Id32 d2 = s.write(a, {d1}, {SpaceOp::delete_(X)});
    Id32 again = s.write(a, {d2}, {SpaceOp::delete_(Y)});
    State st = fold_all(s);
    EXPECT_EQ(st.node(Y)->deleted_by, by_op(d2));  // the second delete changed nothing
    s.write(a, {again}, {SpaceOp::restore(X)});
    st = fold_all(s);
    EXPECT_TRUE(st.is_visible(X));
    EXPECT_TRUE(st.is_visible(Y));
    EXPECT_TRUE(st.node(Z)->deleted);
    EXPECT_EQ(st.node(Z)->deleted_by, by_op(d1));
}

// A node keeps its creation record itself: the record is as the fold accepted it, not as the
// node's fields say later, and it reads the same from the canonical form.
TEST_F(Fold, AnOwnedNodeStaysItsAuthorsAfterItsOwnedFieldIsUnset) {
    Id32 owned = s.write(a, {g}, {create(ROOT, "mine", Record{}.with(15, Value(1)))});
    NodeId O = derived_id(owned, 0);
    Id32 plain = s.write(b, {g}, {create(ROOT, "plain")});
    NodeId P = derived_id(plain, 0);
    Id32 unset = s.write(a, {owned, plain}, {SpaceOp::set(O, 15, Value(0))});
    Id32 taken = s.write(b, {unset}, {SpaceOp::delete_(O)});
    Id32 changed = s.write(a, {unset}, {SpaceOp::mv(P, O, "moved")});
    State st = fold_all(s);
    EXPECT_TRUE(st.is_accepted(unset));
    EXPECT_FALSE(st.node(O)->author_owned());
    EXPECT_TRUE(st.is_rejected(taken));
    EXPECT_TRUE(st.is_accepted(changed));
    EXPECT_EQ(st.owner_of(O), a.identity);
    EXPECT_EQ(st.owner_of(P), std::nullopt);
    ASSERT_TRUE(st.creation(O));
    EXPECT_EQ(*st.creation(O), (state::Creation{FOLDER, owned, a.identity, true}));
    ASSERT_TRUE(st.creation(P));
    EXPECT_EQ(*st.creation(P), (state::Creation{FOLDER, plain, b.identity, false}));
    EXPECT_EQ(st.creation(derived_id(g, 5)), std::nullopt);
    EXPECT_TRUE(st.created_apart().empty());

    auto back = State::from_canonical(s.kind(), st.canonical());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->owner_of(O), a.identity);
    EXPECT_EQ(back->owner_of(P), std::nullopt);
    EXPECT_EQ(back->canonical(), st.canonical());
}

TEST(FoldGroup, ANonAdminsSetOfAConversationFieldIsSkippedButField3Applies) {
    Writer a = Writer::make(1);
    Writer b = Writer::make(2);
    TestSpace s(NodeKind::uint(numbers::space_kind::GROUP));
    Id32 g = s.start(a, {SpaceOp::add_member(a.identity, 3), SpaceOp::add_member(b.identity, 1)});
    Id32 c = s.write(a, {g},
                     {SpaceOp::create(NodeKind::uint(numbers::node_kind::CONVERSATION), ROOT,
                                      "talk", Record{}.with(1, Value("title")))});
    NodeId C = derived_id(c, 0);
    Id32 e = s.write(b, {c}, {SpaceOp::set(C, 1, text("mine")), SpaceOp::set(C, 3, text("open"))});
    auto admin = [&](const Id32& entry) { return s.graph.get(entry)->author() == a.identity; };
    State st = fold_all(s, {}, admin);
    EXPECT_TRUE(st.is_accepted(e));
    EXPECT_EQ(*st.node(C)->field(1), text("title"));
    EXPECT_EQ(*st.node(C)->field(3), text("open"));
    EXPECT_TRUE(st.is_placeless(C));
    ASSERT_EQ(st.of_kind(NodeKind::uint(numbers::node_kind::CONVERSATION)).size(), 1u);
}

TEST_F(Fold, AppendFoldsOneEntryOnTopAsAFullFoldWould) {
    Id32 x = s.write(a, {g}, {create(ROOT, "X")});
    NodeId X = derived_id(x, 0);
    Id32 y = s.write(b, {x}, {create(X, "Y"), SpaceOp::set(X, 4, text("v"))});
    Id32 bad = s.write(b, {y}, {SpaceOp::set(derived_id(g, 3), 1, text("no"))});
    auto yes = [](const Id32&) { return true; };
    State st(s.kind());
    for (const Id32& id : s.graph.sequence()) State::append(st, s.graph, *s.graph.get(id), yes);
    EXPECT_TRUE(st.is_rejected(bad));
    EXPECT_EQ(st.canonical(), fold_all(s).canonical());
}

}  // namespace
}  // namespace velkaron_space::testing
