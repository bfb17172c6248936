// Refusals of the argument and reply readers of the declared records, as one table of the
// exact texts a client sees.
#include <gtest/gtest.h>

#include "encoding/value.hpp"
#include "interface/tests/schema_types.hpp"
#include "interface/typed/message.hpp"

namespace {

using namespace velkaron_interface;
using namespace velkaron_interface::table;
using typed::Bytes;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

template <class A>
constexpr typed::Request entry(std::uint64_t number, std::string_view name) {
    return typed::make_request(number, name, typed::Paging{}, A::FIELDS, {});
}

constexpr auto CONTACT_ENTRY = entry<ContactArgs>(31, "contact");
constexpr auto GROUP_CREATE_ENTRY = entry<GroupCreateArgs>(71, "group-create");
constexpr auto WATCH_ENTRY = entry<WatchArgs>(3, "watch");
constexpr auto DEVICES_ENTRY = entry<DevicesArgs>(11, "devices");
constexpr auto PAIR_SHOW_ENTRY = entry<PairShowArgs>(14, "pair-show");

struct Case {
    const char* what;
    std::function<std::expected<void, typed::Failed>()> read;
    std::string text;
};

template <class A>
std::function<std::expected<void, typed::Failed>()> reading(const typed::Request& e, Bytes m) {
    return [&e, m]() -> std::expected<void, typed::Failed> {
        auto r = typed::read_args<A>(e, m);
        if (!r) return std::unexpected(r.error());
        return {};
    };
}

TEST(SchemaRefusals, ArgumentTexts) {
    const std::vector<Case> cases{
        {"ref as a number",
         reading<ContactArgs>(CONTACT_ENTRY, Record().with(0, 31u).with(1, 5u).encode()),
         "contact.who should be text or bytes"},
        {"ref with NUL",
         reading<ContactArgs>(CONTACT_ENTRY,
                              Record().with(0, 31u).with(1, std::string_view("\0x", 2)).encode()),
         "contact.who is text that begins with NUL"},
        {"list item",
         reading<GroupCreateArgs>(GROUP_CREATE_ENTRY,
                                  Record()
                                      .with(0, 71u)
                                      .with(2, Value::list({Value("a"), Value("b"), Value(3u)}))
                                      .encode()),
         "group-create.people[2] should be text or bytes"},
        {"bool of 2", reading<WatchArgs>(WATCH_ENTRY, Record().with(0, 3u).with(1, 2u).encode()),
         "watch.window should be 0 or 1"},
        {"uint as text",
         reading<DevicesArgs>(DEVICES_ENTRY, Record().with(0, 11u).with(2, "ten").encode()),
         "devices.limit should be an unsigned integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = c.read();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, 2u);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST(SchemaRefusals, RetiredAndUnknownFieldsAreSkipped) {
    const Bytes m = Record()
                        .with(0, 14u)
                        .with(1, Value::list({Value(1u), Value("x")}))
                        .with(2, "laptop")
                        .with(40, Value::list({Value(Record().with(1, 2u))}))
                        .encode();
    auto r = typed::read_args<PairShowArgs>(PAIR_SHOW_ENTRY, m);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->device, std::optional<std::string>("laptop"));
}

TEST(SchemaRefusals, RepeatedKeyAndOverlongList) {
    // {0: 14, 2: 1, 2: 1}: a key given twice.
    const Bytes repeated{0x1d, 0x00, 0x70, 0x02, 0x08, 0x02, 0x08};
    auto a = typed::read_args<PairShowArgs>(PAIR_SHOW_ENTRY, repeated);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().status, 2u);
    EXPECT_TRUE(a.error().text().starts_with("not one record: ")) << a.error().text();

    // {0: 71, 2: a list announcing 100,000 items and holding none}.
    Bytes overlong{0x15, 0x00, 0x80 | (71 * 8 & 0x7f), 71 * 8 >> 7, 0x02};
    std::uint64_t head = 100'000 * 8 + 4;
    while (head >= 0x80) overlong.push_back(static_cast<std::uint8_t>(head | 0x80)), head >>= 7;
    overlong.push_back(static_cast<std::uint8_t>(head));
    auto b = typed::read_args<GroupCreateArgs>(GROUP_CREATE_ENTRY, overlong);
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

}  // namespace
