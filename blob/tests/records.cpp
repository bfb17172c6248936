// The Index and BlobRef records: what is read, what is refused and why.

#include <gtest/gtest.h>

#include <functional>

#include "blob/index.hpp"
#include "blob/reference.hpp"
#include "space/files.hpp"
#include "support.hpp"

namespace velkaron_blob::testing {
namespace {

using index::Index;
using index::IndexEntry;
using reference::BlobRef;
using velkaron_encoding::value::List;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

// Field lengths are what these tests vary, so a wrong-length id or key is made by changing n
// alone.
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t v) {
    return std::vector<std::uint8_t>(n, v);
}

// The defaults give an entry that is accepted. The id bytes are 1 and the key bytes 2, and the
// lengths can be changed one at a time to reach one refusal.
Record entry_record(std::size_t id_len = 32, std::size_t key_len = 32) {
    return Record().with(1, filled(id_len, 1)).with(2, filled(key_len, 2)).with(3, 10u);
}

// Kind 5, level 0 and a list of equal copies of one entry. Tests then replace or drop single
// fields with with() and without().
Record index_record(std::size_t entries, Record entry = entry_record()) {
    List list(entries, Value(entry));
    return Record().with(0, 5u).with(1, 0u).with(2, std::move(list));
}

TEST(BlobRecords, IndexRoundTripsAndIgnoresExtraFields) {
    Index node;
    node.level = 3;
    // Only the first byte of the id and key is set; the other 31 are zero.
    node.entries.push_back(IndexEntry{ObjectId{9}, convergent::ChunkKey(std::array<std::uint8_t, 32>{8}), 77});
    // A zero length and a default key must survive the round trip too.
    node.entries.push_back(IndexEntry{ObjectId{7}, convergent::ChunkKey(), 0});
    const auto bytes = node.encode();
    auto back = Index::decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, node);
    EXPECT_EQ(node.to_record().size(), 3u);
    // Unknown fields go in at both depths, 9 on the index and 4 inside its first entry. Equality
    // with node below shows that neither changes what is read.
    Record extra = node.to_record().with(9, "later");
    auto entries = *extra.list(2);
    List with_extra(entries.begin(), entries.end());
    with_extra[0].as_record()->insert(4, 1u);
    extra.insert(2, std::move(with_extra));
    auto read = Index::from_record(extra);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, node);
    EXPECT_EQ(*node.covered(), 77u);
    // One byte prints as 09 and the 31 zero bytes as 62 digits. The key is left out of the text.
    EXPECT_EQ(node.entries[0].debug(), "IndexEntry { id: 09" + std::string(62, '0') + ", len: 77 }");
}

TEST(BlobRecords, IndexRefusalsInTheirOrder) {
    struct Case {
        const char* name;
        Record record;
        std::string message;
    };
    // The first record lacks the entries as well as the kind, and its message names field 0, so
    // the kind is checked before the entries. The later records each have one thing wrong.
    const Case cases[] = {
        {"no kind", Record().with(1, 0u), "invalid blob record: missing field 0"},
        {"kind 4", index_record(1).with(0, 4u), "invalid blob record: expected Kind(5: blob index), found Kind(4: space entry)"},
        {"no level", index_record(1).without({1}), "invalid blob record: missing field 1"},
        {"entries not a list", index_record(1).with(2, 3u), "invalid blob record: field 2: expected list, found uint"},
        {"no entries", index_record(0), "invalid blob record: index must hold 1 to 3000 entries"},
        {"3001 entries", index_record(3001), "invalid blob record: index must hold 1 to 3000 entries"},
        {"31-byte id", index_record(2, entry_record(31)), "invalid blob record: field 1: expected 32 bytes, found 31"},
        {"33-byte key", index_record(2, entry_record(32, 33)), "invalid blob record: field 2: expected 32 bytes, found 33"},
        {"no len", index_record(1, entry_record().without({3})), "invalid blob record: missing field 3"},
    };
    for (const Case& c : cases) {
        auto r = Index::from_record(c.record);
        ASSERT_FALSE(r) << c.name;
        // The message alone would not show which kind of BlobError was returned, so the type is
        // checked as well.
        EXPECT_TRUE(r.error().is<error::BlobError::Encoding>()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    // The same refusal read as a structured error: field 1, 32 bytes expected, 31 found.
    auto wrong = Index::from_record(index_record(2, entry_record(31)));
    const auto* schema = wrong.error().get_if<error::BlobError::Encoding>()->error.as_schema();
    ASSERT_NE(schema, nullptr);
    EXPECT_EQ(*schema, velkaron_encoding::error::SchemaError::wrong_length(1, 32, 31));
    // 3000 entries is the largest count accepted; 3001 is refused above.
    EXPECT_TRUE(Index::from_record(index_record(3000)));
    EXPECT_TRUE(Index::decode(std::vector<std::uint8_t>{0xff}).error().is<error::BlobError::Encoding>());
}

TEST(BlobRecords, CoveredRefusesAnOverflow) {
    Index node;
    // The largest 64-bit length plus 1 would wrap to 0, so covered() must return an error rather
    // than a small, believable total.
    node.entries.push_back(IndexEntry{ObjectId{}, convergent::ChunkKey(), ~std::uint64_t{0}});
    node.entries.push_back(IndexEntry{ObjectId{}, convergent::ChunkKey(), 1});
    auto total = node.covered();
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error().message(), "corrupt blob: index lengths overflow");
}

// Field 1 is the id, 2 the key, 3 the size and 4 the levels.
Record ref_record() {
    return Record().with(1, filled(32, 1)).with(2, filled(32, 2)).with(3, 1000u).with(4, 2u);
}

TEST(BlobRecords, BlobRefRoundTripsAndRefusesLevelsFirst) {
    auto ref = BlobRef::from_record(ref_record().with(7, "extra"));
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->size, 1000u);
    EXPECT_EQ(ref->levels, 2u);
    // Field 7 was in the record read but is not written back.
    EXPECT_EQ(ref->to_record(), ref_record());
    EXPECT_EQ(*BlobRef::decode(ref->encode()), *ref);
    std::string ones;
    for (int i = 0; i < 32; ++i) ones += "01";
    EXPECT_EQ(ref->debug(), "BlobRef { id: " + ones + ", size: 1000, levels: 2 }");

    struct Case {
        const char* name;
        Record record;
        std::string message;
    };
    // In the first case the id is short, the key is absent and the size is text, yet the message
    // is about levels: they are checked before the rest.
    const Case cases[] = {
        {"levels 9 with every field wrong", Record().with(1, filled(3, 0)).with(3, "x").with(4, 9u),
         "blob reference levels out of range"},
        {"levels missing", ref_record().without({4}), "missing field 4"},
        {"31-byte id", ref_record().with(1, filled(31, 0)), "field 1: expected 32 bytes, found 31"},
        {"short key", ref_record().with(2, filled(1, 0)), "field 2: expected 32 bytes, found 1"},
        {"size as text", ref_record().with(3, "big"), "field 3: expected uint, found text"},
    };
    for (const Case& c : cases) {
        auto r = BlobRef::from_record(c.record);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    // 8 is the highest level count accepted, as 9 is refused above.
    EXPECT_TRUE(BlobRef::from_record(ref_record().with(4, 8u)));
}

TEST(BlobRecords, SpaceReferencesConvertFieldByField) {
    // Only the struct's fields are used: no code of the space layer is linked.
    velkaron_space::files::BlobRef space;
    // These values match ref_record(). Root and key get different bytes, so swapping them in the
    // conversion would fail the comparison.
    space.root.fill(1);
    space.key.fill(2);
    space.size = 1000;
    space.levels = 2;
    auto ref = reference::from_space(space);
    ASSERT_TRUE(ref);
    EXPECT_EQ(*ref, *BlobRef::from_record(ref_record()));
    // Only levels changes after a conversion that worked, so the refusal comes from the same
    // limit, with the same message, as from_record().
    space.levels = 9;
    auto refused = reference::from_space(space);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "blob reference levels out of range");
}

}  // namespace
}  // namespace velkaron_blob::testing
