// Reading op records, the parent and id readers, the builders and node kinds.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/derive.hpp"
#include "space/entry.hpp"
#include "space/entry_text.hpp"
#include "space/tests/entry_fixture.hpp"

namespace {

using namespace space_test;
namespace derive = velkaron_crypto::derive;
using velkaron_encoding::value::Int;
using Body = SpaceOpBody;

// 2^60 - 1, the largest integer a value takes here; NodeKind cuts larger numbers down to it.
constexpr std::uint64_t MAX_INT = (std::uint64_t{1} << 60) - 1;

// A blob reference with all four of its fields. A record with field 1 alone is refused, as the
// case of the partial blob shows.
Record blob_ref() {
    return Record().with(1, filled_id32(1)).with(2, filled_id32(2)).with(3, 10u).with(4, 1u);
}

TEST(SpaceOpRead, RecordsReadAsTheirOpOrUnparsed) {
    struct Case {
        const char* name;
        Record record;
        std::size_t variant;                  // index in SpaceOpBody::Variant
        std::optional<std::uint64_t> number;  // SpaceOp::number
    };
    // The place of Unparsed, after the twelve readable bodies. Those stand in the order of their
    // op numbers, so numbers 1, 2, 4, 5, 7, 8 and 32 to 37 map to places 0 to 11; an alternative
    // put in between would shift every index in these tables.
    const std::size_t unparsed = 12;
    const Record protocol = Record().with(1, filled_id32(9));
    // An op that cannot be read still tells its number whenever field 0 holds a non-negative
    // integer: op 3 is unparsed with number 3. With field 0 absent, negative or a byte string
    // there is no number. Unknown extra fields do not make an op unreadable, but a known field of
    // the wrong type or length does, even an optional one: a start with flag 2 or a set with
    // beside 2 is unparsed.
    const std::vector<Case> cases = {
        {"no field 0", Record().with(1, 1u), unparsed, std::nullopt},
        {"field 0 = -1", Record().with(0, -1), unparsed, std::nullopt},
        {"field 0 of 32 bytes", Record().with(0, filled_id32(1)), unparsed, std::nullopt},
        {"op 0", Record().with(0, 0u), unparsed, 0},
        {"op 3", Record().with(0, 3u), unparsed, 3},
        {"op 6", Record().with(0, 6u), unparsed, 6},
        {"op 9", Record().with(0, 9u), unparsed, 9},
        {"op 31", Record().with(0, 31u), unparsed, 31},
        {"op 38", Record().with(0, 38u), unparsed, 38},
        {"start with a number", Record().with(0, 1u).with(1, 3u), 0, 1},
        {"start with a 32-byte kind", Record().with(0, 1u).with(1, filled_id32(4)), 0, 1},
        {"start without a kind", Record().with(0, 1u), unparsed, 1},
        {"start with a protocol", Record().with(0, 1u).with(1, 3u).with(5, protocol), 0, 1},
        {"start with a bad protocol",
         Record().with(0, 1u).with(1, 3u).with(5, Record().with(1, node(1))), unparsed, 1},
        {"start judged with no identity",
         Record().with(0, 1u).with(1, 3u).with(8, Value::list({Record().with(2, List{})})),
         unparsed, 1},
        {"start with a cut item of 31 bytes",
         Record().with(0, 1u).with(1, 3u).with(6, Value::list({Value(bytes(31))})), unparsed, 1},
        {"start with flag 2", Record().with(0, 1u).with(1, 3u).with(9, 2u), unparsed, 1},
        {"add", Record().with(0, 2u).with(1, ALICE).with(2, 1u), 1, 2},
        {"add with role -1", Record().with(0, 2u).with(1, ALICE).with(2, -1), unparsed, 2},
        {"add with 31-byte identity", Record().with(0, 2u).with(1, bytes(31)).with(2, 1u), unparsed,
         2},
        {"leave with a text", Record().with(0, 4u).with(1, "x"), 2, 4},
        {"rotate without keys", Record().with(0, 5u), 3, 5},
        {"rotate holding an integer", Record().with(0, 5u).with(1, Value::list({Value(1u)})),
         unparsed, 5},
        {"rotate with a 31-byte key",
         Record().with(0, 5u).with(1, Value::list({Record().with(1, node(1)).with(2, bytes(31))})),
         unparsed, 5},
        {"keep", Record().with(0, 7u).with(1, filled_id32(1)), 4, 7},
        {"keep with a short id",
         Record().with(0, 7u).with(1, filled_id32(1)).with(2, Value::list({Value(bytes(16))})),
         unparsed, 7},
        {"succeed", Record().with(0, 8u).with(1, filled_id32(1)), 5, 8},
        {"succeed without successor", Record().with(0, 8u), unparsed, 8},
        {"create", Record().with(0, 32u).with(1, 2u).with(2, node(0)), 6, 32},
        {"create with a 33-byte kind", Record().with(0, 32u).with(1, bytes(33)).with(2, node(0)),
         unparsed, 32},
        {"create with a 32-byte kind",
         Record().with(0, 32u).with(1, filled_id32(3)).with(2, node(0)), 6, 32},
        {"create without parent", Record().with(0, 32u).with(1, 2u), unparsed, 32},
        {"create under an index, no resolver", Record().with(0, 32u).with(1, 2u).with(2, 0u),
         unparsed, 32},
        {"create with a text parent", Record().with(0, 32u).with(1, 2u).with(2, "p"), unparsed, 32},
        {"create with a 15-byte parent", Record().with(0, 32u).with(1, 2u).with(2, bytes(15)),
         unparsed, 32},
        {"create with a text name field that is an integer",
         Record().with(0, 32u).with(1, 2u).with(2, node(0)).with(3, 5u), unparsed, 32},
        {"create with every field",
         Record().with(0, 32u).with(1, 2u).with(2, node(0)).with(3, "n").with(4, Record().with(1, "text")),
         6, 32},
        {"create with an unknown field",
         Record().with(0, 32u).with(1, 2u).with(2, node(0)).with(3, "n").with(4, Record()).with(9, 1u),
         6, 32},
        {"create with the largest kind",
         Record().with(0, 32u).with(1, MAX_INT).with(2, node(0)).with(3, "n").with(4, Record()), 6, 32},
        {"set without value", Record().with(0, 33u).with(1, node(1)).with(2, 1u), 7, 33},
        {"set beside with a value",
         Record().with(0, 33u).with(1, node(1)).with(2, 1u).with(3, "v").with(4, 1u), 7, 33},
        {"set with beside 0 written", Record().with(0, 33u).with(1, node(1)).with(2, 1u).with(4, 0u),
         7, 33},
        {"set beside without a value",
         Record().with(0, 33u).with(1, node(1)).with(2, 1u).with(4, 1u), 7, 33},
        {"set with a value and beside 0 written",
         Record().with(0, 33u).with(1, node(1)).with(2, 1u).with(3, "v").with(4, 0u), 7, 33},
        {"create with a named kind and every field",
         Record().with(0, 32u).with(1, filled_id32(3)).with(2, node(0)).with(3, "n")
             .with(4, Record().with(2, 1u)),
         6, 32},
        {"set with an unknown field",
         Record().with(0, 33u).with(1, node(1)).with(2, 1u).with(3, 4u).with(7, 1u), 7, 33},
        {"set with beside 2", Record().with(0, 33u).with(1, node(1)).with(2, 1u).with(4, 2u),
         unparsed, 33},
        {"set of a 15-byte node", Record().with(0, 33u).with(1, bytes(15)).with(2, 1u), unparsed,
         33},
        {"move", Record().with(0, 34u).with(1, node(1)).with(2, node(2)), 8, 34},
        {"move without parent", Record().with(0, 34u).with(1, node(1)), unparsed, 34},
        {"delete", Record().with(0, 35u).with(1, node(1)), 9, 35},
        {"delete without node", Record().with(0, 35u), unparsed, 35},
        {"restore", Record().with(0, 36u).with(1, node(1)), 10, 36},
        {"checkpoint without blob", Record().with(0, 37u), 11, 37},
        {"checkpoint with a blob", Record().with(0, 37u).with(3, blob_ref()), 11, 37},
        {"checkpoint with a partial blob",
         Record().with(0, 37u).with(3, Record().with(1, filled_id32(1))), unparsed, 37},
        {"checkpoint with a short root", Record().with(0, 37u).with(2, bytes(31)), unparsed, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SpaceOp op = SpaceOp::from_record(c.record);
        EXPECT_EQ(op.body().v.index(), c.variant);
        EXPECT_EQ(op.number(), c.number);
        if (const auto* u = op.get_if<Body::Unparsed>()) {
            // The unparsed body holds the number itself, and it must agree with what the op
            // reports.
            EXPECT_EQ(u->number, c.number);
        }
        // The record is kept whole, unknown fields included, whether as its bytes or as the
        // body that writes them again.
        EXPECT_EQ(op.record(), c.record);
        EXPECT_EQ(op.encoded(), c.record.encode());
        // The length is asked for separately from the bytes, so it must be right for both ways an
        // op may be held.
        EXPECT_EQ(op.encoded_len(), c.record.encoded_len());
        const SpaceOp copy = op;
        EXPECT_EQ(copy, op);
        EXPECT_EQ(copy.record(), c.record);
        // Without a resolver the two ways of reading give equal ops.
        EXPECT_EQ(copy, SpaceOp::read(c.record));
        // Over an op that keeps its bytes and over one that writes them from its body, and
        // moved on: the same record and bytes.
        for (const Record& before : {Record().with(0, 3u).with(1, 2u), Record().with(0, 36u).with(1, node(2))}) {
            // The first op, number 3, is unparsed and keeps its bytes; the second, a restore, is
            // held as its body. Assigning must replace whatever was there: bytes left over from op
            // 3 would show up as the wrong record.
            SpaceOp assigned = SpaceOp::from_record(before);
            assigned = copy;
            EXPECT_EQ(assigned, op);
            // After the move only `taken` is looked at; `assigned` gives no promise about its
            // content any more.
            const SpaceOp taken = std::move(assigned);
            EXPECT_EQ(taken.encoded(), c.record.encode());
            EXPECT_EQ(taken.record(), c.record);
        }
    }
}

TEST(SpaceOpRead, OptionalFieldsTakeTheirDefaults) {
    // The defaults live in the body alone. The op's record still lacks the absent fields, as the
    // test above demands, so an absent name and a name written as \"\" read alike but remain
    // different records.
    const SpaceOp create = SpaceOp::from_record(Record().with(0, 32u).with(1, 2u).with(2, node(0)));
    const auto* c = create.get_if<Body::Create>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, "");
    EXPECT_TRUE(c->fields.empty());
    EXPECT_EQ(c->kind, NodeKind::uint(2));

    const SpaceOp set = SpaceOp::from_record(Record().with(0, 33u).with(1, node(1)).with(2, 1u));
    const auto* s = set.get_if<Body::Set>();
    ASSERT_NE(s, nullptr);
    // No value is kept apart from every value that could be written, so a set without field 3 is
    // not a set to an empty text.
    EXPECT_FALSE(s->value.has_value());
    EXPECT_FALSE(s->beside);

    // A rotate without field 1 reads as one with no keys, though the builder below writes an empty
    // list for the same thing.
    const SpaceOp rotate = SpaceOp::from_record(Record().with(0, 5u));
    ASSERT_TRUE(rotate.is<Body::Rotate>());
    EXPECT_TRUE(rotate.get_if<Body::Rotate>()->keys.empty());

    const SpaceOp checkpoint = SpaceOp::from_record(Record().with(0, 37u));
    const auto* k = checkpoint.get_if<Body::Checkpoint>();
    ASSERT_NE(k, nullptr);
    // An absent frontier becomes an empty list, while root and blob stay unset.
    EXPECT_TRUE(k->frontier.empty());
    EXPECT_FALSE(k->root);
    EXPECT_FALSE(k->blob);
}

TEST(SpaceOpReaders, ParentIdsAndEpochKeysReportTheirFailures) {
    // Stands in for the caller's lookup of a parent written as an integer: index 0 gives a node
    // and any other index none, which covers the found and the unknown case.
    auto resolve_zero = [](std::uint64_t n) -> std::optional<NodeId> {
        if (n == 0) return node(0x70);
        return std::nullopt;
    };
    struct ParentCase {
        const char* name;
        Record record;
        std::optional<NodeId> parent;
        std::string message;
    };
    // A byte string of the wrong length is reported as an encoding error naming field 2 and both
    // lengths. An index without a node, a negative number, a text and a record share one message,
    // and only a missing field is called \"no parent\". The messages are compared in full, so
    // changing their wording changes this test.
    const std::vector<ParentCase> parents = {
        {"bytes", Record().with(2, node(3)), node(3), ""},
        {"resolved index", Record().with(2, 0u), node(0x70), ""},
        {"absent", Record(), std::nullopt, "malformed entry: no parent"},
        {"15 bytes", Record().with(2, bytes(15)), std::nullopt,
         "encoding: field 2: expected 16 bytes, found 15"},
        {"unresolved index", Record().with(2, 1u), std::nullopt,
         "malformed entry: a parent that names no node"},
        {"negative", Record().with(2, -1), std::nullopt,
         "malformed entry: a parent that names no node"},
        {"text", Record().with(2, "a"), std::nullopt,
         "malformed entry: a parent that names no node"},
        {"record", Record().with(2, Record()), std::nullopt,
         "malformed entry: a parent that names no node"},
    };
    for (const ParentCase& c : parents) {
        SCOPED_TRACE(c.name);
        auto got = parent_of(c.record, resolve_zero);
        // A case with a parent expects success; one without expects failure with the given
        // message.
        if (c.parent) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *c.parent);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.message);
        }
    }

    // ids: absent is empty, repeats and order kept, a bad item names the field.
    auto none = ids(Record(), 2, "keep");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto repeated = ids(Record().with(2, Value::list({Value(filled_id32(2)), Value(filled_id32(1)),
                                                      Value(filled_id32(2))})),
                        2, "keep");
    ASSERT_TRUE(repeated);
    // The repeated id stays and nothing is sorted; a caller that needs distinct or ordered ids has
    // to see to it.
    EXPECT_EQ(*repeated, (std::vector<Id32>{filled_id32(2), filled_id32(1), filled_id32(2)}));
    auto bad = ids(Record().with(2, Value::list({Value(bytes(33))})), 2, "left out");
    ASSERT_FALSE(bad);
    // The last argument is the name put into the error when an item is not 32 bytes long. A field
    // that is not a list at all, as in the next check, fails earlier, with an error of kind
    // Encoding.
    EXPECT_EQ(bad.error(), Error::malformed("left out"));
    auto not_list = ids(Record().with(2, filled_id32(1)), 2, "frontier");
    ASSERT_FALSE(not_list);
    EXPECT_EQ(not_list.error().kind(), Error::Kind::Encoding);

    auto missing = id16(Record());
    // id16 reads field 1, so an empty record fails with that field's number in the message.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "encoding: missing field 1");

    auto keys = epoch_keys(Record().with(1, Value::list({Value(1u)})));
    // One item that is not a record fails the whole list; the readable keys are not returned
    // without it.
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error(), Error::malformed("epoch keys"));
    // The id need not match its key here.
    const EpochKey key = epoch_key(5);
    auto unchecked =
        epoch_keys(Record().with(1, Value::list({Record().with(1, node(9)).with(2, key.bytes())})));
    ASSERT_TRUE(unchecked);
    ASSERT_EQ(unchecked->size(), 1u);
    // The id comes back as written, node(9), and not as the id the key itself would give.
    EXPECT_EQ((*unchecked)[0].id, node(9));
    EXPECT_EQ((*unchecked)[0].key, key);
}

TEST(SpaceOpBuilders, WriteTheirRecordsExactly) {
    const EpochKey k1 = epoch_key(1);
    const EpochKey k2 = epoch_key(2);
    const std::vector<EpochKey> keys = {k1, k2};
    // In descending order, so that a builder that sorted its ids would be caught.
    const std::vector<Id32> two = {filled_id32(2), filled_id32(1)};
    const std::vector<Id32> empty;
    Succession succession;
    succession.predecessor = filled_id32(7);
    succession.initial = blob_ref();
    // One identity with an empty list and one with an id: the empty list must still be written as
    // field 2 of its item, unlike the empty cut of the whole succession, which writes no field 6.
    succession.judged_with = {{ALICE, {}}, {BOB, {filled_id32(3)}}};
    succession.flag = true;
    const Record protocol = Record().with(1, filled_id32(9));

    struct Case {
        const char* name;
        SpaceOp op;
        Record record;
        std::size_t variant;
    };
    // What a builder leaves out matters as much as what it writes. create writes an empty name and
    // empty fields, and keep and rotate write an empty list, but succeed without ids writes no
    // field 2 and a plain set no field 4. A start takes the low 32 bits of its number: 2^32 + 5
    // becomes 5. The builders that name a parent by index, create_under and mv_under, give variant
    // 12, since an index cannot be read without a resolver.
    const std::vector<Case> cases = {
        {"start", SpaceOp::start(NodeKind::uint(3)), Record().with(0, 1u).with(1, 3u), 0},
        {"start keeps the low 32 bits of a number",
         SpaceOp::start(NodeKind::uint((std::uint64_t{1} << 32) + 5)),
         Record().with(0, 1u).with(1, 5u), 0},
        {"start_with, empty cut writes no field 6",
         SpaceOp::start_with(NodeKind::named(filled_id32(4)), protocol, succession),
         Record()
             .with(0, 1u)
             .with(1, filled_id32(4))
             .with(3, filled_id32(7))
             .with(4, blob_ref())
             .with(5, protocol)
             .with(8, Value::list(
                          {Record().with(1, ALICE).with(2, List{}),
                           Record().with(1, BOB).with(2, Value::list({Value(filled_id32(3))}))}))
             .with(9, 1u),
         0},
        {"add_member", SpaceOp::add_member(BOB, 2), Record().with(0, 2u).with(1, BOB).with(2, 2u),
         1},
        {"add_agent", SpaceOp::add_agent(BOB, 1, filled_id32(8)),
         Record().with(0, 2u).with(1, BOB).with(2, 1u).with(3, filled_id32(8)), 1},
        {"leave", SpaceOp::leave(), Record().with(0, 4u), 2},
        {"rotate", SpaceOp::rotate(keys),
         Record().with(0, 5u).with(1, Value::list({Record().with(1, k1.id()).with(2, k1.bytes()),
                                                   Record().with(1, k2.id()).with(2, k2.bytes())})),
         3},
        {"rotate with no keys", SpaceOp::rotate({}), Record().with(0, 5u).with(1, List{}), 3},
        {"keep with an empty list", SpaceOp::keep(filled_id32(1), empty),
         Record().with(0, 7u).with(1, filled_id32(1)).with(2, List{}), 4},
        {"succeed", SpaceOp::succeed(filled_id32(1)), Record().with(0, 8u).with(1, filled_id32(1)),
         5},
        {"succeed_with keeps order", SpaceOp::succeed_with(filled_id32(1), two),
         Record()
             .with(0, 8u)
             .with(1, filled_id32(1))
             .with(2, Value::list({Value(filled_id32(2)), Value(filled_id32(1))})),
         5},
        {"create", SpaceOp::create(NodeKind::uint(2), node(0), "", Record().with(1, 1u)),
         Record()
             .with(0, 32u)
             .with(1, 2u)
             .with(2, node(0))
             .with(3, "")
             .with(4, Record().with(1, 1u)),
         6},
        {"create_under index 0", SpaceOp::create_under(NodeKind::uint(2), 0, "n", Record()),
         Record().with(0, 32u).with(1, 2u).with(2, 0u).with(3, "n").with(4, Record()), 12},
        {"set", SpaceOp::set(node(1), 3, Value("v")),
         Record().with(0, 33u).with(1, node(1)).with(2, 3u).with(3, "v"), 7},
        {"set without value", SpaceOp::set(node(1), 3, std::nullopt),
         Record().with(0, 33u).with(1, node(1)).with(2, 3u), 7},
        {"set_beside", SpaceOp::set_beside(node(1), 3, Value(1u)),
         Record().with(0, 33u).with(1, node(1)).with(2, 3u).with(3, 1u).with(4, 1u), 7},
        {"mv", SpaceOp::mv(node(1), node(2), ""),
         Record().with(0, 34u).with(1, node(1)).with(2, node(2)).with(3, ""), 8},
        {"mv_under", SpaceOp::mv_under(node(1), 4, "x"),
         Record().with(0, 34u).with(1, node(1)).with(2, 4u).with(3, "x"), 12},
        {"delete", SpaceOp::delete_(node(1)), Record().with(0, 35u).with(1, node(1)), 9},
        {"delete_beside", SpaceOp::delete_beside(node(1)),
         Record().with(0, 35u).with(1, node(1)).with(2, 1u), 9},
        {"restore", SpaceOp::restore(node(1)), Record().with(0, 36u).with(1, node(1)), 10},
        {"checkpoint with an empty frontier", SpaceOp::checkpoint(empty, filled_id32(5)),
         Record().with(0, 37u).with(1, List{}).with(2, filled_id32(5)), 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.op.record(), c.record);
        EXPECT_EQ(c.op.body().v.index(), c.variant);
        // What a reader makes of the same record without a resolver.
        EXPECT_EQ(c.op, SpaceOp::from_record(c.record));
    }

    // Picks the start_with case by its position in the table, as the rotate case is picked by 6
    // below; a case put in ahead of either one moves it.
    const auto* start = cases[2].op.get_if<Body::Start>();
    ASSERT_NE(start, nullptr);
    // The record has no field 6, and the empty cut is still read back as empty, so the whole
    // succession compares equal.
    EXPECT_EQ(start->succession, succession);
    EXPECT_EQ(start->protocol, protocol);
    const auto* rotate = cases[6].op.get_if<Body::Rotate>();
    ASSERT_NE(rotate, nullptr);
    ASSERT_EQ(rotate->keys.size(), 2u);
    // The second key shows that the order of the keys is kept and that each id belongs to its own
    // key.
    EXPECT_EQ(rotate->keys[1].id, k2.id());
    EXPECT_EQ(rotate->keys[1].key, k2);
}

TEST(SpaceOpBuilders, WithParentReplacesFieldTwoOnly) {
    // Unparsed at first, because its parent is the index 0. Giving it a node as parent makes the
    // same record readable as a create.
    const SpaceOp under = SpaceOp::create_under(NodeKind::uint(2), 0, "n", Record().with(1, 1u));
    const SpaceOp placed = SpaceOp::with_parent(under, node(6));
    const auto* create = placed.get_if<Body::Create>();
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->parent, node(6));
    // Leaves field 2 out on both sides: the kind, the name and the fields must come through
    // untouched.
    EXPECT_EQ(placed.record().without({2}), under.record().without({2}));

    // The other way round, an index in place of the node turns a readable create into an unparsed
    // op. The record still holds the new parent, 3, for a reader that has a resolver.
    const SpaceOp back = SpaceOp::with_parent(placed, std::uint32_t{3});
    EXPECT_TRUE(back.is_unparsed());
    EXPECT_EQ(*back.record().get(2), Value(3u));

    const SpaceOp moved = SpaceOp::with_parent(SpaceOp::mv_under(node(1), 0, "m"), node(7));
    // A move has its parent in field 2 as well, so the same replacement works for it.
    ASSERT_TRUE(moved.is<Body::Move>());
    EXPECT_EQ(moved.get_if<Body::Move>()->parent, node(7));
}

TEST(NodeKind, ValueForms) {
    // A number above the limit is cut down to the largest one: 2^62 becomes 2^60 - 1 and does not
    // wrap round. SpaceOp::start differs, keeping the low 32 bits.
    EXPECT_EQ(NodeKind::uint(std::uint64_t{1} << 62).to_value(), Value(MAX_INT));
    EXPECT_EQ(NodeKind::uint(7).to_value(), Value(7u));
    EXPECT_EQ(NodeKind::named(filled_id32(3)).to_value(), Value(filled_id32(3)));
    // A kind is a non-negative integer or exactly 32 bytes. Anything else gives no kind instead of
    // an error, here a negative number, 16 bytes and a text.
    EXPECT_EQ(NodeKind::from_value(Value(-5)), std::nullopt);
    EXPECT_EQ(NodeKind::from_value(Value(bytes(16))), std::nullopt);
    EXPECT_EQ(NodeKind::from_value(Value("x")), std::nullopt);
    EXPECT_EQ(NodeKind::from_value(Value(filled_id32(3))), NodeKind::named(filled_id32(3)));
    EXPECT_EQ(NodeKind::from_value(Value(0u)), NodeKind::uint(0));
    // Kinds have one order across both forms: even the largest number comes before a named kind.
    EXPECT_LT(NodeKind::uint(MAX_INT), NodeKind::named(filled_id32(0)));
}

TEST(DerivedId, HashesEntryIdAndVarint) {
    const Id32 entry = filled_id32(0x3c);
    // Works out the id independently of the code under test: the hash of the entry's 32 bytes
    // followed by the varint, cut to its first 16 bytes. The varint bytes are given by hand, so a
    // wrong encoding of the index cannot hide in both sides.
    auto expect = [&](std::vector<std::uint8_t> varint) {
        std::vector<std::uint8_t> input(entry.begin(), entry.end());
        input.insert(input.end(), varint.begin(), varint.end());
        const auto digest = derive::hash(input);
        NodeId out;
        std::copy(digest.begin(), digest.begin() + 16, out.begin());
        return out;
    };
    EXPECT_EQ(derived_id(entry, 0), expect({0x00}));
    // 127 is the largest index that fits in one byte. From 128 on, each byte carries seven bits,
    // lowest first, with the top bit set when more follow: 300 is 2 * 128 + 44, so the bytes are
    // 44 | 0x80 = 0xac and then 0x02.
    EXPECT_EQ(derived_id(entry, 127), expect({0x7f}));
    EXPECT_EQ(derived_id(entry, 128), expect({0x80, 0x01}));
    EXPECT_EQ(derived_id(entry, 300), expect({0xac, 0x02}));
}

TEST(SpaceOpDebug, RotateKeysNeverShow) {
    const EpochKey key = epoch_key(0x5e);
    const std::vector<EpochKey> keys = {key};
    const std::string key_hex = velkaron_space::entry::text::hex(key.bytes());
    const SpaceOp rotate = SpaceOp::rotate(keys);
    // Looks for just the first eight hex digits, four bytes of the key, so that even a shortened
    // print of the key fails the test. The next check makes sure the keys are still mentioned, so
    // an empty text would not pass.
    EXPECT_EQ(rotate.debug().find(key_hex.substr(0, 8)), std::string::npos);
    EXPECT_NE(rotate.debug().find("EpochKey("), std::string::npos);
    // The raw record's text form would show the bytes ("5e5e..."); an unreadable rotate must not.
    Record broken = rotate.record();
    broken.insert(3, 1u);
    // The integer beside the key makes the rotate unreadable, yet the real key bytes are still in
    // the record the op keeps. The debug text may therefore give the op number and nothing from
    // the record.
    broken.insert(1, Value::list({Record().with(1, key.id()).with(2, key.bytes()), Value(1u)}));
    const SpaceOp unreadable = SpaceOp::from_record(broken);
    ASSERT_TRUE(unreadable.is_unparsed());
    EXPECT_EQ(unreadable.debug(), "Unparsed(5, ..)");
}

}  // namespace
