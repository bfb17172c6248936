// The light holder's file: what the writer puts in it, that it reads back to the same parts,
// and every malformed file refused with the right error.

#include "space/light.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "space/numbers.hpp"

namespace {

using velkaron_encoding::value::List;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::EpochId;
using velkaron_space::entry::Id32;
using velkaron_space::entry::SpaceEntry;
using velkaron_space::entry::SpaceOp;
using velkaron_space::error::Error;
using velkaron_space::space::LightParts;

// The two numbers fill the first two bytes and the rest stay zero, so two ids differ exactly when
// their pairs differ: id(1) and id(1, 0xa) are distinct.
Id32 id(std::uint8_t a, std::uint8_t b = 0) {
    Id32 out{};
    out[0] = a;
    out[1] = b;
    return out;
}

// The space that the reader is told of; it also serves as the genesis id that the first skeleton
// names as its parent.
const Id32 SPACE = id(0xaa);

// The `who` byte goes into three ids with a different second byte each, so skeletons with the same
// `who` share all three values and a new `who` brings three new ones. The epoch is the same for
// every skeleton. The tests of the shared tables depend on this.
SpaceEntry skeleton(const Id32& entry, std::vector<Id32> parents, std::uint8_t who = 1,
                    std::optional<std::uint64_t> time = std::nullopt,
                    std::vector<SpaceOp> ops = {}) {
    EpochId epoch{};
    epoch[0] = 0xe0;
    return SpaceEntry::make_skeleton(SPACE, std::move(parents), id(who, 0xa), id(who, 0xc),
                                     std::move(ops), time, epoch, entry, id(who, 0x5));
}

// The reader asks only that the state be a record; the empty one in the next test passes as well.
Record state_record() {
    return Record().with(0, 13u).with(1, List{});
}

// Three skeletons: the first on the genesis, the second on the first and on an entry held in
// full, the third by another writer with a time and ops.
LightParts sample() {
    LightParts p;
    // Deliberately not in ascending order: the file must give the list back as it was, since the
    // tests compare whole LightParts.
    p.frontier = {id(9), id(8)};
    p.checkpoint = id(7);
    p.state = state_record();
    p.skeletons.push_back(skeleton(id(1), {SPACE}));
    p.skeletons.push_back(skeleton(id(2), {id(1), id(5)}));
    p.skeletons.push_back(
        skeleton(id(3), {id(2)}, 2, 1234,
                 {SpaceOp::from_record(Record().with(0, 32u)), SpaceOp::add_member(id(4), 1)}));
    p.by_id = {id(0x51), id(0x52)};
    p.valid_before = id(0xbb);
    return p;
}

// Gives the written file as a record, which the tests either inspect or change in one place and
// encode again.
Record top_of(const LightParts& p) {
    auto r = Record::decode(p.encode());
    EXPECT_TRUE(r);
    return *r;
}

TEST(LightFile, EmptyHolderWritesEveryFieldButTheCheckpointAndReadsBack) {
    LightParts p;
    p.frontier = {id(1)};
    p.state = Record();
    p.valid_before = id(2);
    const Record top = top_of(p);
    std::vector<std::uint64_t> fields;
    for (const auto& [n, v] : top) fields.push_back(n);
    // Field 2, the checkpoint, is the one left out when there is none. The lists and tables are
    // written even when empty, so a reader can demand most of them.
    EXPECT_EQ(fields, (std::vector<std::uint64_t>{1, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(top.get(4)->as_list()->size(), 0u);
    EXPECT_EQ(top.get(5)->as_bytes()->size(), 0u);
    EXPECT_TRUE(top.get(3)->is_record());
    for (std::uint64_t t : {7, 8, 9, 10}) EXPECT_EQ(top.get(t)->as_list()->size(), 0u);

    auto back = LightParts::decode(p.encode(), SPACE);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);
}

TEST(LightFile, SkeletonsShareTableValuesAndNameEarlierSkeletonsByPosition) {
    const LightParts p = sample();
    const Record top = top_of(p);
    const List& records = *top.get(4)->as_list();
    ASSERT_EQ(records.size(), 3u);
    const Record& first = *records[0].as_record();
    const Record& second = *records[1].as_record();
    const Record& third = *records[2].as_record();
    // Fields 3 to 6 are positions in the tables of authors, signers, cites values and epochs,
    // which are fields 7 to 10. The first skeleton puts its values at 0 and the second, by the
    // same writer, finds them there.
    for (std::uint64_t f : {3, 4, 5, 6}) {
        EXPECT_EQ(*first.get(f), Value(0u)) << f;
        EXPECT_EQ(*second.get(f), Value(0u)) << f;
    }
    // The third has its own author, signer and cites value but the same epoch.
    EXPECT_EQ(*third.get(3), Value(1u));
    EXPECT_EQ(*third.get(4), Value(1u));
    EXPECT_EQ(*third.get(5), Value(1u));
    EXPECT_EQ(*third.get(6), Value(0u));
    EXPECT_EQ(top.get(7)->as_list()->size(), 2u);
    EXPECT_EQ(top.get(10)->as_list()->size(), 1u);

    // A parent held in full is its id; an earlier skeleton is its position.
    EXPECT_EQ(*first.get(2), Value(List{Value(SPACE)}));
    // The parents of the second are id(1), which is skeleton 0 and so written as 0, and id(5),
    // which is no skeleton and so written out. The third has id(2), skeleton 1, as its one parent.
    EXPECT_EQ(*second.get(2), Value(List{Value(0u), Value(id(5))}));
    EXPECT_EQ(*third.get(2), Value(List{Value(1u)}));
    // Time and ops are left out when a skeleton has none, instead of being written as empty.
    EXPECT_FALSE(first.contains(7));
    EXPECT_FALSE(first.contains(8));
    EXPECT_EQ(*third.get(7), Value(1234u));
    EXPECT_EQ(third.get(8)->as_list()->size(), 2u);

    // The sealed ids are one byte string.
    EXPECT_EQ(top.get(5)->as_bytes()->size(), 64u);

    auto back = LightParts::decode(p.encode(), SPACE);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);
    // Reading and writing again gives the same bytes, so tables and positions are rebuilt in the
    // same order.
    EXPECT_EQ(back->encode(), p.encode());
}

TEST(LightFile, SkeletonsReadBackBelongToTheSpaceGivenToTheReader) {
    const Id32 other = id(0xcc);
    // The skeleton records do not name their space; the reader gives them the one it is passed,
    // even when the file was written for another.
    auto back = LightParts::decode(sample().encode(), other);
    ASSERT_TRUE(back) << back.error();
    for (const SpaceEntry& s : back->skeletons) {
        EXPECT_TRUE(s.is_skeleton());
        EXPECT_EQ(s.space(), other);
        EXPECT_FALSE(s.wraps_hash());
    }
}

TEST(LightFile, UnknownFieldsAreIgnoredAndUnreadableOpsKept) {
    Record top = top_of(sample());
    // The numbers are just past the known ones: the top record uses fields up to 10 and a skeleton
    // record fields up to 8.
    top.insert(11, "later");
    List records = *top.get(4)->as_list();
    Record first = *records[0].as_record();
    first.insert(9, "extra");
    // An op record that does not read as its number demands.
    first.insert(8, List{Value(Record().with(0, 33u).with(1, "not a node"))});
    // The list and the record are copies, so each change has to be put back, the record into the
    // list and the list into the top record.
    records[0] = Value(first);
    top.insert(4, Value(records));
    auto back = LightParts::decode(top.encode(), SPACE);
    ASSERT_TRUE(back) << back.error();
    // One op that does not read does not cost the file: it is kept as unparsed. An op item that is
    // no record at all is refused, as a case below shows.
    ASSERT_EQ(back->skeletons[0].ops().size(), 1u);
    EXPECT_TRUE(back->skeletons[0].ops()[0].is_unparsed());
}

TEST(LightFile, AbsentFrontierReadsAsEmpty) {
    Record top = top_of(sample());
    (void)top.remove(1);
    // A missing frontier is allowed, unlike the state, the sealed ids and the valid-before field,
    // whose absence is an error.
    auto back = LightParts::decode(top.encode(), SPACE);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(back->frontier.empty());
}

// Malformed demands the exact error of the file reader. Encoding checks the kind alone, for faults
// found while a single field is read, whose message depends on the field.
enum class Want { Malformed, Encoding };

struct MalformedCase {
    std::string name;
    std::function<void(Record&)> change;
    Want want;
};

// Changes field `f` of skeleton record `i`.
std::function<void(Record&)> in_skeleton(std::size_t i, std::function<void(Record&)> change) {
    // Captures by value, because the returned function runs only later, in the test's loop, when
    // the arguments are gone. It changes a copy of the record and writes it back through the list;
    // `i` must be one of the sample's three skeletons.
    return [=](Record& top) {
        List records = *top.get(4)->as_list();
        Record r = *records[i].as_record();
        change(r);
        records[i] = Value(r);
        top.insert(4, Value(records));
    };
}

std::function<void(Record&)> set_top(std::uint64_t f, Value v) {
    return [=](Record& top) { top.insert(f, v); };
}
std::function<void(Record&)> drop_top(std::uint64_t f) {
    return [=](Record& top) { (void)top.remove(f); };
}
std::function<void(Record&)> set_in(std::size_t i, std::uint64_t f, Value v) {
    return in_skeleton(i, [=](Record& r) { r.insert(f, v); });
}
std::function<void(Record&)> drop_in(std::size_t i, std::uint64_t f) {
    return in_skeleton(i, [=](Record& r) { (void)r.remove(f); });
}

TEST(LightFile, MalformedFilesAreRefused) {
    const std::vector<std::uint8_t> b31(31, 1), b33(33, 1), b32(32, 1);
    // The bounds follow from the sample. It has one epoch, so position 1 is past the table, and
    // two authors, so position 2 is. A parent's position must be below the skeleton's own: 1 in
    // skeleton 1 and 2 in skeleton 0 both fail. 33 bytes of sealed ids are no whole number of
    // 32-byte ids. A missing author, signer or cites position is Malformed, while a missing epoch
    // position is Encoding.
    const std::vector<MalformedCase> cases = {
        {"epoch table item of 32 bytes", set_top(10, List{Value(b32)}), Want::Malformed},
        {"author table item of 31 bytes", set_top(7, List{Value(b31)}), Want::Malformed},
        {"cites table not a list", set_top(9, "text"), Want::Encoding},
        {"signer table item a text", set_top(8, List{Value("x")}), Want::Malformed},
        {"skeleton list not a list", set_top(4, 5u), Want::Encoding},
        {"skeleton item not a record", set_top(4, List{Value(1u)}), Want::Malformed},
        {"parents missing", drop_in(0, 2), Want::Encoding},
        {"parents a text", set_in(0, 2, "x"), Want::Encoding},
        {"parent at its own position", set_in(1, 2, List{Value(1u)}), Want::Malformed},
        {"parent at a later position", set_in(0, 2, List{Value(2u)}), Want::Malformed},
        {"negative parent", set_in(1, 2, List{Value(-1)}), Want::Malformed},
        {"parent of 31 bytes", set_in(0, 2, List{Value(b31)}), Want::Malformed},
        {"parent a text", set_in(0, 2, List{Value("p")}), Want::Malformed},
        {"epoch position missing", drop_in(0, 6), Want::Encoding},
        {"epoch position past the table", set_in(0, 6, 1u), Want::Malformed},
        {"epoch position negative", set_in(0, 6, -1), Want::Encoding},
        {"ops not a list", set_in(2, 8, 3u), Want::Encoding},
        {"op item not a record", set_in(2, 8, List{Value(32u)}), Want::Malformed},
        {"id missing", drop_in(0, 1), Want::Encoding},
        {"id of 31 bytes", set_in(0, 1, b31), Want::Encoding},
        {"author position missing", drop_in(0, 3), Want::Malformed},
        {"signer position missing", drop_in(0, 4), Want::Malformed},
        {"cites position missing", drop_in(0, 5), Want::Malformed},
        {"author position past the table", set_in(2, 3, 2u), Want::Malformed},
        {"signer position past the table", set_in(2, 4, 9u), Want::Malformed},
        {"cites position past the table", set_in(0, 5, 2u), Want::Malformed},
        {"author position a text", set_in(0, 3, "a"), Want::Encoding},
        {"time a text", set_in(0, 7, "t"), Want::Encoding},
        {"sealed ids of 33 bytes", set_top(5, b33), Want::Malformed},
        {"sealed ids missing", drop_top(5), Want::Encoding},
        {"sealed ids a list", set_top(5, List{}), Want::Encoding},
        {"frontier item of 31 bytes", set_top(1, List{Value(b31)}), Want::Malformed},
        {"frontier not a list", set_top(1, b32), Want::Encoding},
        {"checkpoint of 31 bytes", set_top(2, b31), Want::Encoding},
        {"state missing", drop_top(3), Want::Malformed},
        {"state not a record", set_top(3, List{}), Want::Malformed},
        {"valid-before missing", drop_top(6), Want::Encoding},
        {"valid-before of 33 bytes", set_top(6, b33), Want::Encoding},
    };
    for (const MalformedCase& c : cases) {
        // Every case starts from a fresh sound file, so the one change is the only thing that can
        // make it fail.
        Record top = top_of(sample());
        c.change(top);
        auto back = LightParts::decode(top.encode(), SPACE);
        ASSERT_FALSE(back) << c.name;
        if (c.want == Want::Malformed) {
            EXPECT_EQ(back.error(), Error::malformed("light holder's file")) << c.name;
        } else {
            EXPECT_EQ(back.error().kind(), Error::Kind::Encoding) << c.name << ": " << back.error();
        }
    }
}

TEST(LightFile, BytesThatAreNotOneCanonicalRecordAreMalformed) {
    std::vector<std::uint8_t> bytes = sample().encode();
    // In turn: nothing, bytes that do not decode, a sound encoding of a list where a record is
    // due, one byte too many, and one byte too few. All must give the same error, so a caller need
    // not tell them apart.
    const std::vector<std::vector<std::uint8_t>> cases = {
        {},
        {0xff, 0xff, 0xff},
        Value(List{}).encode(),
        [&] {
            auto b = bytes;
            b.push_back(0);
            return b;
        }(),
        std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1),
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto back = LightParts::decode(cases[i], SPACE);
        ASSERT_FALSE(back) << i;
        EXPECT_EQ(back.error(), Error::malformed("light holder's file")) << i;
    }
}

TEST(LightFile, TablePlacesInOrderOfFirstUse) {
    velkaron_space::light::Table<16> t;
    std::array<std::uint8_t, 16> a{1}, b{2};
    // A value gets the next free position on first use and the same one on each later use: a, b, a
    // give 0, 1, 0. value() lists them by position, which is what the skeletons' numbers point
    // into.
    EXPECT_EQ(t.place(a), 0u);
    EXPECT_EQ(t.place(b), 1u);
    EXPECT_EQ(t.place(a), 0u);
    EXPECT_EQ(t.value(), Value(List{Value(a), Value(b)}));
}

}  // namespace
