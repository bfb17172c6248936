// Writing records of the schema: the number limits, what a reply leaves out and logs, retired
// rows never written, fixed-bytes sizes, and client paging of `status` over real pages.
#include <gtest/gtest.h>

#include "encoding/value.hpp"
#include "interface/client.hpp"
#include "interface/tests/support.hpp"
#include "interface/tests/schema_types.hpp"
#include "interface/typed/paging.hpp"

namespace {

using namespace velkaron_interface;
using namespace velkaron_interface::table;
using velkaron_interface::tests::Captured;
using typed::Bytes;
using velkaron_encoding::value::Record;

using velkaron_interface::tests::encoded;

// Gives the keys in the order the decoded record holds them, so the tests compare order as well as
// presence. A message that does not decode fails the test and yields an empty list. EXPECT is used
// because gtest's ASSERT macros return without a value and do not compile in a function that
// returns one.
std::vector<std::uint64_t> keys(const Bytes& message) {
    std::vector<std::uint64_t> out;
    auto r = Record::decode(message);
    EXPECT_TRUE(r.has_value());
    if (r)
        for (const auto& [k, v] : r->fields()) out.push_back(k);
    return out;
}

TEST(SchemaWriter, NumbersAtTheLimits) {
    StatsShown top{typed::UINT_TOP, 0};
    const Bytes b = encoded(top);
    // A number n is written as the varint of 8n, seven bits to a byte. For 2^60 - 1 that is 2^63 -
    // 8, which has 63 bits and just fills nine bytes; 2^60 would need a tenth.
    EXPECT_EQ(b.size(), 1 + 1 + 9 + 1 + 1);  // head, key, a 9-byte number, key, 0
    EXPECT_EQ(typed::record_check(top, typed::At::named("stats")), std::nullopt);
    StatsShown over{typed::UINT_LIMIT, 0};
    EXPECT_EQ(typed::record_check(over, typed::At::named("stats")),
              "stats.appended should be below 2^60, not 1152921504606846976");

    InspectValue v;
    v.t = "int";
    v.v = typed::Scalar{typed::INT_MIN60};
    EXPECT_EQ(typed::record_check(v, typed::At::named("value")), std::nullopt);
    // A negative n is written as the varint of 8(-1 - n) + 1, so -2^60 becomes 8(2^60 - 1) + 1.
    // The lower limit thus has the same magnitude on the wire as the largest unsigned number. The
    // search finds these bytes wherever the field stands in the record.
    Bytes head;
    typed::long_varint(8 * (typed::UINT_LIMIT - 1) + 1, head);
    const Bytes written = encoded(v);
    EXPECT_TRUE(std::search(written.begin(), written.end(), head.begin(), head.end()) != written.end());
    v.v = typed::Scalar{typed::INT_MIN60 - 1};
    EXPECT_EQ(typed::record_check(v, typed::At::named("value")),
              "value.v should be within 2^60, not -1152921504606846977");
}

TEST(SchemaWriter, AReplyLeavesOutTheOutermostFieldAndLogsOneLine) {
    // Has to exist before reply_body runs, or the line is missed. It registers a logger under a
    // fixed name and spdlog refuses a second one of that name, so only one may live at a time.
    Captured log;
    ConversationsReply reply{};
    reply.conversations.resize(4);
    // One bad number in item 2 costs the whole list, key 2, and not just that item; `more` and
    // `next` still go out as keys 3 and 4.
    reply.conversations[2].unread = typed::UINT_LIMIT;
    reply.more = true;
    reply.next = 4;
    const Bytes m = typed::reply_body("conversations", reply);
    EXPECT_EQ(keys(m), (std::vector<std::uint64_t>{0, 3, 4}));
    EXPECT_EQ(log.text(),
              "error reply to conversations: conversations.conversations[2].unread should be "
              "below 2^60, not 1152921504606846976\n");
}

TEST(SchemaWriter, RetiredRowsAreNeverWritten) {
    InspectEntriesReply entries{};
    entries.pending = 1;
    entries.next = 2;
    // Key 3 is the gap: it is passed over and the later keys keep their numbers.
    EXPECT_EQ(keys(typed::reply_body("inspect-entries", entries)),
              (std::vector<std::uint64_t>{0, 2, 4, 5, 6, 7}));
    SignatureShown s{};
    EXPECT_EQ(encoded(s)[0], 2 * 8 + 5);
    Host h{};
    const Bytes host = encoded(h);
    // Three fields, with key 2 skipped. The fixed offsets work because the empty list and the
    // empty text are one head byte each, so a key stands at every odd index up to 5.
    EXPECT_EQ(host[0], 3 * 8 + 5);
    EXPECT_EQ(host[1], 1);  // addresses
    EXPECT_EQ(host[3], 3);  // name
    EXPECT_EQ(host[5], 4);  // the 32-byte key
}

TEST(SchemaWriter, FixedBytesAndTheirLists) {
    // A bytes[32] field is K + 34; a list of three is K + 1 + 102.
    RootShown root{};
    // The 18 is a 16-byte value behind a two-byte head, as 16 * 8 + 2 = 130 no longer fits in
    // seven bits.
    EXPECT_EQ(encoded(root).size(), 1 + (1 + 1) + (1 + 18));
    InspectIdentityReply reply{};
    reply.stalled.emplace(3);
    const Bytes with = typed::reply_body("inspect-identity", reply);
    reply.stalled.reset();
    const Bytes without = typed::reply_body("inspect-identity", reply);
    // An absent optional writes neither key nor value, so the difference is key 1, list head 1 and
    // three items of 34.
    EXPECT_EQ(with.size() - without.size(), 1 + 1 + 102);
}

TEST(SchemaWriter, DoneAndAnAbsentOptionalBesideAnEmptyList) {
    EXPECT_EQ(typed::reply_body("stop", Done{}), (Bytes{0x0d, 0x00, 0x00}));
    // `identity` absent, `spaces` empty: the list is its head byte alone.
    InspectReply r{};
    const Bytes m = typed::reply_body("inspect", r);
    // Key 3 is missing for the absent `identity`, while the empty list keeps key 5.
    EXPECT_EQ(keys(m), (std::vector<std::uint64_t>{0, 2, 4, 5, 6, 7, 8}));
    auto decoded = Record::decode(m);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->get(5)->as_list()->size(), 0u);
}

TEST(SchemaWriter, AFullStatusReplyWritesEveryField) {
    StatusReply s{};
    s.copies.emplace();
    s.hosts = 1;
    s.identity.emplace();
    s.identity_id.emplace();
    s.mount = s.mount_unavailable = s.mounted = "m";
    s.moved_from = 1;
    s.pairing.emplace();
    s.next = 1;
    // Key 0 comes first in a reply and the fields run from 2 to 38. An optional left unset above
    // would leave a hole, and a field added to the record must move the upper end.
    std::vector<std::uint64_t> want{0};
    for (std::uint64_t k = 2; k <= 38; ++k) want.push_back(k);
    EXPECT_EQ(keys(typed::reply_body("status", s)), want);
}

// A daemon that answers `status` with pages of its peers, two at a time unless asked.
struct StatusPages {
    std::vector<std::string> peers;
    int asked = 0;

    Bytes answer(std::span<const std::uint8_t> request) {
        ++asked;
        auto args = typed::Ask<StatusArgs>::read_request(request);
        EXPECT_TRUE(args.has_value());
        StatusReply r{};
        r.name = "here";
        // A fresh copy for each request, because page_after cuts the list it is given down to the
        // page.
        r.peers = peers;
        auto end = typed::page_after(STATUS, "peers", r.peers, 0,
                                     args->after, args->limit.value_or(2));
        EXPECT_TRUE(end.has_value());
        r.more = end->more;
        r.next = end->next;
        return typed::reply_body("status", r);
    }
};

// Drives the pager as a client would: next() gives a request or nothing, took() takes the answer
// and says whether to go on. The bound of 100 turns a pager that never finishes into a failed test
// instead of a hang.
std::expected<StatusReply, typed::Failed> ask(StatusPages& daemon, StatusArgs args) {
    client::Pages<StatusArgs, StatusReply> pages(STATUS, args);
    for (int i = 0; i < 100; ++i) {
        auto m = pages.next();
        EXPECT_TRUE(m.has_value());
        if (!m || !*m) break;
        auto took = pages.took(daemon.answer(**m));
        EXPECT_TRUE(took.has_value());
        if (!took || !*took) break;
    }
    return std::move(pages).done();
}

TEST(SchemaWriter, ClientPagesOfStatusJoinedOrPinned) {
    StatusPages all{{"a", "b", "c", "d", "e"}};
    auto joined = ask(all, {});
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->peers, all.peers);
    EXPECT_FALSE(joined->more);
    EXPECT_FALSE(joined->next.has_value());
    EXPECT_EQ(joined->name, "here");
    // Five peers in pages of two take three requests: a b, c d, then e.
    EXPECT_EQ(all.asked, 3);

    StatusPages pinned{{"a", "b", "c", "d", "e"}};
    // An `after` set by the caller pins the answer to one page. Starting after 1 item gives b and
    // c, and `next` is 3, the place to go on from.
    auto one = ask(pinned, StatusArgs{1, std::nullopt});
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(pinned.asked, 1);
    EXPECT_EQ(one->peers, (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(one->more);
    EXPECT_EQ(one->next, std::optional<std::uint64_t>(3));
}

}  // namespace
