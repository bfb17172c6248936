// Reach nodes of relationship spaces written with real entries: the newest list per host,
// cleared lists, presence and rests-on values, and where the current naming of hosts began.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "space/state_build.hpp"
#include "space/tests/relationship_fixture.hpp"

namespace {

namespace rel = velkaron_space::relationship;
using rel::Reach;
using velkaron_encoding::value::List;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::Id32;
using velkaron_space::entry::NodeId;
using velkaron_space::entry::SpaceOp;
using velkaron_space::state::StateBuilder;
using velkaron_space::testing::ops_of;
using velkaron_space::testing::RELATIONSHIP;
using velkaron_space::testing::Shared;

Reach reach(std::uint8_t host, std::uint8_t token = 1) {
    Reach r;
    r.endpoints = {Record().with(1, 2u).with(2, "192.0.2.1").with(3, 7000u)};
    r.host.fill(host);
    r.token.fill(token);
    return r;
}

std::vector<std::uint8_t> hosts_of(const std::vector<Reach>& list) {
    std::vector<std::uint8_t> out;
    for (const Reach& r : list) out.push_back(r.host[0]);
    return out;
}

SpaceOp hosts(const Id32& who, std::vector<Reach> list) {
    return rel::set_reach(who, list);
}

TEST(ReachNode, NewestListWinsPerHost) {
    Shared f;
    // One list naming host 1 twice keeps its first record.
    f.write(f.a, hosts(f.a.id(), {reach(1, 1), reach(1, 2), reach(2)}));
    auto now = rel::reach_of(f.space(), f.a.id());
    ASSERT_EQ(hosts_of(now), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(now[0].token[0], 1);

    // Two concurrent lists naming host 1: the one of the higher position wins it.
    const auto heads = f.space().heads();
    const Id32 x = f.write(f.a, hosts(f.a.id(), {reach(1, 3), reach(3)}), heads);
    const Id32 y = f.write(f.a, hosts(f.a.id(), {reach(1, 4)}), heads);
    const bool y_newer = f.position(y) > f.position(x);
    now = rel::reach_of(f.space(), f.a.id());
    EXPECT_EQ(hosts_of(now), (std::vector<std::uint8_t>{1, 3}));
    EXPECT_EQ(now[0].token[0], y_newer ? 4 : 3);
    EXPECT_TRUE(rel::reach_of(f.space(), f.b.id()).empty());
    EXPECT_FALSE(rel::reach_is_set(f.state(), f.b.id()));
    // Every record the space's entries wrote for a stays on record.
    EXPECT_EQ(rel::reach_ever(f.space(), f.a.id()).size(), 6u);
}

TEST(ReachNode, ClearedListsGiveNoReach) {
    Shared f;
    f.write(f.a, hosts(f.a.id(), {reach(1)}));
    const auto heads = f.space().heads();
    f.write(f.a, hosts(f.a.id(), {reach(2)}), heads);
    f.write(f.a, hosts(f.a.id(), {}), heads);
    EXPECT_TRUE(rel::reach_of(f.space(), f.a.id()).empty());
    EXPECT_TRUE(rel::naming_began(f.space(), f.a.id()).empty());

    // Leaving clears the list, which still counts as set.
    Shared g;
    g.write(g.b, hosts(g.b.id(), {reach(1)}));
    const auto leave = rel::leave_ops(g.b.id());
    ASSERT_EQ(leave.size(), 2u);
    EXPECT_EQ(leave[0], SpaceOp::leave());
    g.write(g.b, leave);
    EXPECT_TRUE(rel::reach_of(g.space(), g.b.id()).empty());
    EXPECT_TRUE(rel::reach_is_set(g.state(), g.b.id()));
}

TEST(ReachNode, UnreadableRecordsAreDroppedAndExtraFieldsKept) {
    Shared f;
    Reach extra = reach(3);
    extra.rest = Record().with(7, "kept");
    const Value list = Value::list({Value(reach(1).to_record().without({3})), Value(5u),
                                    Value(reach(2).to_record()), Value(extra.to_record())});
    f.write(f.a, SpaceOp::set(velkaron_space::entry::reach_node_id(f.a.id()), 1, list));
    const auto now = rel::reach_of(f.space(), f.a.id());
    ASSERT_EQ(hosts_of(now), (std::vector<std::uint8_t>{2, 3}));
    EXPECT_EQ(now[1], extra);
    // Written back, the extra field travels on.
    const auto op = rel::set_reach(f.a.id(), now);
    const auto* set = op.get_if<velkaron_space::entry::SpaceOpBody::Set>();
    ASSERT_TRUE(set && set->value && set->value->as_list());
    EXPECT_EQ(*(*set->value->as_list())[1].as_record(), extra.to_record());
    EXPECT_EQ((*set->value->as_list())[1].as_record()->get(7)->as_text()->c_str(),
              std::string("kept"));
}

TEST(ReachNode, EntriesSettingAnotherIdentitysNodeWriteNoReach) {
    Shared f;
    const Id32 own = f.write(f.a, ops_of(hosts(f.a.id(), {reach(1)})));
    EXPECT_EQ(rel::reach_written(*f.space().entry(own)).size(), 1u);
    // The same set signed by b names a's node, not b's own: the space takes the entry into its
    // graph, its state refuses it, and it writes no reach for anyone.
    velkaron_space::entry::SpaceEntryBuilder built(
        f.space().id(), f.space().heads(), f.b.id(),
        velkaron_space::space::author_head(f.b.log(), f.b.key().public_key()),
        f.space().epoch()->epoch);
    built.with_ops(ops_of(hosts(f.a.id(), {reach(2)})));
    auto entry = built.sign(f.b.key());
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_TRUE(rel::reach_written(*entry).empty());
    const Id32 id = entry->id();
    ASSERT_TRUE(f.space().insert_entry(std::move(*entry)).is_placed());
    EXPECT_FALSE(f.state().is_accepted(id));
    EXPECT_EQ(hosts_of(rel::reach_of(f.space(), f.a.id())), (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(rel::naming_began(f.space(), f.a.id()), (std::vector<Id32>{own}));
    EXPECT_TRUE(rel::reach_ever(f.space(), f.b.id()).empty());
}

TEST(ReachNode, PresenceAndRestsOn) {
    Shared f;
    const auto heads = f.space().heads();
    f.write(f.a, rel::set_presence(f.a.id(), Id32{9}), heads);
    f.write(f.a, rel::set_presence(f.a.id(), Id32{4}), heads);
    EXPECT_EQ(rel::presence_of(f.state(), f.a.id()), (std::vector<Id32>{Id32{4}, Id32{9}}));
    f.write(f.a, rel::set_presence(f.a.id(), std::nullopt));
    EXPECT_TRUE(rel::presence_of(f.state(), f.a.id()).empty());

    f.write(f.a, rel::set_rests_on(f.a.id(), Id32{5}));
    EXPECT_EQ(rel::rests_on(f.state(), f.a.id()), (std::vector<Id32>{Id32{5}}));
    EXPECT_EQ(rel::old_no_record_key(), 0x6E6F2D7265636FULL);
    EXPECT_EQ(velkaron_space::numbers::reach_field::RESTS_ON, 0x6E6F207265636FULL);

    // The older field alone is read, and before the current one.
    StateBuilder b(RELATIONSHIP);
    b.reach(f.a.id(), rel::old_no_record_key(), Value(Record().with(1, Id32{1})));
    b.reach(f.a.id(), velkaron_space::numbers::reach_field::RESTS_ON,
            Value(Record().with(1, Id32{2})));
    b.reach(f.a.id(), velkaron_space::numbers::reach_field::RESTS_ON, Value(Id32{3}), Id32{1});
    EXPECT_EQ(rel::rests_on(b.build(), f.a.id()), (std::vector<Id32>{Id32{1}, Id32{2}}));
}

TEST(ReachNode, NamingBeganWhereTheNamingRunsWithoutABreak) {
    Shared f;
    // Named once, then named again (the naming runs on): the first naming.
    const Id32 first = f.write(f.a, hosts(f.a.id(), {reach(1)}));
    f.write(f.b, hosts(f.b.id(), {reach(7)}));
    f.write(f.a, hosts(f.a.id(), {reach(2)}));
    EXPECT_EQ(rel::naming_began(f.space(), f.a.id()), (std::vector<Id32>{first}));

    // Cleared and named again: the new naming.
    f.write(f.a, hosts(f.a.id(), {}));
    const Id32 again = f.write(f.a, hosts(f.a.id(), {reach(3)}));
    EXPECT_EQ(rel::naming_began(f.space(), f.a.id()), (std::vector<Id32>{again}));

    // Two concurrent first namings: both.
    Shared g;
    const auto heads = g.space().heads();
    const Id32 x = g.write(g.b, hosts(g.b.id(), {reach(1)}), heads);
    const Id32 y = g.write(g.b, hosts(g.b.id(), {reach(2)}), heads);
    auto began = rel::naming_began(g.space(), g.b.id());
    std::ranges::sort(began);
    std::vector<Id32> both{x, y};
    std::ranges::sort(both);
    EXPECT_EQ(began, both);
    // Merged on by a later naming, they still begin it.
    g.write(g.b, hosts(g.b.id(), {reach(3)}));
    began = rel::naming_began(g.space(), g.b.id());
    std::ranges::sort(began);
    EXPECT_EQ(began, both);
}

}  // namespace
