// References, ids and the one-line rendering of messages.
#include <gtest/gtest.h>

#include "encoding/value.hpp"
#include "interface/reference.hpp"
#include "interface/render.hpp"
#include "interface/request.hpp"
#include "interface/tests/schema.hpp"

// In the small schema's namespace, its names come before the control table's same names
// that other files of a batch bring in.
namespace velkaron_interface::test_schema {
namespace {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using typed::Bytes;

// Bytes 0xa0 to 0xbf, all different, so a wrong offset or length shows. Their hex contains
// letters, which the upper-case check below relies on.
Bytes id32() {
    Bytes id(32);
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
    return id;
}

// Follows a reference into its held string and back. The leading NUL is what separates an id from
// a name: with it the digits come back as Ref::Hex, still as text and not decoded to bytes;
// without it the string is a name, the empty string included. For display, shown() drops the NUL.
TEST(InterfaceReferences, HeldAndBack) {
    const std::string held = typed::Reference::id(Bytes{0x00, 0xff}).held();
    EXPECT_EQ(held, std::string("\0" "00ff", 5));
    EXPECT_EQ(shown(held), "00ff");
    EXPECT_EQ(reference(held), Ref(Ref::Hex{"00ff"}));
    EXPECT_EQ(reference(""), Ref(Ref::Name{""}));
    EXPECT_EQ(reference("bob"), Ref(Ref::Name{"bob"}));
    EXPECT_EQ(shown("bob"), "bob");
    EXPECT_EQ(Ref(Ref::Id{Bytes{0xab, 0x01}}).text(), "ab01");
}

// An id is matched by its full form or by its first 8 bytes, which are 16 hex digits. Which kind
// of Ref it is matters as much as what it holds: a Name never matches here, even when it spells
// the full hex of the id.
TEST(InterfaceReferences, IsId) {
    const Bytes id = id32();
    const std::string full = hex(id);
    const Bytes first8(id.begin(), id.begin() + 8);
    std::string upper = full.substr(0, 16);
    // Hex is compared as text against lower-case digits, so the same digits in upper case do not
    // match.
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    struct Case {
        const char* what;
        Ref ref;
        Bytes id;
        bool yes;
    } cases[] = {
        {"full bytes", Ref::Id{id}, id, true},
        {"short bytes", Ref::Id{first8}, id, true},
        {"short bytes of an 8-byte id that differs", Ref::Id{first8}, Bytes(8, 1), false},
        {"short bytes of itself", Ref::Id{first8}, first8, true},
        {"full hex", Ref::Hex{full}, id, true},
        {"short hex", Ref::Hex{full.substr(0, 16)}, id, true},
        {"upper-case hex", Ref::Hex{upper}, id, false},
        {"short hex of an 8-byte id", Ref::Hex{full.substr(0, 16)}, first8, true},
        {"other hex", Ref::Hex{"00"}, id, false},
        {"name", Ref::Name{full}, id, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.ref.is_id(c.id), c.yes) << c.what;
    std::array<std::uint8_t, 32> a;
    std::copy(id.begin(), id.end(), a.begin());
    // The short form is the leading 8 bytes, the same prefix that the cases above accept.
    const auto s = short_id(a);
    EXPECT_TRUE(std::equal(s.begin(), s.end(), first8.begin()));
}

TEST(InterfaceReferences, IdGiven) {
    // Decoding takes digits of either case. An odd number of digits or a character that is no
    // digit gives nullopt, while empty text decodes to an id of no bytes, which is a value and not
    // a failure.
    EXPECT_EQ(IdGiven::from_hex("0A0b").bytes(), (Bytes{0x0a, 0x0b}));
    EXPECT_EQ(IdGiven::from_hex("abc").bytes(), std::nullopt);
    EXPECT_EQ(IdGiven::from_hex("zz").bytes(), std::nullopt);
    EXPECT_EQ(IdGiven::from_hex("").bytes(), Bytes{});
    EXPECT_EQ(IdGiven::from_bytes(Bytes{1, 0xfe}).hex(), "01fe");
    // The text is kept as it was given, even when it cannot be decoded: "ABC" has three digits, so
    // bytes() would give nullopt, yet hex() returns it unchanged. A caller that needs a usable id
    // must therefore ask bytes().
    EXPECT_EQ(IdGiven::from_hex("ABC").hex(), "ABC");
}

TEST(InterfaceRender, ShortForms) {
    // The two lengths stand on either side of the cut. 32 bytes are shown whole as 64 digits; 33
    // are reduced to their first 16 bytes, 32 digits, with an ellipsis and the full length. The
    // same cut applies to items inside a list.
    Bytes b33(33, 0x11), b32(32, 0x22);
    EXPECT_EQ(short_(Value(b33)), "h'" + std::string(32, '1') + "\u2026' (33 bytes)");
    EXPECT_EQ(short_(Value(b32)), "h'" + std::string(64, '2') + "'");
    EXPECT_EQ(short_(Value::list({Value(1u), Value("a"), Value(b33)})),
              "[1, \"a\", h'" + std::string(32, '1') + "\u2026' (33 bytes)]");
    // Fields come out in key order, whatever order they were added in.
    EXPECT_EQ(short_(Value(Record().with(2, -1).with(1, "x"))), "{1: \"x\", 2: -1}");
}

TEST(InterfaceRender, Messages) {
    // The number passed after the rows is the key of the first row: 2 for replies, whose key 1 is
    // kept for the reason of an error, and 1 for requests and stream messages. Key 12 matches no
    // row and is shown by its number.
    const Bytes hello = Record().with(0, 0u).with(2, 3u).with(3, "0.1.27").with(12, 1u).encode();
    EXPECT_EQ(render(hello, RenderMode::Reply, HELLO.reply, 2, REQUESTS),
              "{status: ok, api: 3, version: \"0.1.27\", 12: 1}");
    EXPECT_EQ(render(error_reply(2, "bad"), RenderMode::Reply, HELLO.reply, 2, REQUESTS),
              "{status: malformed, why: \"bad\"}");
    // A status without a name is shown as its number; the reason under key 1 is still named.
    EXPECT_EQ(render(error_reply(9, "x"), RenderMode::Reply, HELLO.reply, 2, REQUESTS),
              "{status: 9, why: \"x\"}");
    const Bytes contact = Record().with(0, 30u).with(1, "bob").encode();
    EXPECT_EQ(render(contact, RenderMode::Request, CONTACT.args, 1, REQUESTS),
              "{request: contact, who: \"bob\"}");
    // The name comes from the table of requests, so it is found even though no rows are given.
    // Request 999 is not in the table, and both it and its field stay numbers.
    EXPECT_EQ(render(Record().with(0, 165u).encode(), RenderMode::Request, {}, 1, REQUESTS),
              "{request: recover-keep-succession}");
    EXPECT_EQ(render(Record().with(0, 999u).with(1, 2u).encode(), RenderMode::Request, {}, 1, REQUESTS),
              "{request: 999, 1: 2}");
    EXPECT_EQ(render(event_message(EVENT_CHANGED, 4), RenderMode::Stream, EVENT_CHANGED.args, 1, EVENTS),
              "{is: changed, seq: 4}");
    EXPECT_EQ(render(Record().with(0, "x").encode(), RenderMode::Stream, {}, 1, EVENTS),
              "{is: \"x\"}");
    // Bytes that are not one record still give a line for the log: the reason, then the message
    // itself in hex.
    const Bytes broken = {0x15, 0x00};
    EXPECT_EQ(render(broken, RenderMode::Reply, {}, 2, REQUESTS),
              "(not one record: " +
                  velkaron_encoding::codec::check_record(broken).error().message() + ") h'1500'");
}

TEST(InterfaceRender, NestedKinds) {
    StatusReply s;
    s.name = "n";
    // The third member is empty and "seen" is missing from the line below, while zero numbers and
    // empty lists that are not optional are written out. The flag shows as 1 because that is how a
    // bool is sent.
    s.devices.push_back(Device{{1, 2, 3, 4, 5, 6, 7, 8}, "d", std::nullopt, true});
    s.peers = {"p"};
    s.fetch = Fetch{"f", 9};
    Node n;
    n.fields = {{1, 2}, {}};
    const Bytes m = typed::reply_body("status", s);
    EXPECT_EQ(render(m, RenderMode::Reply, STATUS.reply, 2, REQUESTS),
              "{status: ok, name: \"n\", uptime_s: 0, devices: [{id: h'0102030405060708', name: \"d\", "
              "online: 1}], peers: [\"p\"], fetch: {from: \"f\", size: 9}, spaces: [], more: 0}");
    // A node is encoded by itself and decoded to a plain Value, then put in a list, because the
    // kind it is rendered by describes a list of nodes. The field names in the result come from
    // that kind; the value carries numbers alone.
    Bytes nb;
    typed::Wire<Node>::encode_into(n, nb);
    EXPECT_EQ(render_value(test_schema::NodesReply::FIELDS[0].kind,
                           Value::list({*velkaron_encoding::value::Value::decode(nb)})),
              "[{id: h'00000000000000000000000000000000', fields: [[1, 2], []]}]");
    // A value that does not match its kind falls back to the brief form.
    EXPECT_EQ(render_value(STATUS.reply[2].kind, Value(3u)), "3");
}

}  // namespace
}  // namespace velkaron_interface::test_schema
