// News: the notice carries the objects up to 900 bytes, else the heads;
// at most 8 peers told, chosen by the hash ordering; what gathered news
// leaves out; what waits for a notice under way.

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/derive.hpp"
#include "velkarond/net/news.hpp"
#include "velkarond/tests/peer_session_double.hpp"
#include "velkarond/tests/test_keys.hpp"

namespace {

namespace sm = velkaron_sync::message;
using velkarond::net::Bytes;
using velkarond::net::Key32;

// Checks the steps news takes on its way to peers: gathering it with who told it, choosing the
// sessions to tell, and building one notice or the runs that follow a notice under way. The tests
// call the news functions directly on values made in place, so they share no state and need no
// stream. Expected values are written out by hand, except the choice of peers, which is computed a
// second time here.
TEST(NetNews, ObjectsInlineUpTo900BytesElseHeads) {
    const Key32 label = filled(1);
    const std::vector<Key32> heads{filled(2), filled(3)};
    struct Case {
        const char* name;
        std::vector<Bytes> objects;
        bool inline_;
    };
    // The limit is on the sum of the objects: 600 + 300 = 900 goes inline, 600 + 301 = 901 does
    // not. An empty list gives heads, but a list holding one object of zero bytes still goes
    // inline.
    const std::vector<Case> cases{
        {"600 and 300 bytes", {Bytes(600, 1), Bytes(300, 2)}, true},
        {"600 and 301 bytes", {Bytes(600, 1), Bytes(301, 2)}, false},
        {"one of 900 bytes", {Bytes(900, 1)}, true},
        {"one of 901 bytes", {Bytes(901, 1)}, false},
        {"no objects", {}, false},
        {"an empty object", {Bytes{}}, true},
    };
    for (const auto& c : cases) {
        const auto m = velkarond::news::notice_message(label, heads, c.objects);
        EXPECT_EQ(m.label, label) << c.name;
        if (c.inline_) {
            ASSERT_TRUE(m.objects()) << c.name;
            EXPECT_EQ(m.objects()->objects, c.objects) << c.name;
        } else {
            const auto* ids = std::get_if<sm::IdList>(&m.body);
            ASSERT_TRUE(ids) << c.name;
            EXPECT_EQ(ids->ids, heads) << c.name;
        }
    }
    // A set without heads is announced as it is.
    const auto empty = velkarond::news::notice_message(label, {}, {});
    ASSERT_TRUE(std::get_if<sm::IdList>(&empty.body));
    EXPECT_TRUE(std::get_if<sm::IdList>(&empty.body)->ids.empty());
}

TEST(NetNews, AtMostEightByTheHashOrdering) {
    std::vector<velkarond::daemon::SessionRef> few, many;
    for (std::uint8_t i = 0; i < 8; ++i) few.push_back(std::make_shared<velkarond::tests::BareSession>(filled(i), std::nullopt, false));
    for (std::uint8_t i = 0; i < 13; ++i) many.push_back(std::make_shared<velkarond::tests::BareSession>(filled(i), std::nullopt, false));
    // Eight sessions are just within the limit, so the list comes back unranked in its own order.
    // Comparing shared pointers means these must be the very same sessions.
    EXPECT_EQ(velkarond::news::choose(few, 5), few);

    const unsigned __int128 now = (static_cast<unsigned __int128>(7) << 64) | 12345;
    std::array<std::uint8_t, 16> time{};
    // Lowest byte first: 12345 is 0x3039, so time[0] is 0x39, time[1] is 0x30, and the 7 of the
    // upper half lands in time[8]. A moment cut to 64 bits would lose that 7 and rank differently.
    for (std::size_t i = 0; i < 16; ++i) time[i] = static_cast<std::uint8_t>(now >> (8 * i));
    std::vector<std::pair<Key32, Key32>> ranked;
    for (std::uint8_t i = 0; i < 13; ++i) {
        const Key32 k = filled(i);
        ranked.emplace_back(velkaron_crypto::derive::hash_parts({time, k}), k);
    }
    std::sort(ranked.begin(), ranked.end());
    const auto chosen = velkarond::news::choose(many, now);
    ASSERT_EQ(chosen.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(chosen[i]->peer_key(), ranked[i].second);
    // Another moment, another choice.
    std::vector<Key32> first, second;
    for (const auto& s : chosen) first.push_back(s->peer_key());
    for (const auto& s : velkarond::news::choose(many, now + 1)) second.push_back(s->peer_key());
    EXPECT_NE(first, second);
}

TEST(NetNews, GatheredNewsLeavesOutTheOnePeerThatToldAll) {
    const Key32 a = filled(0xa), b = filled(0xb);
    velkarond::news::News one;
    one.add(2, {Bytes(1, 1), Bytes(1, 2)}, a);
    EXPECT_EQ(one.told_all(), std::set<Key32>{a});
    EXPECT_FALSE(one.incomplete);
    // Peer a told the first two objects and b only the third, so neither knows all three and
    // nobody may be left out of the notice.
    one.add(1, {Bytes(1, 3)}, b);
    EXPECT_TRUE(one.told_all().empty());
    EXPECT_EQ(one.objects.size(), 3u);
    // A count that differs from the objects sends heads only.
    velkarond::news::News short_of;
    short_of.add(1, {Bytes(1, 1), Bytes(1, 2)}, a);
    EXPECT_TRUE(short_of.incomplete);
}

TEST(NetNews, NewsWaitingForANoticeUnderWayGoesInRunsThatFitInlineElseAsHeads) {
    const auto sizes = [](const std::vector<std::vector<Bytes>>& runs) {
        std::vector<std::vector<std::size_t>> out;
        for (const auto& run : runs) {
            out.emplace_back();
            for (const auto& o : run) out.back().push_back(o.size());
        }
        return out;
    };
    velkarond::news::Waiting waiting;
    EXPECT_FALSE(waiting.any());
    // 500 + 400 fills the first run to exactly 900; adding 1 would make 901, so it opens the next
    // run. The 2000 can share with neither neighbour, which leaves 300 on its own.
    for (std::size_t n : {500, 400, 1, 2000, 300}) waiting.add({Bytes(n, 1)});
    EXPECT_TRUE(waiting.any());
    EXPECT_FALSE(waiting.heads_only);
    // In order, each run at most 900 bytes; one too large goes alone (as heads).
    EXPECT_EQ(sizes(std::move(waiting).notices()),
              (std::vector<std::vector<std::size_t>>{{500, 400}, {1}, {2000}, {300}}));

    // Past what waits at most, the heads go and nothing is kept.
    velkarond::news::Waiting behind;
    // Since i starts at 0, the loop adds one object more than fits, so the total passes
    // WAITING_BYTES whatever its value is.
    for (std::size_t i = 0; i * 1000 <= velkarond::news::WAITING_BYTES; ++i) behind.add({Bytes(1000, 1)});
    EXPECT_TRUE(behind.heads_only);
    EXPECT_TRUE(behind.objects.empty());
    behind.add({Bytes(10, 1)});
    EXPECT_TRUE(behind.objects.empty());
    // One empty run, not an empty list of runs: a notice must still go out, and without objects it
    // carries the heads.
    EXPECT_EQ(sizes(std::move(behind).notices()), (std::vector<std::vector<std::size_t>>{{}}));

    // News without its objects is heads only too.
    velkarond::news::Waiting heads;
    heads.add({Bytes(10, 1)});
    // An empty batch also drops the 10 bytes already waiting, because heads now stand for
    // everything.
    heads.add({});
    EXPECT_TRUE(heads.any());
    EXPECT_TRUE(heads.heads_only);
    EXPECT_TRUE(heads.objects.empty());
}

}  // namespace
