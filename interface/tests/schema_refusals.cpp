// Refusals of the argument and reply readers of the declared records, as one table of the
// exact texts a client sees.
#include <gtest/gtest.h>

#include "encoding/value.hpp"
#include "interface/tests/schema_types.hpp"
#include "interface/request.hpp"
#include "interface/typed/message.hpp"

namespace {

using namespace velkaron_interface;
using namespace velkaron_interface::table;
using typed::Bytes;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

struct Case {
    const char* what;
    std::function<std::expected<void, typed::Failed>()> read;
    std::string text;
};

// The arguments of the request A is bound to, read from the message.
template <class A>
std::function<std::expected<void, typed::Failed>()> reading(Bytes m) {
    return [m]() -> std::expected<void, typed::Failed> {
        auto r = typed::Ask<A>::read_request(m);
        if (!r) return std::unexpected(r.error());
        return {};
    };
}

TEST(SchemaRefusals, ArgumentTexts) {
    const std::vector<Case> cases{
        {"ref as a number",
         reading<ContactArgs>(Record().with(0, 31u).with(1, 5u).encode()),
         "contact.who should be text or bytes"},
        {"ref with NUL",
         reading<ContactArgs>(Record().with(0, 31u).with(1, std::string_view("\0x", 2)).encode()),
         "contact.who is text that begins with NUL"},
        {"list item",
         reading<GroupCreateArgs>(Record()
                                      .with(0, 71u)
                                      .with(2, Value::list({Value("a"), Value("b"), Value(3u)}))
                                      .encode()),
         "group-create.people[2] should be text or bytes"},
        {"bool of 2", reading<WatchArgs>(Record().with(0, 3u).with(1, 2u).encode()),
         "watch.window should be 0 or 1"},
        {"uint as text",
         reading<DevicesArgs>(Record().with(0, 11u).with(2, "ten").encode()),
         "devices.limit should be an unsigned integer"},
        {"ref as a list",
         reading<RemoveDeviceArgs>(Record().with(0, 13u).with(1, Value::list({})).encode()),
         "remove-device.who should be text or bytes"},
        {"value item as bytes",
         reading<InspectNodeArgs>(
             Record().with(0, 208u).with(4, Value::list({Value(1u), Value(Bytes{1})})).encode()),
         "inspect-node.path[1] should be an integer"},
        {"node kind as text",
         reading<InspectNodesArgs>(Record().with(0, 207u).with(3, "folder").encode()),
         "inspect-nodes.kind should be an unsigned integer"},
        {"secret token as a number",
         reading<InspectArgs>(Record().with(0, 202u).with(1, 7u).encode()),
         "inspect.token should be text or bytes"},
        {"secret words as bytes",
         reading<RecoveryCheckArgs>(Record().with(0, 170u).with(1, Bytes{1, 2}).encode()),
         "recovery-check.words should be text"},
        {"bytes after the record",
         [] {
             Bytes m = Record().with(0, 13u).encode();
             m.push_back(0);
             return reading<RemoveDeviceArgs>(m)();
         },
         "not one record: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = c.read();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, 2u);
        if (c.text.ends_with(": ")) {
            EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
        } else {
            EXPECT_EQ(r.error().text(), c.text);
        }
    }
}

TEST(SchemaRefusals, RetiredAndUnknownFieldsAreSkipped) {
    const Bytes m = Record()
                        .with(0, 14u)
                        .with(1, Value::list({Value(1u), Value("x")}))
                        .with(2, "laptop")
                        .with(40, Value::list({Value(Record().with(1, 2u))}))
                        .encode();
    auto r = typed::Ask<PairShowArgs>::read_request(m);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->device, std::optional<std::string>("laptop"));
}

TEST(SchemaRefusals, RepeatedKeyAndOverlongList) {
    // {0: 14, 2: 1, 2: 1}: a key given twice.
    const Bytes repeated{0x1d, 0x00, 0x70, 0x02, 0x08, 0x02, 0x08};
    auto a = typed::Ask<PairShowArgs>::read_request(repeated);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().status, 2u);
    EXPECT_TRUE(a.error().text().starts_with("not one record: ")) << a.error().text();

    // {0: 71, 2: a list announcing 100,000 items and holding none}.
    Bytes overlong{0x15, 0x00, 0x80 | (71 * 8 & 0x7f), 71 * 8 >> 7, 0x02};
    std::uint64_t head = 100'000 * 8 + 4;
    while (head >= 0x80) overlong.push_back(static_cast<std::uint8_t>(head | 0x80)), head >>= 7;
    overlong.push_back(static_cast<std::uint8_t>(head));
    auto b = typed::Ask<GroupCreateArgs>::read_request(overlong);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().status, 2u);
    EXPECT_TRUE(b.error().text().starts_with("not one record")) << b.error().text();
}

TEST(SchemaRefusals, StatusReplyTexts) {
    StatusReply full{};
    full.identity_id.emplace();
    const Bytes good = typed::reply_body("status", full);
    ASSERT_TRUE(typed::read_reply_into<StatusReply>("status", good).has_value());

    auto decoded = Record::decode(good);
    ASSERT_TRUE(decoded.has_value());
    Record short_id = *decoded;
    short_id.remove(12);
    short_id.insert(12, Bytes(31, 7));
    auto a = typed::read_reply_into<StatusReply>("status", short_id.encode());
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(std::get<typed::Unreadable>(a.error()).text, "status.identity_id should be 32 bytes");

    Record nameless = *decoded;
    nameless.remove(20);
    auto b = typed::read_reply_into<StatusReply>("status", nameless.encode());
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(std::get<typed::Unreadable>(b.error()).text, "status.name is missing");

    Record without_next = *decoded;
    without_next.remove(36);
    auto c = typed::read_reply_into<StatusReply>("status", without_next.encode());
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->next.has_value());
}

// A chain of values, each the `inner` of the one before, as the `value` of an identity view.
InspectIdentityReply nested_values(std::size_t levels) {
    InspectIdentityReply reply{};
    InspectValue* at = &reply.value.emplace();
    at->t = "record";
    for (std::size_t i = 1; i < levels; ++i) {
        at = &at->inner.emplace();
        at->t = "record";
    }
    return reply;
}

TEST(SchemaRefusals, ValuesNestedTooDeep) {
    // The reply's own record is depth 0 and its `value` depth 1: 31 values reach depth 31.
    auto fits = typed::read_reply_into<InspectIdentityReply>(
        "inspect-identity", typed::reply_body("inspect-identity", nested_values(31)));
    ASSERT_TRUE(fits.has_value());
    EXPECT_TRUE(*fits == nested_values(31));
    auto deep = typed::read_reply_into<InspectIdentityReply>(
        "inspect-identity", typed::reply_body("inspect-identity", nested_values(32)));
    ASSERT_FALSE(deep.has_value());
    const auto* u = std::get_if<typed::Unreadable>(&deep.error());
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(u->text.starts_with("not one record")) << u->text;
}

TEST(SchemaRefusals, ARetiredRequestIsNamed) {
    auto r = request_of(REQUESTS, Record().with(0, 165u).encode());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 3u);
    EXPECT_EQ(r.error().message, "this service no longer answers request 165, recover-keep-succession");
}

TEST(SchemaRefusals, NestedFaultsNameTheWholePath) {
    // The second device of a status reply without its `key`.
    StatusReply status{};
    status.devices.resize(2);
    auto decoded = Record::decode(typed::reply_body("status", status));
    ASSERT_TRUE(decoded.has_value());
    auto devices = decoded->remove(7);
    ASSERT_TRUE(devices.has_value());
    auto* items = devices->as_list();
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(items->size(), 2u);
    (*items)[1].as_record()->remove(4);
    decoded->insert(7, std::move(*devices));
    auto r = typed::read_reply_into<StatusReply>("status", decoded->encode());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(std::get<typed::Unreadable>(r.error()).text, "status.devices[1].key is missing");
}

}  // namespace
