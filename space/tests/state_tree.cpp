#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "space/state.hpp"
#include "space/state_build.hpp"
#include "space/tests/short_ids.hpp"
#include "space/tests/space_kinds.hpp"
#include "state_support.hpp"

namespace velkaron_space::testing {
namespace {

using state::ROOT;
using state::State;
using state::StateBuilder;

const NodeKind TALK = NodeKind::uint(numbers::node_kind::CONVERSATION);
const NodeKind DIR = NodeKind::uint(20);  // no fixed meaning in a group space

TEST(StateTree, AnEmptyStateHasOnlyTheRoot) {
    State s(GROUP);
    EXPECT_EQ(s.node(ROOT), nullptr);
    EXPECT_EQ(s.node(nid(1)), nullptr);
    EXPECT_TRUE(s.children(ROOT).empty());
    EXPECT_EQ(s.subtree(ROOT), std::vector<NodeId>{ROOT});
    EXPECT_TRUE(s.is_visible(ROOT));
    EXPECT_FALSE(s.is_visible(nid(1)));
    EXPECT_TRUE(s.conflicts().empty());
    EXPECT_EQ(s.owner_of(nid(1)), std::nullopt);
}

// root ─ 1 "b" ─ 3 "x" (deleted) ─ 5 talk (placeless)
//      └ 2 "a"          └ 4 "x"
//      6 under 9, which is no node
TEST(StateTree, QueriesOfABuiltTree) {
    StateBuilder b(GROUP);
    b.node(nid(1), ROOT, DIR, "b");
    b.node(nid(2), ROOT, DIR, "a");
    b.node(nid(4), nid(1), DIR, "x");
    b.node(nid(3), nid(1), DIR, "x").deleted();
    b.node(nid(5), nid(3), TALK, "talk");
    b.node(nid(7), nid(5), DIR, "under talk");
    b.node(nid(8), nid(2), DIR, "owned").value(15, Value(1)).author(id32(4));
    b.node(nid(10), nid(2), DIR, "not owned").value(15, Value(1)).owned(false);
    State s = b.build();
    auto names = [](const std::vector<const state::Node*>& nodes) {
        std::vector<std::string> out;
        for (const auto* n : nodes) out.push_back(n->name);
        return out;
    };
    EXPECT_EQ(names(s.children(ROOT)), (std::vector<std::string>{"a", "b"}));
    auto xs = s.children(nid(1));
    ASSERT_EQ(xs.size(), 2u);
    EXPECT_EQ(xs[0]->id, nid(3));  // same name: by id
    EXPECT_EQ(s.subtree(nid(1)), (std::vector<NodeId>{nid(1), nid(3), nid(4)}));
    EXPECT_FALSE(s.is_visible(nid(3)));
    EXPECT_TRUE(s.is_visible(nid(5)));  // placeless under a deleted parent
    EXPECT_TRUE(s.is_visible(nid(7)));
    EXPECT_EQ(s.of_kind(TALK).size(), 1u);
    EXPECT_TRUE(s.of_kind(DIR).empty());
    EXPECT_EQ(s.owner_of(nid(8)), id32(4));
    EXPECT_TRUE(s.node(nid(10))->author_owned());
    EXPECT_EQ(s.owner_of(nid(10)), std::nullopt);
    EXPECT_TRUE(s.is_carried(nid(8)));
    EXPECT_EQ(s.carried_rank(nid(1)), 0u);
}

TEST(StateTree, ANodeUnderNoNodeIsNotVisible) {
    StateBuilder b(NodeKind::uint(numbers::space_kind::FILES));
    b.node(nid(6), nid(9), FOLDER, "lost");
    State s = b.build();
    EXPECT_FALSE(s.is_visible(nid(6)));
}

// A node keeps where it was made, where it was placed and by which op, whichever way each was
// set and in whatever order: each setter changes only what it names, and nodes that read the
// same compare equal.
TEST(StateTree, ANodeReadsWhereItWasMadeAndPlacedWhicheverWayTheyWereSet) {
    using state::Node;
    using state::OpAt;
    using state::OpRef;
    const Id32 e1 = id32(1), e2 = id32(2), e3 = id32(3);
    struct Case {
        const char* what;
        std::function<void(Node&)> steps;
        Id32 created_in;
        Id32 placed_in;
        std::optional<OpRef> placed_by;
    };
    const std::vector<Case> cases{
        {"never placed", [](Node&) {}, Id32{}, Id32{}, std::nullopt},
        {"made", [&](Node& n) { n.made(e1, 2); }, e1, e1, OpAt{2, e1}},
        {"made, then moved", [&](Node& n) { n.made(e1, 2); n.moved(e2, 0); }, e1, e2, OpAt{0, e2}},
        {"moved back where it was made",
         [&](Node& n) { n.made(e1, 2); n.moved(e2, 0); n.moved(e1, 3); }, e1, e1, OpAt{3, e1}},
        {"restored by another entry", [&](Node& n) { n.made(e1, 2); n.set_placed_by(OpAt{1, e3}); }, e1, e1,
         OpAt{1, e3}},
        {"restored by another entry, then its place changed alone",
         [&](Node& n) { n.made(e1, 2); n.set_placed_by(OpAt{1, e3}); n.set_placed_in(e2); }, e1, e2, OpAt{1, e3}},
        {"its place changed alone", [&](Node& n) { n.made(e1, 2); n.set_placed_in(e2); }, e1, e2, OpAt{2, e1}},
        {"its place changed to the entry its op is in",
         [&](Node& n) { n.set_created_in(e3); n.set_placed_by(OpAt{4, e2}); n.set_placed_in(e2); }, e3, e2,
         OpAt{4, e2}},
        {"a bare number, read back", [&](Node& n) { n.set_placed_by(OpRef{std::uint64_t{7}}); n.set_placed_in(e1); n.set_created_in(e1); },
         e1, e1, OpRef{std::uint64_t{7}}},
        {"made elsewhere, placed later", [&](Node& n) { n.set_created_in(e3); n.set_placed_in(e3); }, e3, e3,
         std::nullopt},
        {"the largest number kept beside how it was placed",
         [&](Node& n) { n.set_placed_by(OpRef{(std::uint64_t{1} << 62) - 1}); }, Id32{}, Id32{},
         OpRef{(std::uint64_t{1} << 62) - 1}},
        {"a number too large to keep beside how it was placed",
         [&](Node& n) { n.made(e1, 2); n.set_placed_by(OpRef{std::uint64_t{1} << 62}); }, e1, e1,
         OpRef{std::uint64_t{1} << 62}},
        {"the largest number, then moved",
         [&](Node& n) { n.made(e1, 2); n.set_placed_by(OpRef{~std::uint64_t{0}}); n.set_placed_in(e2); }, e1, e2,
         OpRef{~std::uint64_t{0}}},
        {"moved, then restored by another entry: both kept apart",
         [&](Node& n) { n.made(e1, 2); n.moved(e2, 0); n.set_placed_by(OpAt{1, e3}); }, e1, e2, OpAt{1, e3}},
        {"both kept apart, then made again",
         [&](Node& n) { n.made(e1, 2); n.moved(e2, 0); n.set_placed_by(OpAt{1, e3}); n.made(e3, 5); }, e3, e3,
         OpAt{5, e3}},
        {"both kept apart, then placed by a number",
         [&](Node& n) { n.made(e1, 2); n.moved(e2, 0); n.set_placed_by(OpAt{1, e3}); n.set_placed_by(OpRef{std::uint64_t{9}}); },
         e1, e2, OpRef{std::uint64_t{9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Node n;
        c.steps(n);
        EXPECT_EQ(n.created_in(), c.created_in);
        EXPECT_EQ(n.placed_in(), c.placed_in);
        EXPECT_EQ(n.placed_by(), c.placed_by);
        // The same read set the other way round, and copied.
        Node same;
        same.set_created_in(c.created_in);
        if (c.placed_by) same.set_placed_by(*c.placed_by);
        same.set_placed_in(c.placed_in);
        EXPECT_EQ(same.created_in(), c.created_in);
        EXPECT_EQ(same.placed_by(), c.placed_by);
        EXPECT_EQ(n, same);
        const Node copy = n;
        EXPECT_EQ(copy, n);
        Node other = n;
        other.set_created_in(e2 == c.created_in ? e3 : e2);
        EXPECT_NE(other, n);
        EXPECT_EQ(other.placed_by(), c.placed_by);
        EXPECT_EQ(other.placed_in(), c.placed_in);
    }
}

TEST(StateTree, KeepReachOfKeepsOnlyTheNamedIdentities) {
    StateBuilder b(GROUP);
    b.node(nid(1), ROOT, DIR, "n");
    b.reach(id32(1), 1, Value("a")).reach(id32(2), 1, Value("b"));
    State s = b.build();
    s.keep_reach_of(std::vector<Id32>{id32(2)});
    EXPECT_TRUE(s.reach_values(id32(1), 1).empty());
    EXPECT_EQ(s.reach_values(id32(2), 1).size(), 1u);
    s.keep_reach_of({});
    EXPECT_TRUE(s.reach().empty());
    EXPECT_NE(s.node(nid(1)), nullptr);
}

}  // namespace
}  // namespace velkaron_space::testing
