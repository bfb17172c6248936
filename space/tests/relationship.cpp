/*
 * Checks how reach records are read from a record and collected from an entry. One test takes a
 * single record through read_reach and back through to_record; the other signs an entry holding
 * several sets and checks which records reach_written returns. Both build their records with
 * reach_record, whose host number marks each one so results can be told apart.
 */
#include "space/relationship.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "space/tests/entry_fixture.hpp"

namespace {

using namespace space_test;
using velkaron_space::relationship::Reach;
using velkaron_space::relationship::reach_written;
using velkaron_space::relationship::read_reach;

Record reach_record(std::uint8_t host) {
    return Record()
        .with(1, Value::list({Record().with(1, "udp").with(2, 9000u)}))
        .with(2, filled_id32(host))
        .with(3, node(host));
}

// The ops are taken by value, so a caller can pass the same vector again. The signing key is key_a
// whichever author is given.
SpaceEntry entry_of(const Id32& author, std::vector<SpaceOp> ops) {
    SpaceEntryBuilder b(filled_id32(0x5a), std::vector<Id32>{filled_id32(1)}, author,
                        filled_id32(0xc1), epoch_key(1).id());
    b.with_ops(std::move(ops));
    return *b.sign(key_a());
}

TEST(Reach, ReadKeepsOtherFieldsAndWritesThemBack) {
    const Record with_extra = reach_record(7).with(7, "kept");
    const auto reach = read_reach(with_extra);
    ASSERT_TRUE(reach);
    EXPECT_EQ(reach->host, filled_id32(7));
    EXPECT_EQ(reach->token, node(7));
    ASSERT_EQ(reach->endpoints.size(), 1u);
    EXPECT_EQ(reach->rest, Record().with(7, "kept"));
    EXPECT_EQ(reach->to_record(), with_extra);

    // Each record breaks one field: no token, an endpoint that is a number instead of a record,
    // and a node id where the 32-byte host belongs.
    EXPECT_FALSE(read_reach(reach_record(7).without({3})));
    EXPECT_FALSE(read_reach(reach_record(7).with(1, Value::list({Value(1u)}))));
    EXPECT_FALSE(read_reach(reach_record(7).with(2, node(1))));
}

TEST(Reach, WrittenAreTheAuthorsOwnListsInOpOrder) {
    const NodeId own = reach_node_id(ALICE);
    // Hosts 1, 3 and 8 survive. Within the first list, the number and the record without field 3
    // are skipped without dropping their neighbours. Host 4 sits on BOB's node, 5 in field 2, and
    // 6 is a bare record, not a list.
    const std::vector<SpaceOp> ops = {
        SpaceOp::set(own, 1,
                     Value::list({Value(reach_record(1)), Value(2u),
                                  Value(reach_record(2).without({3})), Value(reach_record(3))})),
        SpaceOp::set(reach_node_id(BOB), 1, Value::list({Value(reach_record(4))})),
        SpaceOp::set(own, 2, Value::list({Value(reach_record(5))})),
        SpaceOp::set(own, 1, std::nullopt),
        SpaceOp::set(own, 1, Value(reach_record(6))),
        SpaceOp::leave(),
        SpaceOp::set_beside(own, 1, Value::list({Value(reach_record(8))})),
    };
    const auto written = reach_written(entry_of(ALICE, ops));
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].host, filled_id32(1));
    EXPECT_EQ(written[1].host, filled_id32(3));
    EXPECT_EQ(written[2].host, filled_id32(8));
    // The same sets written by another author name another reach node.
    EXPECT_TRUE(reach_written(entry_of(BOB, {ops[0]})).empty());
    // A skeleton keeps sets of the own reach node, so it writes the same.
    EXPECT_EQ(reach_written(entry_of(ALICE, ops).skeleton()).size(), 3u);
}

}  // namespace
