// Group spaces written with real entries: the settings on the conversation node, members read
// from the judged rows and the member nodes, offers, and a successor before and after the
// values it carries are set again.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "space/group.hpp"
#include "space/relationship.hpp"
#include "space/state_build.hpp"
#include "space/tests/relationship_fixture.hpp"

namespace {

namespace group = velkaron_space::group;
namespace rel = velkaron_space::relationship;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::Id32;
using velkaron_space::entry::NodeId;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;
using velkaron_space::entry::SpaceOpBody;
using velkaron_space::space::Ops;
using velkaron_space::state::ROOT;
using velkaron_space::state::StateBuilder;
using velkaron_space::testing::GROUP;
using velkaron_space::testing::ops_of;
using velkaron_space::testing::RELATIONSHIP;
using velkaron_space::testing::Shared;

Shared::Genesis for_call_genesis() {
    return [](const auto& a, const auto&) { return group::genesis_ops_for(a.id(), "crew", true); };
}

std::vector<std::pair<NodeId, std::uint64_t>> targets(const Ops& ops) {
    std::vector<std::pair<NodeId, std::uint64_t>> out;
    for (const SpaceOp& op : ops)
        if (const auto* set = op.get_if<SpaceOpBody::Set>()) out.emplace_back(set->node, set->field);
    return out;
}

const group::Member* member_of(const std::vector<group::Member>& list, const Id32& who) {
    for (const auto& m : list)
        if (m.identity == who) return &m;
    return nullptr;
}

TEST(GroupSettings, ForCallNameAndIntroductions) {
    Shared g(GROUP, for_call_genesis());
    const NodeId conv = g.conversation();
    EXPECT_TRUE(group::for_call(g.space()));
    EXPECT_EQ(group::name(g.space()), "crew");
    EXPECT_TRUE(group::introductions(g.space()));
    g.write(g.a, group::keep_group(conv));
    EXPECT_FALSE(group::for_call(g.space()));
    // Set back to 1 by a later entry: still not a group for a call.
    g.write(g.b, SpaceOp::set(conv, 3, Value(1u)));
    EXPECT_EQ(g.state().node(conv)->values(3).size(), 1u);
    EXPECT_FALSE(group::for_call(g.space()));

    // Two concurrent sets of 1 leave two values: no group for a call either.
    Shared h(GROUP, for_call_genesis());
    const auto heads = h.space().heads();
    h.write(h.a, SpaceOp::set(h.conversation(), 3, Value(1u)), heads);
    h.write(h.b, SpaceOp::set(h.conversation(), 3, Value(1u)), heads);
    EXPECT_FALSE(group::for_call(h.space()));

    g.write(g.a, group::set_introductions(conv, false));
    EXPECT_FALSE(group::introductions(g.space()));
    g.write(g.a, SpaceOp::set(conv, 2, Value("yes")));
    EXPECT_TRUE(group::introductions(g.space()));
    g.write(g.a, SpaceOp::set(conv, 1, Value(3u)));
    EXPECT_EQ(group::name(g.space()), "");
}

TEST(GroupMembers, RowsMeetMemberNodes) {
    Shared g(GROUP);
    // c added twice, with roles 1 and 2.
    ASSERT_TRUE(g.space().add_members(g.a.log(), g.a.key(), std::array{g.c.as(1)}, {}, 50));
    ASSERT_TRUE(g.space().add_members(g.a.log(), g.a.key(), std::array{g.c.as(2)}, {}, 51));
    g.write(g.a, group::create_member(g.a.id(), "Alice", false));
    const NodeId b1 = Shared::made(g.write(g.a, group::create_member(g.b.id(), "B one", true)));
    const NodeId b2 = Shared::made(g.write(g.a, group::create_member(g.b.id(), "B two", true)));
    const auto members = group::members(g.space());
    ASSERT_EQ(members.size(), 3u);
    const auto* a = member_of(members, g.a.id());
    const auto* b = member_of(members, g.b.id());
    const auto* c = member_of(members, g.c.id());
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->role, 3u);
    EXPECT_EQ(a->name, "Alice");
    EXPECT_FALSE(a->introduce);
    EXPECT_EQ(b->node, std::min(b1, b2));
    EXPECT_EQ(b->name, b1 < b2 ? "B one" : "B two");
    EXPECT_TRUE(b->introduce);
    EXPECT_EQ(c->role, 2u);
    EXPECT_EQ(c->name, std::nullopt);
    EXPECT_TRUE(c->introduce);
    EXPECT_EQ(c->node, std::nullopt);
    EXPECT_FALSE(c->left);
    EXPECT_EQ(group::role_of(g.space(), g.c.id()), 2u);
    EXPECT_TRUE(group::joined(g.space(), g.a.id()));
    EXPECT_TRUE(group::taken_out(g.space()).empty());

    // A member node whose person no row names is taken out, once; one whose field 1 is no
    // longer 32 bytes is used by neither reader.
    Shared h(GROUP);
    const NodeId gone1 = Shared::made(h.write(h.a, group::create_member(h.c.id(), "C", true)));
    const NodeId gone2 = Shared::made(h.write(h.a, group::create_member(h.c.id(), "C2", true)));
    const NodeId odd = Shared::made(h.write(h.a, group::create_member(h.b.id(), "B", true)));
    h.write(h.a, SpaceOp::set(odd, 1, Value(NodeId{1})));
    const auto out = group::taken_out(h.space());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].identity, h.c.id());
    EXPECT_EQ(out[0].node, std::min(gone1, gone2));
    EXPECT_EQ(out[0].role, 0u);
    EXPECT_FALSE(out[0].introduce);
    EXPECT_EQ(member_of(group::members(h.space()), h.b.id())->node, std::nullopt);
    EXPECT_EQ(group::member_nodes(h.state()).size(), 3u);
}

TEST(GroupOffers, LastSetSpaceIdAndChildOrder) {
    StateBuilder b(RELATIONSHIP);
    const auto offer = NodeKind::uint(group::kind::OFFER);
    b.node(NodeId{3}, ROOT, offer, "offer").unset(1).value(1, Value(Id32{1})).value(2, "first");
    b.node(NodeId{1}, ROOT, offer, "offer").value(1, Value(Id32{2})).unset(1, Id32{1});
    b.node(NodeId{2}, ROOT, offer, "offer").value(1, Value(Id32{3})).deleted();
    b.node(NodeId{4}, ROOT, offer, "offer").value(1, Value(NodeId{4}));
    const auto offers = group::offers(b.build());
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(offers[0].node, NodeId{1});
    EXPECT_EQ(offers[0].space, Id32{2});
    EXPECT_EQ(offers[0].name, "");
    EXPECT_EQ(offers[1].space, Id32{1});
    EXPECT_EQ(offers[1].name, "first");

    const auto app = group::create_offer_of(Id32{5}, "notes", NodeKind::named(Id32{6}));
    EXPECT_EQ(app.get_if<SpaceOpBody::Create>()->fields,
              Record().with(1, Id32{5}).with(2, "notes").with(3, Id32{6}));
    EXPECT_EQ(group::create_offer(Id32{5}, "crew", 4).get_if<SpaceOpBody::Create>()->fields,
              Record().with(1, Id32{5}).with(2, "crew").with(3, 4u));
}

TEST(GroupSuccessor, CarriedValuesShowOnlyOnceSetAgain) {
    Shared p(GROUP, for_call_genesis());
    const NodeId conv = p.conversation();
    const NodeId ma = Shared::made(p.write(p.a, group::create_member(p.a.id(), "Alice", true)));
    const NodeId mb = Shared::made(p.write(p.a, group::create_member(p.b.id(), "Bob", false)));
    p.write(p.a, group::set_introductions(conv, false));
    // A shown name unset in the predecessor is unset again.
    p.write(p.a, SpaceOp::set(ma, 2, std::nullopt));
    const Ops adds = ops_of(SpaceOp::add_member(p.a.id(), 3), SpaceOp::add_member(p.b.id(), 1));

    const Shared before(p, adds);
    EXPECT_EQ(group::name(before.space()), "");
    EXPECT_FALSE(group::for_call(before.space()));
    for (const auto& m : group::members(before.space())) EXPECT_EQ(m.name, std::nullopt);

    const auto initial =
        *velkaron_space::state::State::from_canonical(GROUP, p.state().canonical());
    const Ops again = group::reassert_ops(p.space(), initial);
    // The for-call set, the conversation's fields 1 and 2, then each member node's fields;
    // a's node has no field 3, b's was written without introductions.
    std::vector<std::pair<NodeId, std::uint64_t>> expected = {{conv, 3}, {conv, 1}, {conv, 2}};
    std::vector<std::pair<NodeId, std::vector<std::uint64_t>>> members = {{ma, {1, 2}},
                                                                          {mb, {1, 2, 3}}};
    // Member nodes come in the order the state lists them.
    const auto listed = p.state().of_kind(NodeKind::uint(group::kind::MEMBER));
    ASSERT_EQ(listed.size(), 2u);
    if (listed[0] != ma) std::swap(members[0], members[1]);
    for (const auto& [node, fields] : members)
        for (std::uint64_t field : fields) expected.emplace_back(node, field);
    EXPECT_EQ(targets(again), expected);
    const auto* unset = again[3 + (listed[0] == ma ? 1 : 4)].get_if<SpaceOpBody::Set>();
    ASSERT_TRUE(unset);
    EXPECT_EQ(unset->node, ma);
    EXPECT_FALSE(unset->value);

    Ops genesis = adds;
    genesis.insert(genesis.end(), again.begin(), again.end());
    const Shared after(p, genesis, initial);
    EXPECT_EQ(group::name(after.space()), "crew");
    EXPECT_TRUE(group::for_call(after.space()));
    EXPECT_FALSE(group::introductions(after.space()));
    const auto shown = group::members(after.space());
    EXPECT_EQ(member_of(shown, p.a.id())->name, std::nullopt);
    EXPECT_EQ(member_of(shown, p.b.id())->name, "Bob");
    EXPECT_FALSE(member_of(shown, p.b.id())->introduce);

    // Not a group for a call: no field 3; a node missing from the initial state: nothing.
    Shared q(GROUP);
    q.write(q.a, group::create_member(q.b.id(), "Bob", true));
    EXPECT_EQ(targets(group::reassert_ops(q.space(), StateBuilder(GROUP).build())).size(), 0u);
    const auto carried_q =
        *velkaron_space::state::State::from_canonical(GROUP, q.state().canonical());
    EXPECT_EQ(targets(group::reassert_ops(q.space(), carried_q)).size(), 3u);
}

}  // namespace
