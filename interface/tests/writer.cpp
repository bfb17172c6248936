// The record writer: golden bytes of heads, lists and integers, the 2^60 rules, the problems
// of the check pass and their order, fields left out, epoch items and the box.
#include <gtest/gtest.h>

#include "encoding/value.hpp"
#include "interface/request.hpp"
#include "interface/tests/support.hpp"
#include "interface/tests/schema.hpp"

// In the small schema's namespace, its names come before the control table's same names
// that other files of a batch bring in.
namespace velkaron_interface::test_schema {
namespace {

using typed::At;
using typed::Bytes;

using velkaron_interface::tests::encoded;

// The parentheses of the call shield the commas, which bare braces inside an EXPECT_EQ argument
// would not. The cast lets expected bytes be written as plain ints.
Bytes bytes(std::initializer_list<int> b) {
    Bytes out;
    for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

using velkaron_interface::tests::Captured;

// Sets fifteen fields and leaves f16 absent, so the record sits at the largest count whose head is
// one byte; setting f16 crosses to two.
Wide wide() {
    Wide w;
    w.f1 = 1, w.f2 = 2, w.f3 = 3, w.f4 = 4, w.f5 = 5, w.f6 = 6, w.f7 = 7, w.f8 = 8;
    w.f9 = 9, w.f10 = 10, w.f11 = 11, w.f12 = 12, w.f13 = 13, w.f14 = 14, w.f15 = 15;
    return w;
}

TEST(InterfaceWriterGolden, Heads) {
    EXPECT_EQ(encoded(Done{}), bytes({0x05}));
    Wide w = wide();
    auto fifteen = encoded(w);
    // A head is the varint of count * 8 + type, with type 5 for a record: 15 * 8 + 5 = 125 = 0x7D.
    // With sixteen fields it is 133, which splits into 0x85 0x01.
    EXPECT_EQ(fifteen[0], 0x7D);
    w.f16 = "x";
    auto sixteen = encoded(w);
    EXPECT_EQ(Bytes(sixteen.begin(), sixteen.begin() + 2), bytes({0x85, 0x01}));
    // The fields move up behind the longer head and stay one canonical record.
    auto decoded = velkaron_encoding::value::Record::decode(sixteen);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 16u);
    EXPECT_EQ(*decoded->get(16)->as_text(), "x");

    EXPECT_EQ(encoded(std::vector<std::uint64_t>{}), bytes({0x04}));
    // Lists have type 4 and texts type 3, and both cross to a two-byte head between 15 and 16, as
    // records do.
    EXPECT_EQ(encoded(std::vector<std::uint64_t>(15, 0))[0], 0x7C);
    auto l16 = encoded(std::vector<std::uint64_t>(16, 0));
    EXPECT_EQ(Bytes(l16.begin(), l16.begin() + 2), bytes({0x84, 0x01}));
    EXPECT_EQ(encoded(std::string(15, 'a'))[0], 0x7B);
    auto t16 = encoded(std::string(16, 'a'));
    EXPECT_EQ(Bytes(t16.begin(), t16.begin() + 2), bytes({0x83, 0x01}));
    // An unsigned number has type 0 and puts its value where the others put their count: 15 * 8 =
    // 0x78, and 16 * 8 = 128 takes two bytes.
    EXPECT_EQ(encoded(std::uint64_t{15}), bytes({0x78}));
    EXPECT_EQ(encoded(std::uint64_t{16}), bytes({0x80, 0x01}));
    std::vector<std::array<std::uint8_t, 32>> ids(3);
    // One byte of list head and three items of 2 + 32 bytes. Each item's head is 32 * 8 + 2 = 258,
    // the bytes 0x82 0x02 checked below.
    EXPECT_EQ(typed::Wire<decltype(ids)>::measured(ids).size, 103u);
    EXPECT_EQ(encoded(ids)[1], 0x82);
    EXPECT_EQ(encoded(ids)[2], 0x02);
    // Booleans share the encoding of the numbers 0 and 1.
    EXPECT_EQ(encoded(false), bytes({0x00}));
    EXPECT_EQ(encoded(true), bytes({0x08}));
}

TEST(InterfaceWriterGolden, Integers) {
    constexpr std::int64_t low = -(std::int64_t{1} << 60);
    typed::Scalar s{low};
    auto b = encoded(s);
    auto v = velkaron_encoding::value::Value::decode(b);
    ASSERT_TRUE(v);
    // Type 1 marks a negative integer, apart from type 0 for unsigned ones.
    EXPECT_EQ(v->type(), 1);
    EXPECT_EQ(v->as_int()->get(), low);
    EXPECT_EQ(typed::Wire<typed::Scalar>::check(s, At::named("x")), std::nullopt);
    EXPECT_EQ(typed::Wire<typed::Scalar>::check(typed::Scalar{low - 1}, At::named("x")),
              "x should be within 2^60, not -1152921504606846977");
    EXPECT_EQ(typed::Wire<std::uint64_t>::check(typed::UINT_TOP, At::named("x")), std::nullopt);
    EXPECT_EQ(typed::Wire<std::uint64_t>::check(typed::UINT_LIMIT, At::named("x")),
              "x should be below 2^60, not 1152921504606846976");
    // Measuring applies the same limit as check() but only reports a flag, without the text of the
    // problem.
    EXPECT_FALSE(typed::Wire<std::uint64_t>::measured(typed::UINT_LIMIT).valid);
    EXPECT_EQ(typed::Wire<typed::Kind>::check(typed::Kind{typed::UINT_LIMIT}, At::named("k")),
              "k should be below 2^60, not 1152921504606846976");
    std::optional<std::uint64_t> absent;
    // A field that is not sent adds neither its key nor a value to the record.
    EXPECT_FALSE(typed::Wire<decltype(absent)>::sent(absent));
}

TEST(InterfaceWriterProblems, SortedByNameAndNamedByPath) {
    // Both numbers are too large, so invalid() returns two problems, while record_check words only
    // the first by name.
    HelloReply r{1, "v", typed::UINT_LIMIT, typed::UINT_LIMIT + 1};
    auto problems = typed::invalid(r, At::named("hello"));
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].name, "alpha");
    EXPECT_EQ(problems[0].number, 4u);
    EXPECT_EQ(problems[1].name, "zeta");
    EXPECT_EQ(typed::record_check(r, At::named("hello")),
              "hello.alpha should be below 2^60, not 1152921504606846976");

    // A list of records with two failing items names only the first, inside its item.
    StatusReply s;
    s.devices.resize(3);
    s.devices[1].seen = typed::UINT_LIMIT;
    s.devices[2].seen = typed::UINT_LIMIT;
    EXPECT_EQ(typed::record_check(s, At::named("status")),
              "status.devices[1].seen should be below 2^60, not 1152921504606846976");
    // Lists of lists name both positions.
    Node n;
    // The second list's third item is the bad one, hence [1][2] with both positions counted from
    // 0.
    n.fields = {{1}, {2, 3, typed::UINT_LIMIT}};
    EXPECT_EQ(typed::record_check(n, At::named("node")),
              "node.fields[1][2] should be below 2^60, not 1152921504606846976");
}

TEST(InterfaceWriterProblems, ReplyLeavesOutAndLogsOnce) {
    Captured log;
    StatusReply s;
    s.name = "n";
    s.uptime_s = typed::UINT_LIMIT;
    s.peers = {"a"};
    s.devices.resize(1);
    s.devices[0].seen = typed::UINT_LIMIT;
    auto m = typed::reply_body("status", s);
    auto r = velkaron_encoding::value::Record::decode(m);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->contains(3));  // uptime_s
    EXPECT_FALSE(r->contains(4));  // the whole list with the bad item
    EXPECT_TRUE(r->contains(5));
    EXPECT_TRUE(r->contains(7));   // an empty list is still sent
    EXPECT_EQ(r->get(7)->as_list()->size(), 0u);
    // Two fields fail but one line is logged. It names `devices`, which sorts before `uptime_s` by
    // name although its key 4 comes after 3. The leading "error" is the log level from the
    // capture's pattern, not part of the message.
    EXPECT_EQ(log.text(),
              "error reply to status: status.devices[0].seen should be below 2^60, not "
              "1152921504606846976\n");
}

TEST(InterfaceWriterProblems, UnsignedAtTheLimitIsLeftOut) {
    Captured log;
    StatusReply s;
    s.name = "n";
    s.uptime_s = typed::UINT_LIMIT;
    auto r = velkaron_encoding::value::Record::decode(typed::reply_body("status", s));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->contains(3));
    // Key 0 and five fields remain; empty lists count among them, since they are still sent.
    EXPECT_EQ(r->size(), 6u);
    EXPECT_EQ(log.text(),
              "error reply to status: status.uptime_s should be below 2^60, not 1152921504606846976\n");
    // One less than the limit is kept, so the bound itself is the first value refused.
    s.uptime_s = typed::UINT_TOP;
    auto top = velkaron_encoding::value::Record::decode(typed::reply_body("status", s));
    EXPECT_EQ(top->get(3)->as_int()->get(), std::int64_t(typed::UINT_TOP));
}

TEST(InterfaceWriterProblems, TextThatIsNotUtf8IsLeftOut) {
    // A file name from disk may be any bytes; sent as text it would break the whole reply.
    Captured log;
    StatusReply s;
    s.name = "n";
    // The byte 0xff occurs nowhere in UTF-8. The good first item is lost with the bad one, because
    // the list is left out as a whole.
    s.peers = {"ok", std::string("bad\xff")};
    const auto m = typed::reply_body("status", s);
    auto r = velkaron_encoding::value::Record::decode(m);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->contains(5));
    EXPECT_EQ(log.text(), "error reply to status: status.peers[1] should be UTF-8 text\n");
    GroupAddArgs a;
    // 0xc3 opens a two-byte sequence that never gets its second byte. A request with such text is
    // refused with an error, where a reply drops the field and goes out.
    a.group = typed::Reference::text("\xc3");
    EXPECT_EQ(typed::request_message(GROUP_ADD, a).error().text, "group-add.group should be UTF-8 text");
    EXPECT_EQ(typed::Wire<typed::Scalar>::check(typed::Scalar{std::string("\xc3")}, At::named("v")),
              "v should be UTF-8 text");
}

TEST(InterfaceWriterProblems, StreamMessageLeavesOutWithItsLine) {
    Captured log;
    auto m = typed::stream_message(EVENT_CHANGED, Changed{typed::UINT_LIMIT});
    // Only key 0 with the value 1 is left, so the head counts one field. The intact message below
    // has head 0x15 for two fields, and 5 is written as 5 * 8 = 0x28.
    EXPECT_EQ(m, bytes({0x0D, 0x00, 0x08}));
    EXPECT_EQ(log.text(), "error changed.seq should be below 2^60, not 1152921504606846976; left out\n");
    EXPECT_EQ(event_message(EVENT_CHANGED, 5), bytes({0x15, 0x00, 0x08, 0x01, 0x28}));
}

TEST(InterfaceWriterProblems, RequestIsNotBuilt) {
    StatusArgs a{typed::UINT_LIMIT, std::nullopt};
    auto m = typed::request_message(STATUS, a);
    // Nothing is sent with an argument missing, since the request would then ask for something
    // else; the caller gets the problem as an error.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "status.after should be below 2^60, not 1152921504606846976");
    a.after = 7;
    // Key 0 holds 2, written 0x10, and key 1 holds 7, written 0x38. The absent limit takes no
    // bytes.
    EXPECT_EQ(*typed::request_message(STATUS, a), bytes({0x15, 0x00, 0x10, 0x01, 0x38}));
}

TEST(InterfaceWriterLeftOut, HeadCountsOnlyWritten) {
    HelloReply r{1, "v", 2, std::nullopt};
    const std::uint64_t left[] = {3};
    const auto m = typed::measure(r, left);
    // The count must leave out both the field named in `left` and the absent optional, because it
    // goes into the head; a count that disagrees with the fields written would make the record
    // unreadable.
    EXPECT_EQ(m.count, 2u);
    Bytes out;
    // write() appends the fields alone, without the head, and returns how many it wrote. These are
    // keys 2 and 4 with the values 1 and 2.
    EXPECT_EQ(typed::write(r, left, out), 2u);
    EXPECT_EQ(out, bytes({0x02, 0x08, 0x04, 0x10}));
    // One head byte and the four above make 5. The full record adds three for the text: its key,
    // its head and the letter.
    EXPECT_EQ(typed::record_len_except(r, left), 5u);
    EXPECT_EQ(typed::record_len(r), 8u);
}

TEST(InterfaceWriterEpochs, PendingMakesTheListInvalid) {
    InspectReply r;
    r.epochs.resize(3);
    r.epochs[0].record.entries = 1;
    // Stands for an epoch that cannot be written yet: check() reports it as having no number, and
    // that makes the whole list unfit to send.
    r.epochs[1].pending = 4;
    using List = decltype(r.epochs);
    const auto measured = typed::Wire<List>::measured(r.epochs);
    EXPECT_FALSE(measured.valid);
    // The list head and two written records of three bytes each: head, key and a small number.
    EXPECT_EQ(measured.size, 1u + 2 * 3);  // the pending item adds no bytes
    EXPECT_EQ(typed::Wire<List>::check(r.epochs, At::named("inspect.epochs")),
              "inspect.epochs[1].pending has no number");
    Captured log;
    auto m = velkaron_encoding::value::Record::decode(typed::reply_body("inspect", r));
    ASSERT_TRUE(m);
    // The finished epochs 0 and 2 are held back too, as the list goes out whole or not at all; key
    // 5 is unaffected.
    EXPECT_FALSE(m->contains(3));
    EXPECT_TRUE(m->contains(5));
}

TEST(InterfaceWriterBox, InnerValueThroughTheSameBody) {
    InspectValue outer;
    outer.kind.v = std::uint64_t{3};
    InspectValue inner;
    inner.kind.v = typed::Bytes{1, 2};
    inner.value = typed::Scalar{std::string("x")};
    outer.inner = inner;
    auto b = encoded(outer);
    auto r = velkaron_encoding::value::Record::decode(b);
    ASSERT_TRUE(r);
    // The inner record stands under key 4 as an ordinary nested record with its own head, and its
    // keys start again from 1.
    EXPECT_EQ(r->to_string(), "{1: 3, 4: {1: h'0102', 2: \"x\"}}");
    outer.inner.reset();
    // Without the inner value only key 1 is left, with 3 written as 3 * 8 = 0x18.
    EXPECT_EQ(encoded(outer), bytes({0x0D, 0x01, 0x18}));
}

TEST(InterfaceWriterBodies, RetiredRowsAreNeverWritten) {
    NodesReply r;
    r.more = true;
    r.next = 2;
    auto m = velkaron_encoding::value::Record::decode(typed::reply_body("inspect-nodes", r));
    ASSERT_TRUE(m);
    // The empty list is kept and `more` appears as 1, since booleans are numbers on the wire. Key
    // 3 is passed over.
    EXPECT_EQ(m->to_string(), "{0: 0, 2: [], 4: 1, 5: 2}");
    static_assert(NodesReply::FIELDS.size() == 4);
    // The retired row stays in FIELDS but has no place in ORDER, which matches the three keys
    // written after 0. As static_asserts, these stop the build rather than fail a run.
    static_assert(NodesReply::ORDER.size() == 3);
    static_assert(NodesReply::FIELDS[1].kind.tag == typed::Tag::Retired);
    EXPECT_EQ(typed::reply_body("x", Done{}), bytes({0x0D, 0x00, 0x00}));
}

}  // namespace
}  // namespace velkaron_interface::test_schema
