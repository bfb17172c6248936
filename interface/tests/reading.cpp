// Reading arguments, replies and stream messages through the walk: the refusal texts, unknown
// and retired fields, settling against the whole message, nesting depth, error replies.
#include <gtest/gtest.h>

#include "encoding/codec.hpp"
#include "encoding/value.hpp"
#include "interface/request.hpp"
#include "interface/tests/not_one.hpp"
#include "interface/tests/schema.hpp"

// In the small schema's namespace, its names come before the control table's same names
// that other files of a batch bring in.
namespace velkaron_interface::test_schema {
namespace {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using typed::Bytes;

// Folds the outcome into one string for comparison: the refusal's message, or the word "read" when
// the arguments were accepted, so an unexpected success shows up as a plain mismatch. Status 2,
// which the renderer shows as "malformed", is checked here for each refusal, leaving the callers
// to compare texts alone.
template <class A>
std::string refused(const typed::Request& entry, const Bytes& m) {
    auto r = typed::read_args<A>(entry, m);
    if (r) return "read";
    EXPECT_EQ(r.error().status, 2u);
    return r.error().message;
}

TEST(InterfaceReadingArgs, RefusalTexts) {
    // Key 1 comes twice in the first message, and key 2 comes ahead of key 1 in the second. Both
    // are refused as a whole; the reader may not settle for the first or the last value.
    Bytes duplicate = {0x1D, 0x00, 0xF0, 0x01, 0x01, 0x0B, 'a', 0x01, 0x0B, 'b'};
    Bytes falling = {0x1D, 0x00, 0xF0, 0x01, 0x02, 0x00, 0x01, 0x0B, 'b'};
    Bytes stray = Record().with(0, 30u).with(1, "bob").encode();
    // The record before this extra byte is complete and would be accepted on its own, so the
    // refusal depends on looking past the last field.
    stray.push_back(0);
    Bytes bad_utf8 = Record().with(0, 30u).with(1, "bob").encode();
    // The last byte belongs to the text "bob", and 0xff cannot occur anywhere in UTF-8.
    bad_utf8.back() = 0xff;
    // Two sorts of text are expected. A message that is one proper record is refused by the field
    // at fault, as "contact.loud ..."; any other message is refused as "not one record", with no
    // field named. Text that begins with NUL is turned away because the held form of an id begins
    // with NUL too, and the two could not be told apart.
    struct Case {
        const char* what;
        Bytes message;
        std::string text;
    } cases[] = {
        {"missing who", Record().with(0, 30u).encode(), "contact.who is missing"},
        {"who as 5", Record().with(0, 30u).with(1, 5u).encode(),
         "contact.who should be text or bytes"},
        {"who with NUL", Record().with(0, 30u).with(1, std::string("\0ab", 3)).encode(),
         "contact.who is text that begins with NUL"},
        {"bool 2", Record().with(0, 30u).with(1, "bob").with(2, 2u).encode(),
         "contact.loud should be 0 or 1"},
        {"note not text", Record().with(0, 30u).with(1, "bob").with(3, Bytes{1}).encode(),
         "contact.note should be text"},
        {"duplicate keys", duplicate, not_one(duplicate)},
        {"falling keys", falling, not_one(falling)},
        {"stray byte", stray, not_one(stray)},
        {"bad UTF-8", bad_utf8, not_one(bad_utf8)},
        {"missing who and broken later", [] {
             // Two things are wrong at once: key 1 is absent and the text under key 3 is spoilt.
             // The broken encoding must win over "contact.who is missing", although the gap comes
             // earlier in the message. The position in the text is where the item starts, byte 5,
             // while the spoilt byte is the last one, byte 6.
             Bytes m = Record().with(0, 30u).with(3, "x").encode();
             m.back() = 0xff;
             return m;
         }(), "not one record: invalid UTF-8 text at byte 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(refused<ContactArgs>(CONTACT, c.message), c.text) << c.what;

    // The index in a refusal counts from zero: text at 0 and bytes at 1 are accepted as people,
    // and the number at 2 is the item refused.
    const auto people = Record()
                            .with(0, 72u)
                            .with(2, Value::list({Value("a"), Value(Bytes{1}), Value(3u)}))
                            .encode();
    EXPECT_EQ(refused<GroupAddArgs>(GROUP_ADD, people), "group-add.people[2] should be text or bytes");
    const auto path = Record().with(0, 72u).with(4, Value::list({Value(-3), Value(Bytes{})})).encode();
    EXPECT_EQ(refused<GroupAddArgs>(GROUP_ADD, path), "group-add.path[1] should be an integer");
    // A field of the wrong kind altogether is named without an index, since there is no item to
    // point at.
    const auto not_list = Record().with(0, 72u).with(5, "x").encode();
    EXPECT_EQ(refused<GroupAddArgs>(GROUP_ADD, not_list), "group-add.moves should be a list");
}

TEST(InterfaceReadingArgs, UnknownAndRetiredFieldsAreSkipped) {
    // Unknown numbers before, between and after the known ones; 3 is a retired row.
    const auto m = Record()
                       .with(0, 72u)
                       .with(1, "g")
                       .with(3, Value::list({Value(1u)}))
                       .with(4, Value::list({Value(-3), Value("x")}))
                       .with(5, Value::list({Value(Bytes{9})}))
                       .with(6, Record().with(1, 2u))
                       .with(900, "after")
                       .encode();
    auto a = typed::read_args<GroupAddArgs>(GROUP_ADD, m);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->group, typed::Reference::text("g"));
    // Key 2 was not sent, so the optional stays empty; an absent list is not the same as a list
    // without items.
    EXPECT_FALSE(a->people);
    ASSERT_TRUE(a->path);
    EXPECT_EQ(*a->path, (std::vector<typed::Scalar>{{std::int64_t{-3}}, {std::string("x")}}));
    EXPECT_EQ(*a->moves, std::vector<Bytes>{Bytes{9}});

    auto c = typed::read_args<ContactArgs>(
        CONTACT, Record().with(0, 30u).with(1, "").with(2, 1u).with(7, 1u).encode());
    ASSERT_TRUE(c);
    // Empty text counts as present: key 1 was sent, so this must not turn into "contact.who is
    // missing".
    EXPECT_EQ(c->who, typed::Reference::text(""));
    EXPECT_EQ(c->loud, true);
    EXPECT_EQ(c->who.held(), "");
    auto id = typed::read_args<ContactArgs>(CONTACT, Record().with(0, 30u).with(1, Bytes{0, 0xff}).encode());
    ASSERT_TRUE(id);
    // The held form of an id is a NUL followed by its hex digits, 1 + 4 characters here. The
    // literal is split because "\000ff" would read \000 as a single octal escape, leaving too few
    // characters for the length 5.
    EXPECT_EQ(id->who.held(), std::string("\0" "00ff", 5));
}

// A reply whose value holds values `depth` levels deep below the message's record; with
// `list`, the innermost value holds a list of one record besides, two levels more.
Bytes nested(int depth, bool list = false) {
    // The first value is level 1 and the loop adds depth - 1 more inside it, so nested(31) holds
    // 31 values. No limit is applied on the writing side, which is what lets the tests produce
    // messages that the reader refuses.
    InspectReply r;
    r.value.emplace();
    InspectValue* v = &*r.value;
    for (int i = 1; i < depth; ++i) v = &v->inner.emplace();
    if (list) v->fields = std::vector<ValueField>{ValueField{"f", typed::Scalar{std::int64_t{1}}}};
    return typed::reply_body("inspect", r);
}

// Pins the limit from both sides: 31 levels below the message's record are read, 32 are refused.
// Excess depth is reported as "not one record", like broken encoding, and not as the fault of a
// field.
TEST(InterfaceReadingReplies, NestingDepth) {
    auto ok = typed::read_reply_into<InspectReply>("inspect", nested(31));
    ASSERT_TRUE(ok);
    // Counts the values that came back, starting with the outermost, to show that none was dropped
    // on the way down.
    int levels = 1;
    for (const InspectValue* v = &*ok->value; v->inner; v = &*v->inner) ++levels;
    EXPECT_EQ(levels, 31);
    const Bytes deep = nested(32);
    auto refused = typed::read_reply_into<InspectReply>("inspect", deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<typed::Unreadable>(refused.error()).text, not_one(deep));
    // A list counts as a level: its record item is then 31 or 32 levels down.
    EXPECT_TRUE(typed::read_reply_into<InspectReply>("inspect", nested(29, true)));
    // The innermost value is at level 30, its list at 31 and the list's record at 32, one too
    // many; with 29 the same record ends at 31 and is read.
    const Bytes listed = nested(30, true);
    auto too_deep = typed::read_reply_into<InspectReply>("inspect", listed);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(std::get<typed::Unreadable>(too_deep.error()).text, not_one(listed));
}

TEST(InterfaceReadingReplies, ErrorsAndStatus) {
    // A failed read carries one of two things: Failed, when the other side sent a proper error
    // reply, or Unreadable, when the reply could not be understood. Keys 1 and 2 of an error reply
    // fill the second and third members of Failed; the last stays empty because key 3 was not
    // sent.
    auto four = typed::read_reply_into<Done>("x", Record().with(0, 4u).with(1, "big").with(2, 7u).encode());
    ASSERT_FALSE(four);
    EXPECT_EQ(std::get<typed::Failed>(four.error()), (typed::Failed{4, "big", 7, std::nullopt}));

    // Faults inside an error reply are named "error.", not after the request "x". A negative key 0
    // gets the same text as an absent one, because neither gives a status.
    struct Case {
        const char* what;
        Bytes message;
        std::string text;
    } cases[] = {
        {"only key 0", Record().with(0, 1u).encode(), "error.why is missing"},
        {"why not text", Record().with(0, 1u).with(1, 3u).encode(), "error.why should be text"},
        {"at mistyped", Record().with(0, 1u).with(1, "x").with(2, "y").encode(),
         "error.at should be an unsigned integer"},
        {"no key 0", Record().with(1, "x").encode(), "a reply's key 0 is its status"},
        {"key 0 negative", Record().with(0, -1).encode(), "a reply's key 0 is its status"},
        {"not a record", Value(1u).encode(), "not one record: expected a record, found uint"},
    };
    for (const auto& c : cases) {
        auto r = typed::read_reply_into<Done>("x", c.message);
        ASSERT_FALSE(r) << c.what;
        // Checked before std::get, which throws when the variant holds the other alternative.
        ASSERT_TRUE(std::holds_alternative<typed::Unreadable>(r.error())) << c.what;
        EXPECT_EQ(std::get<typed::Unreadable>(r.error()).text, c.text) << c.what;
        // The untyped reader has to refuse the same message with the same words as the typed one.
        auto d = typed::reply_record(c.message);
        ASSERT_FALSE(d) << c.what;
        EXPECT_EQ(std::get<typed::Unreadable>(d.error()).text, c.text) << c.what;
    }
    // A readable status and reason do not make this a Failed: the byte after the record makes the
    // whole reply unreadable.
    Bytes trailing = error_reply(1, "no");
    trailing.push_back(0);
    auto t = typed::read_reply_into<Done>("x", trailing);
    ASSERT_FALSE(t);
    EXPECT_EQ(std::get<typed::Unreadable>(t.error()).text, not_one(trailing));

    auto d = typed::reply_record(Record().with(0, 4u).with(1, "big").with(3, Bytes{1}).encode());
    ASSERT_FALSE(d);
    EXPECT_EQ(std::get<typed::Failed>(d.error()), (typed::Failed{4, "big", std::nullopt, Bytes{1}}));
    // On success the status and key 1 are dropped and the remaining fields keep their numbers. Key
    // 1 holds the reason in an error reply, so a successful reply's own fields begin at 2.
    auto ok = typed::reply_record(Record().with(0, 0u).with(1, "skip").with(2, 5u).encode());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->to_string(), "{2: 5}");
}

TEST(InterfaceReadingReplies, MissingRequiredAndSkippedKeyOne) {
    // Key 1 is passed over on success even when it holds text, and key 5 leaves both optional
    // members empty. The second read lacks key 2, which has no default to fall back on.
    auto r = typed::read_reply_into<HelloReply>(
        "hello", Record().with(0, 0u).with(1, "ignored").with(2, 3u).with(3, "v").with(5, 1u).encode());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (HelloReply{3, "v", std::nullopt, std::nullopt}));
    auto m = typed::read_reply_into<HelloReply>("hello", Record().with(0, 0u).with(3, "v").encode());
    ASSERT_FALSE(m);
    EXPECT_EQ(std::get<typed::Unreadable>(m.error()).text, "hello.api is missing");
}

TEST(InterfaceReadingArgs, AskBindsTheTypeToItsRequest) {
    // Compares addresses at compile time: the type must lead to the very entry in the table, not
    // to an equal copy of it.
    static_assert(&typed::Ask<ContactArgs>::entry() == &CONTACT);
    static_assert(&typed::Ask<WatchArgs>::entry() == &WATCH);
    const Bytes m = Record().with(0, 30u).encode();
    auto missing = typed::Ask<ContactArgs>::read_request(m);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "contact.who is missing");
    ContactArgs a;
    a.who = typed::Reference::text("bob");
    auto bytes = typed::Ask<ContactArgs>::encode(a);
    ASSERT_TRUE(bytes);
    // This path reads from a walk that is already open, and is given the full message besides. No
    // key has been taken from the walk beforehand, so the reader gets past key 0 by itself.
    velkaron_encoding::codec::Cursor c(*bytes);
    auto w = typed::Walk::open(c);
    EXPECT_EQ(typed::Ask<ContactArgs>::read_args(w, *bytes), a);
    EXPECT_TRUE(typed::Ask<WatchArgs>::read_request(Record().with(0, 3u).with(4, 1u).encode()));
}

TEST(InterfaceReadingStreams, KindAndFields) {
    const Bytes m = event_message(EVENT_CHANGED, 5);
    velkaron_encoding::codec::Cursor c(m);
    // The kind is taken from the walk first, and the fields are then read from that same walk. The
    // order lets a caller choose the type to read once it knows the kind.
    auto w = typed::Walk::open(c);
    auto kind = typed::kind_of(w);
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, 1u);
    auto changed = typed::read_stream_fields<Changed>(w, EVENT_CHANGED, m);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->seq, 5u);

    // Starts at key 1, so there is nothing to say which message this is; the walk and the untyped
    // reader give the same text.
    const Bytes no_kind = Record().with(1, 5u).encode();
    velkaron_encoding::codec::Cursor c2(no_kind);
    auto w2 = typed::Walk::open(c2);
    EXPECT_EQ(typed::kind_of(w2).error().what(), "key 0 of a stream's message says what it is");
    auto s = typed::stream_record(m);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind, 1u);
    EXPECT_EQ(typed::stream_record(no_kind).error(), "key 0 of a stream's message says what it is");
    const Bytes missing = Record().with(0, 1u).encode();
    velkaron_encoding::codec::Cursor c3(missing);
    auto w3 = typed::Walk::open(c3);
    ASSERT_TRUE(typed::kind_of(w3));
    EXPECT_EQ(typed::read_stream_fields<Changed>(w3, EVENT_CHANGED, missing).error(),
              "changed.seq is missing");
}

TEST(InterfaceReadingLists, DeclaredCountBeyondTheBytes) {
    // A list that announces 100,000 items in a few bytes is refused before anything is reserved.
    Bytes m = {0x15, 0x00, 0xC0, 0x04, 0x02};
    // The count sits above three low bits, and 4 in those bits marks a list: 100,000 * 8 + 4 =
    // 800,004. One item of text follows, so the list ends far short of its count.
    velkaron_encoding::varint::write_varint((100'000u << 3) | 4, m);
    m.push_back(0x0B);
    m.push_back('a');
    auto r = typed::read_args<GroupAddArgs>(GROUP_ADD, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, not_one(m));
}

}  // namespace
}  // namespace velkaron_interface::test_schema
