/*
 * Checks how op lists written by a program are judged against the documents that declare its node
 * kinds. Documents are put together as records, encoded and parsed; a Family is made of them, and
 * a small State supplies the existing nodes. The check takes both, along with the acting identity
 * and the ops, and gives back either the ops to write or a refusal with a message and the index of
 * the op at fault. Further tests ask the Family itself which kinds it knows and whether existing
 * nodes fit them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "space/application.hpp"
#include "space/state_build.hpp"
#include "space/tests/short_ids.hpp"
#include "space/tests/small_values.hpp"

namespace {

namespace app = velkaron_space::application;
using app::Family;
using app::Refusal;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::entry::Id32;
using velkaron_space::entry::NodeId;
using velkaron_space::entry::NodeKind;
using velkaron_space::state::ROOT;
using velkaron_space::state::State;
using velkaron_space::state::StateBuilder;
using Bytes = std::vector<std::uint8_t>;
using OpRecords = std::vector<Record>;

// ME is the acting identity in nearly every check, while OTHER is the author of a node that ME may
// not touch.
const Id32 ME = id32(1), OTHER = id32(2);

// The list flag is written in both cases, as 0 or 1, so a declared field has the same four keys
// either way.
Record flagged_field_record(std::int64_t key, std::string_view name, std::int64_t type,
                            bool list = false) {
    return Record().with(1, key).with(2, name).with(3, type).with(4, list ? 1u : 0u);
}

// Notes under the root and in folders; comments under notes, owned by their author.
app::Document notes_document() {
    // Field 3 of a kind lists where it may stand: 0 is the root, and another number is the kind of
    // the parent. A note with {0, 3} goes under the root or a folder, and a comment with {1} goes
    // under a note. Field 4 set to 1 makes the comment its author's own.
    const Record d =
        Record()
            .with(0, 14u)
            .with(1, "Notes")
            .with(2, "Takes notes.")
            .with(
                5,
                Value::list(
                    {Value(Record()
                               .with(1, 1u)
                               .with(2, "note")
                               .with(3, Value::list({Value(0u), Value(3u)}))
                               .with(5, Value::list(
                                            {Value(flagged_field_record(1, "title", 1)),
                                             Value(flagged_field_record(2, "tags", 1, true))}))),
                     Value(Record()
                               .with(1, 2u)
                               .with(2, "comment")
                               .with(3, Value::list({Value(1u)}))
                               .with(4, 1u)
                               .with(5, Value::list({Value(flagged_field_record(1, "body", 1))}))),
                     Value(Record()
                               .with(1, 3u)
                               .with(2, "folder")
                               .with(3, Value::list({Value(0u), Value(3u)})))}))
            .with(6, "Notes for you.\n");
    // The parse result is dereferenced unchecked, so a change to the record above has to keep it a
    // valid document.
    return *app::Document::parse(d.encode());
}

// One node for each situation the tests need: a note, comments by two authors, a document node of
// kind 0, a note with the undeclared field 9, and a deleted folder. The tests refer to them by
// number, so renumbering a node here changes what those cases mean.
State notes_state() {
    StateBuilder b(NodeKind::named({9}));
    b.node(nid(1), ROOT, NodeKind::uint(1), "n").value(1, "Title").author(ME);
    // Nodes 2 and 3 differ in text and author. Field 15 marks them as their author's own, which is
    // why ME may edit node 3 and not node 2.
    b.node(nid(2), nid(1), NodeKind::uint(2), "c").value(1, "theirs").value(15, ONE).author(OTHER);
    b.node(nid(3), nid(1), NodeKind::uint(2), "c").value(1, "mine").value(15, ONE).author(ME);
    b.node(nid(4), ROOT, NodeKind::uint(0), "Notes").value(1, id32(4));
    b.node(nid(5), ROOT, NodeKind::uint(1), "odd").value(9, ONE).author(ME);
    b.node(nid(6), ROOT, NodeKind::uint(3), "f").deleted();
    return b.build();
}

// The parent is either a 16-byte node id or an unsigned index of an earlier create in the same
// list. Passing nullopt for fields leaves key 4 out altogether, which differs from the default, an
// empty record.
Record create_record(std::uint64_t kind, Value parent, std::optional<Record> fields = Record()) {
    Record r = Record().with(0, 32u).with(1, kind).with(2, std::move(parent)).with(3, "name");
    if (fields) r.insert(4, *fields);
    return r;
}
// Without a value key 3 is left out, and the op then unsets the field.
Record set_record(const NodeId& node, std::uint64_t field, std::optional<Value> value) {
    Record r = Record().with(0, 33u).with(1, node).with(2, field);
    if (value) r.insert(3, *value);
    return r;
}
Record delete_record(const NodeId& node) {
    return Record().with(0, 35u).with(1, node);
}
Record move_record(const NodeId& node, Value parent) {
    return Record().with(0, 34u).with(1, node).with(2, std::move(parent)).with(3, "moved");
}

// Ops are judged in order and the first one that breaks a rule decides the result; nothing of the
// list is passed in part. The message and the index are both compared, so a case also fails if the
// right op is refused for another reason.
TEST(ApplicationCheck, RefusesTheFirstOpThatBreaksARule) {
    const Family family({notes_document()});
    const State state = notes_state();
    const Value root(NodeId{});
    struct Case {
        const char* name;
        OpRecords ops;
        std::string message;
        // Cases that leave this out expect the refusal at the first op.
        std::size_t index = 0;
    };
    // An index must point to a create before the op that uses it. In "under itself" the op at 1
    // names parent 1, and in "under a later op" it names 2, so both are refused at 1. Field 15
    // cannot be written by a program, not even by the node's author. Node 5 is refused for a set
    // of the declared field 1, because it also holds field 9.
    const std::vector<Case> cases = {
        {"under itself",
         {create_record(1, root), create_record(2, Value(1u))},
         "no create comes at 1 before it",
         1},
        {"under a later op",
         {create_record(1, root), create_record(2, Value(2u)), create_record(1, root)},
         "no create comes at 2 before it",
         1},
        {"under a refused create",
         {create_record(2, root), create_record(2, Value(0u))},
         "a comment does not go there",
         0},
        {"a comment at the root", {create_record(2, root)}, "a comment does not go there"},
        {"key 15 in a create",
         {create_record(1, root, Record().with(15, 1u))},
         "a note has no field 15"},
        {"a field of another type",
         {create_record(1, root, Record().with(1, 5u))},
         "field 1 (title) is not of its type"},
        {"a list field given one text",
         {create_record(1, root, Record().with(2, "a"))},
         "field 2 (tags) is not of its type"},
        {"fields not a record",
         {create_record(1, root, std::nullopt).with(4, 1u)},
         "its fields are not a record"},
        {"a create with field 5",
         {create_record(1, root).with(5, 1u)},
         "a create here has fields 1 to 4 only"},
        {"a create without name", {create_record(1, root).without({3})}, "it has no name"},
        {"a create without kind", {create_record(1, root).without({1})}, "it has no kind"},
        {"a negative kind", {create_record(1, root).with(1, -1)}, "it has no kind"},
        {"a 32-byte kind",
         {create_record(1, root).with(1, id32(7))},
         "no document of this program declares its kind"},
        {"a document node",
         {create_record(0, root)},
         "no document of this program declares its kind"},
        {"no parent", {create_record(1, root).without({2})}, "it has no parent"},
        {"a 15-byte parent", {create_record(1, Value(Bytes(15)))}, "a parent is 16 bytes"},
        {"a text parent", {create_record(1, Value("p"))}, "a parent is an id or an index"},
        {"a negative parent", {create_record(1, Value(-1))}, "a parent is an id or an index"},
        {"an unknown parent", {create_record(1, Value(nid(99)))}, "its parent is no node"},
        {"op 37",
         {Record().with(0, 37u)},
         "a program writes create, set, move, delete and restore only"},
        {"op 1",
         {Record().with(0, 1u)},
         "a program writes create, set, move, delete and restore only"},
        {"no op number", {Record()}, "a program writes create, set, move, delete and restore only"},
        {"a set with field 4",
         {set_record(nid(1), 1, Value("t")).with(4, 1u)},
         "a set here has fields 1 to 3 only"},
        {"a set of an odd node",
         {set_record(nid(5), 1, Value("t"))},
         "this program does not know that node, or a field of it"},
        {"a set of an undeclared field",
         {set_record(nid(1), 7, Value("t"))},
         "a note has no field 7"},
        {"a set of field 15", {set_record(nid(3), 15, ONE)}, "a comment has no field 15"},
        {"a set naming no field",
         {set_record(nid(1), 1, Value("t")).with(2, "x")},
         "it names no field"},
        {"a set of the wrong type",
         {set_record(nid(1), 1, ONE)},
         "field 1 (title) is not of its type"},
        {"a set of another's node",
         {set_record(nid(2), 1, Value("x"))},
         "that node is its author's own"},
        {"a node of 15 bytes",
         {set_record(nid(1), 1, Value("t")).with(1, Bytes(15))},
         "it names no node by its id"},
        {"no such node", {set_record(nid(77), 1, Value("t"))}, "there is no such node"},
        {"a delete with field 2",
         {delete_record(nid(1)).with(2, 1u)},
         "a delete or restore here has field 1 only"},
        {"a delete of another's own", {delete_record(nid(2))}, "that node is its author's own"},
        {"a delete of the document node",
         {delete_record(nid(4))},
         "this program does not know that node's kind"},
        {"a note moved under a comment",
         {move_record(nid(1), Value(nid(3)))},
         "a note does not go there"},
        {"a move without name", {move_record(nid(1), root).without({3})}, "it has no name"},
        {"a move with field 4",
         {move_record(nid(1), root).with(4, 1u)},
         "a move here has fields 1 to 3 only"},
        {"the first refusal wins",
         {set_record(nid(1), 1, Value("t")), delete_record(nid(2)), Record()},
         "that node is its author's own",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = app::check(family, state, ME, c.ops);
        // A passed list has no error to read, so the test must stop here before calling error().
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), (Refusal{c.message, c.index}));
    }
}

// The request uses each of the five ops a program may write. The note is moved into folder 6,
// which is still deleted in the state and is restored by the last op, so a deleted folder is
// accepted as a parent.
TEST(ApplicationCheck, PassesWhatTheDocumentsDeclare) {
    const Family family({notes_document()});
    const State state = notes_state();
    const Value root(NodeId{});
    // A note and a comment under it (index 0); the comment is marked as its author's own and
    // gets its fields record even when the request left it out.
    const OpRecords request = {create_record(1, root, Record().with(2, Value::list({}))),
                               create_record(2, Value(0u), std::nullopt),
                               set_record(nid(1), 2, std::nullopt),
                               set_record(nid(3), 1, Value("edited")),
                               delete_record(nid(3)),
                               move_record(nid(1), Value(nid(6))),
                               Record().with(0, 36u).with(1, nid(6))};
    const auto checked = app::check(family, state, ME, request);
    ASSERT_TRUE(checked) << checked.error().message;
    // The result is the request unchanged apart from the comment's create at index 1. It came
    // without key 4 and leaves with a fields record holding 15 = 1.
    OpRecords expected = request;
    expected[1] = expected[1].with(4, Record().with(15, 1u));
    EXPECT_EQ(*checked, expected);
    // Another identity may not touch the comment of ME.
    EXPECT_EQ(app::check(family, state, OTHER, {{delete_record(nid(3))}}).error(),
              (Refusal{"that node is its author's own", 0}));
}

// Covers what the check relies on: finding a kind among several documents, and telling whether an
// existing node is known and fits its declaration.
TEST(ApplicationCheck, FamilyQueries) {
    const app::Document notes = notes_document();
    // A second document that also declares kind 1, with other fields.
    const Record second_record =
        Record()
            .with(0, 14u)
            .with(1, "Other")
            .with(2, "Other.")
            .with(5, Value::list({Value(Record().with(1, 1u).with(2, "item").with(
                         3, Value::list({Value(0u)})))}))
            .with(6, "Other.\n");
    const app::Document second = *app::Document::parse(second_record.encode());
    // The notes document is given twice and kept once, and the documents are ordered by id.
    const Family both({notes, second, notes});
    ASSERT_EQ(both.documents().size(), 2u);
    EXPECT_LT(both.documents()[0].id, both.documents()[1].id);
    const app::Known* known = both.known(NodeKind::uint(1));
    ASSERT_NE(known, nullptr);
    // Both documents declare kind 1, and the one with the smaller id wins. The test takes the
    // minimum because it does not fix which of the two ids is smaller.
    EXPECT_EQ(known->document, std::min(notes.id, second.id));
    // A named kind is distinct from a numbered one, even when its bytes begin with the same
    // number.
    EXPECT_EQ(both.known(NodeKind::named({1})), nullptr);
    EXPECT_EQ(both.document(second.id)->name, "Other");
    EXPECT_EQ(both.document(id32(3)), nullptr);

    const std::vector<Id32> only_second = {second.id};
    // Narrowing the family changes the answer for kind 1, which now comes from the second document
    // as "item". Kind 2 was declared by the notes document alone and is no longer known.
    const Family one = both.only(only_second);
    EXPECT_EQ(one.known(NodeKind::uint(1))->name, "item");
    EXPECT_EQ(one.known(NodeKind::uint(2)), nullptr);

    const Family family({notes});
    const State state = notes_state();
    // knows looks at the node's kind and its field numbers. fits takes the state as well, since it
    // also judges the node's place under its parent and the types of its values.
    EXPECT_TRUE(family.knows(*state.node(nid(1))));
    EXPECT_TRUE(family.knows(*state.node(nid(2))));   // field 15 on an author-owned kind
    EXPECT_FALSE(family.knows(*state.node(nid(5))));  // an undeclared field
    EXPECT_FALSE(family.knows(*state.node(nid(4))));  // a document node
    EXPECT_TRUE(family.fits(state, *state.node(nid(1))));
    EXPECT_TRUE(family.fits(state, *state.node(nid(3))));
    EXPECT_FALSE(family.fits(state, *state.node(nid(5))));

    StateBuilder b(NodeKind::named({9}));
    b.node(nid(1), ROOT, NodeKind::uint(1), "n").value(1, ONE);            // wrong type
    b.node(nid(2), ROOT, NodeKind::uint(2), "c");                          // wrong place
    b.node(nid(3), nid(9), NodeKind::uint(1), "m");                        // missing parent
    // Field 1 holds an unset beside a text here. The unset has no type to check, and the text is
    // of the declared type.
    b.node(nid(4), ROOT, NodeKind::uint(1), "k").unset(1).value(1, "t", id32(2));  // unset passes
    // The same field fits on comment 3 above, because there the kind is declared as its author's
    // own.
    b.node(nid(5), ROOT, NodeKind::uint(1), "o").value(15, ONE);           // 15 on a note
    const State odd = b.build();
    for (std::uint8_t n : {1, 2, 3, 5}) {
        // The cast makes the trace print a number; a std::uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(int{n});
        EXPECT_FALSE(family.fits(odd, *odd.node(nid(n))));
    }
    EXPECT_TRUE(family.fits(odd, *odd.node(nid(4))));
}

}  // namespace
