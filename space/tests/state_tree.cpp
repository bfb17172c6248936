#include <gtest/gtest.h>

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
