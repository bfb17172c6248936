/*
 * Checks how the bytes of an application document are parsed, refused and picked out of a state.
 * The tests start from one valid record made by document(), swap or drop numbered fields, encode
 * the result and hand the bytes to Document::parse. Refusals are compared by their exact text, so
 * both the wording and the order of the parser's checks are pinned here. The last test puts parsed
 * and faulty documents into nodes of a built state and expects documents_in to return just the
 * acceptable one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "space/application.hpp"
#include "space/files.hpp"
#include "space/state_build.hpp"

namespace {

namespace app = velkaron_space::application;
using app::Document;
using app::Type;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::NodeId;
using velkaron_space::entry::NodeKind;
using velkaron_space::state::ROOT;
using velkaron_space::state::StateBuilder;
using Bytes = std::vector<std::uint8_t>;

// Field 4, the list flag, is left out. Parsing reads its absence as false, which ParsedFields
// relies on.
Record field_record(std::int64_t key, std::string_view name, std::int64_t type) {
    return Record().with(1, key).with(2, name).with(3, type);
}
// Places are plain values rather than numbers, so a case can put in something that is no valid
// place. In the list 0 means the root and another number means the kind with that number. An empty
// field list is accepted, and field 4, author-owned, is absent.
Record kind_record(std::int64_t number, std::string_view name, std::vector<Value> places,
                   std::vector<Value> fields = {}) {
    return Record()
        .with(1, number)
        .with(2, name)
        .with(3, Value(std::move(places)))
        .with(5, Value(std::move(fields)));
}
// A document that parses. Kind 1 may go under the root and under itself, and the words end in the
// newline they need. Field 4, sharing, is absent, which gives no shared value and role 0.
Record document() {
    return Record()
        .with(0, 14u)
        .with(1, "Notes")
        .with(2, "Takes notes.")
        .with(5, Value::list({Value(kind_record(1, "note", {Value(0u), Value(1u)},
                                                {Value(field_record(1, "title", 1))}))}))
        .with(6, "Notes for you.\n");
}
Value kinds(std::initializer_list<Record> items) {
    std::vector<Value> out;
    for (const Record& r : items) out.emplace_back(r);
    return Value(std::move(out));
}
// Gives "accepted" for a document that parses, so a case that wrongly passes shows up as a text
// mismatch, and error() is read only from a refusal.
std::string refusal_of(const Record& r) {
    auto parsed = Document::parse(r.encode());
    return parsed ? std::string("accepted") : parsed.error();
}

// Each row expects the first complaint the parser makes, so moving one check before another can
// break rows even if the same documents are still refused. The row with field 7 also lacks fields
// 1, 5 and 6, yet must report 7. With both 3 and 8 present, 3 is named.
TEST(ApplicationDocument, RefusalsInStepOrder) {
    const Record d = document();
    const Record note = kind_record(1, "note", {Value(0u)});
    // Makes the given field the sole field of the sole kind, so a defect in it is the first thing
    // the parser can object to.
    const auto with_field = [&](Record f) {
        return d.with(5, kinds({note.with(5, Value::list({Value(std::move(f))}))}));
    };
    struct Case {
        const char* name;
        Record record;
        std::string detail;
    };
    // Places are checked in two steps. A value of -1 cannot be a kind number and is refused as a
    // place at once, while 9 could be one and fails only because no kind of the document has that
    // number. Likewise the two kinds of one number differ in name, which shows that the number
    // alone makes them clash.
    const std::vector<Case> cases = {
        {"kind 13", d.with(0, 13u), "it is not of kind 14"},
        {"field 7 wins over later defects", d.with(7, 1u).without({1, 5, 6}),
         "it has field 7, which is retired: an application is one document"},
        {"fields 3 and 8 name 3", d.with(8, 1u).with(3, 1u),
         "it has field 3, which is retired: an application is one document"},
        {"name a number", d.with(1, 1u), "the name is not text"},
        {"no name", d.without({1}), "it has no name"},
        {"no sentence", d.without({2}), "it has no sentence"},
        {"sharing a number", d.with(4, 1u), "sharing is not a record"},
        {"shared 2", d.with(4, Record().with(1, 2u)), "shared is not a boolean"},
        {"role 2", d.with(4, Record().with(2, 2u)), "the role is neither 0 nor 1"},
        {"kinds a text", d.with(5, "k"), "the kinds is not a list"},
        {"no kinds field", d.without({5}), "it has no kinds"},
        {"empty kinds", d.with(5, Value::list({})), "it has no kinds"},
        {"a kind that is a number", d.with(5, Value::list({Value(1u)})), "a kind is not a record"},
        {"kind number 0", d.with(5, kinds({note.with(1, 0u)})), "a kind is not an integer from 1"},
        {"a kind without name", d.with(5, kinds({note.without({2})})), "a kind has no name"},
        {"places a text", d.with(5, kinds({note.with(3, "x")})), "where a kind goes is not a list"},
        {"a negative place", d.with(5, kinds({note.with(3, Value::list({Value(-1)}))})),
         "a place is not a kind of this document"},
        {"fields a text", d.with(5, kinds({note.with(5, "x")})), "a kind's fields is not a list"},
        {"author-owned 2", d.with(5, kinds({note.with(4, 2u)})), "author-owned is not a boolean"},
        {"a field that is a text", d.with(5, kinds({note.with(5, Value::list({Value("f")}))})),
         "a field is not a record"},
        {"a field without key", with_field(field_record(1, "t", 1).without({1})), "a field has no key"},
        {"key 15", with_field(field_record(15, "t", 1)), "field key 15 may not be declared"},
        {"key 0", with_field(field_record(0, "t", 1)), "field key 0 may not be declared"},
        {"a field without name", with_field(field_record(1, "t", 1).without({2})),
         "a field has no name"},
        {"type 0", with_field(field_record(4, "t", 0)), "field 4 has no type of the table"},
        {"type 10", with_field(field_record(4, "t", 10)), "field 4 has no type of the table"},
        {"no type", with_field(field_record(4, "t", 1).without({3})),
         "field 4 has no type of the table"},
        {"list 2", with_field(field_record(4, "t", 1).with(4, 2u)), "a field's list is not a boolean"},
        {"a key twice",
         d.with(5, kinds({note.with(5, Value::list({Value(field_record(2, "a", 1)),
                                                     Value(field_record(2, "b", 2))}))})),
         "kind 1 declares one key twice"},
        {"no words", d.without({6}), "it has no words"},
        {"words without newline", d.with(6, "Notes"), "its words break the rules for words"},
        {"two kinds of one number", d.with(5, kinds({note, note.with(2, "other")})),
         "two kinds have one number"},
        {"under a kind it lacks", d.with(5, kinds({note.with(3, Value::list({Value(9u)}))})),
         "kind 1 goes under kind 9, which it lacks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal_of(c.record), "a malformed application document: " + c.detail);
    }
    // Bytes that do not decode must fail with the same prefix as the other refusals. The text
    // after it is not compared.
    const auto undecodable = Document::parse(Bytes{0xff});
    ASSERT_FALSE(undecodable);
    EXPECT_TRUE(undecodable.error().starts_with("a malformed application document: "));
}

TEST(ApplicationDocument, ParsedFields) {
    const Record d = document();
    const Bytes bytes = d.encode();
    const auto parsed = Document::parse(bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    // The parsed document keeps the very bytes it was read from, and its id is name_of those
    // bytes, so a changed encoding means another id.
    EXPECT_EQ(parsed->bytes, bytes);
    EXPECT_EQ(parsed->id, app::name_of(bytes));
    EXPECT_EQ(parsed->name, "Notes");
    EXPECT_EQ(parsed->shared, std::nullopt);
    EXPECT_EQ(parsed->role, 0u);
    ASSERT_EQ(parsed->kinds.size(), 1u);
    // Placed under the root and under itself.
    EXPECT_EQ(parsed->kinds[0].places,
              (std::vector<app::Place>{app::Place::root(), app::Place::under(1)}));
    EXPECT_EQ(*parsed->kinds[0].field(1), (app::FieldDef{1, "title", false, Type{Type::text}}));
    // Asking for a kind number the document does not declare gives a null pointer, so callers must
    // test it before use.
    EXPECT_EQ(parsed->kind(2), nullptr);

    // An empty sharing record differs from none at all: shared becomes false instead of nullopt.
    // The role is 0 in both.
    const auto shared = Document::parse(d.with(4, Record()).encode());
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->shared, false);
    EXPECT_EQ(shared->role, 0u);
    const auto role = Document::parse(d.with(4, Record().with(1, 1u).with(2, 1u)).encode());
    EXPECT_EQ(role->shared, true);
    EXPECT_EQ(role->role, 1u);
}

TEST(ApplicationDocument, RulesForWords) {
    struct Case {
        const char* words;
        bool ok;
    };
    // The closing newline is required and is enough by itself. Spaces may stand only singly
    // between words, so a line may be empty but may not consist of a space. Bytes above 0x7f are
    // no reason for refusal in themselves, as the last two rows show.
    const std::vector<Case> cases = {
        {"hello\n", true},
        {"hello", false},
        {"", false},
        {"\n", true},
        {"two  spaces\n", false},
        {" hello\n", false},
        {"hello \n", false},
        {"tab\there\n", false},
        {"carriage\r\n", false},
        {"one\n\ntwo\n", true},
        {"one\n \n", false},
        {"\xef\xbb\xbfhello\n", false},
        {"del\x7f\n", false},
        {"c1 \xc2\x85 here\n", false},
        {"latin \xc2\xa0 ok\n", true},
        {"caf\xc3\xa9\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(app::words_ok(c.words), c.ok);
    }
}

TEST(ApplicationDocument, TypesHoldTheirValues) {
    const Record blob = velkaron_space::files::BlobRef{{1}, {2}, 3, 1}.to_record();
    // The index of a value here is its column in the table below, so the two must change together.
    // In the boolean row the ones stand in columns 2 and 3, which are the integers 0 and 1; the
    // integer 2 in column 4 is refused. Node ids and 32-byte ids go by exact length, and a blob
    // record stripped of field 4 still counts as a record but no longer as a blob.
    const std::vector<Value> values = {
        Value("t"), Value(-3), Value(0u), Value(1u), Value(2u), Value(Bytes(16)), Value(Bytes(32)),
        Value(Bytes(3)), Value(blob), Value(blob.without({4})), Value(Record())};
    // One row per type: which of the values above it holds.
    const std::vector<std::pair<Type::Code, std::vector<bool>>> table = {
        {Type::text, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {Type::integer, {0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}},
        {Type::boolean, {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {Type::bytes, {0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0}},
        {Type::number, {0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}},
        {Type::node_id, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {Type::id32, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {Type::blob, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {Type::record, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}},
    };
    for (const auto& [code, holds] : table)
        for (std::size_t i = 0; i < values.size(); ++i) {
            SCOPED_TRACE(std::to_string(code) + " " + values[i].to_string());
            EXPECT_EQ(Type{code}.holds(values[i]), holds[i]);
        }
    // With the list flag set, the value must be a list whose elements each fit the type. An empty
    // list fits, and a bare text does not, even though its type is right.
    const app::FieldDef tags{2, "tags", true, Type{Type::text}};
    EXPECT_TRUE(tags.holds(Value::list({})));
    EXPECT_TRUE(tags.holds(Value::list({Value("a"), Value("b")})));
    EXPECT_FALSE(tags.holds(Value::list({Value("a"), Value(1u)})));
    EXPECT_FALSE(tags.holds(Value("a")));
}

TEST(ApplicationDocument, DocumentsInAState) {
    const auto parsed = Document::parse(document().encode());
    ASSERT_TRUE(parsed);
    // The id goes into field 1 and the bytes into field 2 of the node's own fields, the same two
    // that documents_in reads from the nodes built below.
    const Record node = app::document_node(*parsed);
    EXPECT_EQ(node, Record()
                        .with(0, 32u)
                        .with(1, 0u)
                        .with(2, NodeId{})
                        .with(3, "Notes")
                        .with(4, Record().with(1, parsed->id).with(2, parsed->bytes)));
    const Bytes other = document().with(1, "Other").encode();
    // Of kind 1 instead of 14, so parsing refuses it. Node d names it by its correct hash, which
    // leaves that refusal as the one reason to skip it.
    const Bytes bad = document().with(0, 1u).encode();
    auto nid = [](std::uint8_t n) {
        NodeId id{};
        id[0] = n;
        return id;
    };
    // Nodes a and b hold the same document, which must be returned once. The valid document in
    // other appears only in nodes with a disqualifying trait: a wrong id, a deletion, two values
    // in field 2, or node kind 1. If one of these were let through, the result would have a second
    // element.
    StateBuilder b(NodeKind::named({7}));
    const NodeKind zero = NodeKind::uint(0);
    b.node(nid(1), ROOT, zero, "a").value(1, parsed->id).value(2, parsed->bytes);
    b.node(nid(2), ROOT, zero, "b").value(1, parsed->id).value(2, parsed->bytes);  // again
    b.node(nid(3), ROOT, zero, "c").value(1, parsed->id).value(2, other);  // not its hash
    b.node(nid(4), ROOT, zero, "d").value(1, app::name_of(bad)).value(2, bad);  // refused
    b.node(nid(5), ROOT, zero, "e").value(1, app::name_of(other)).value(2, other).deleted();
    b.node(nid(6), ROOT, zero, "f")
        .value(1, app::name_of(other))
        .value(2, other)
        .value(2, other, velkaron_space::entry::Id32{1});  // two values
    b.node(nid(7), ROOT, NodeKind::uint(1), "g").value(1, app::name_of(other)).value(2, other);
    const auto found = app::documents_in(b.build());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], *parsed);
}

}  // namespace
