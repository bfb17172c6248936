// The request scheduler against a fake clock: its estimates, its wants, its
// answers, its deadlines and its give-ups.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "velkarond/sched/scheduler.hpp"

namespace {

using namespace std::chrono_literals;
using velkarond::sched::Id;
using velkarond::sched::Instant;
using velkarond::sched::Key32;
using velkarond::sched::PeerStats;
using velkarond::sched::Request;
using velkarond::sched::Scheduler;

Id id_of(std::uint32_t n) {
    Id id{};
    id[0] = 0xee;
    id[28] = static_cast<std::uint8_t>(n >> 24);
    id[29] = static_cast<std::uint8_t>(n >> 16);
    id[30] = static_cast<std::uint8_t>(n >> 8);
    id[31] = static_cast<std::uint8_t>(n);
    return id;
}

Key32 peer_of(std::uint8_t n) {
    Key32 k{};
    k[0] = n;
    k[31] = 0x11;
    return k;
}

std::vector<Id> ids(std::uint32_t from, std::uint32_t count) {
    std::vector<Id> out;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(id_of(from + i));
    return out;
}

double secs(velkarond::sched::Duration d) { return std::chrono::duration<double>(d).count(); }

// A peer that answered quickly and has room for many requests.
PeerStats fast() {
    PeerStats s;
    s.replies = 10;
    s.throughput = 100'000'000;
    s.rtt = 0.01;
    s.min_rtt = 0.01;
    s.reply_bytes = 65'536;
    s.unit_rtt = 0.001;
    return s;
}

struct SchedClocked : ::testing::Test {
    Instant now = Instant{} + 1000s;
    Scheduler s;
    void peers(std::initializer_list<std::pair<std::uint8_t, PeerStats>> list) {
        std::vector<std::pair<Key32, PeerStats>> v;
        for (const auto& [n, st] : list) v.emplace_back(peer_of(n), st);
        s.set_peers(v);
    }
};

TEST(SchedEstimates, ExpectAndWindowTables) {
    struct Case {
        PeerStats stats;
        std::uint64_t ids;
        double expect;
    };
    PeerStats six;
    six.fails = 6;
    PeerStats unit;
    unit.unit_rtt = 0.01;
    unit.unit_var = 0.001;
    PeerStats many = unit;
    many.unit_var = 0.01;
    for (const auto& c : {Case{{}, 1, 1.0}, Case{six, 1, 64.0}, Case{unit, 5, 0.75}, Case{{}, 0, 1.0},
                          Case{many, 20, 1.0}, Case{six, 2, 128.0}}) {
        EXPECT_NEAR(secs(c.stats.expect(c.ids)), c.expect, 1e-6) << c.ids << " ids, fails " << c.stats.fails;
    }

    PeerStats w;
    EXPECT_EQ(w.window(), 1u);  // no replies yet
    w.replies = 1;
    w.min_rtt = 0.1;
    w.throughput = 10'000'000;
    w.reply_bytes = 1'000'000;
    EXPECT_EQ(w.window(), 3u);
    w.fails = 1;
    EXPECT_EQ(w.window(), 1u);
    w.fails = 0;
    w.throughput = 1e12;  // cut to 12
    EXPECT_EQ(w.window(), 12u);
    w.throughput = 0;  // raised to 2
    EXPECT_EQ(w.window(), 2u);
    w.throughput = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(w.window(), 2u);
    w.throughput = std::numeric_limits<double>::infinity();  // largest + 1 wraps, raised to 2
    EXPECT_EQ(w.window(), 2u);
}

TEST_F(SchedClocked, PushesWantOnceAndPlainOnesComeFirst) {
    peers({{1, fast()}});
    Id high{};
    high.fill(0xff);
    s.push_ranked(id_of(1), high);
    s.push_ranked(id_of(2), high);
    s.push(id_of(3));
    s.push(id_of(3));
    EXPECT_EQ(s.wanted(), 3u);
    const auto out = s.poll(now);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ids, (std::vector<Id>{id_of(3), id_of(1), id_of(2)}));
    EXPECT_FALSE(out[0].slow);
}

TEST_F(SchedClocked, RequestsHoldAtMostSixteenAndFollowTheWindow) {
    peers({{1, {}}});  // no replies: a window of 1
    for (const auto& id : ids(0, 40)) s.push(id);
    auto out = s.poll(now);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ids.size(), 16u);
    EXPECT_TRUE(s.poll(now).empty());  // no room until it answers
    const auto accepted = s.reply(out[0].number, out[0].ids, 16 * 1000, now + 100ms);
    EXPECT_EQ(accepted.size(), 16u);
    EXPECT_EQ(s.wanted(), 24u);
    out = s.poll(now + 100ms);
    EXPECT_GE(out.size(), 2u);  // a window of at least 2 after the first reply
    EXPECT_EQ(out[0].ids.size(), 16u);
}

// A reply that brings 10 of 16: the 6 go to the front of retry in reverse
// order, lacked by that peer, which is not asked them for 30 s.
TEST_F(SchedClocked, PartialReplyRetriesTheRestElsewhereAndLacksExpire) {
    peers({{1, fast()}});
    for (const auto& id : ids(0, 16)) s.push(id);
    auto out = s.poll(now);
    ASSERT_EQ(out.size(), 1u);
    const auto asked = out[0].ids;
    std::vector<Id> got(asked.begin(), asked.begin() + 10);
    const auto accepted = s.reply(out[0].number, got, 10 * 1000, now + 10ms);
    EXPECT_EQ(accepted, got);
    std::vector<Id> rest(asked.rbegin(), asked.rbegin() + 6);
    ASSERT_EQ(s.retry().size(), 6u);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), s.retry().begin()));
    EXPECT_TRUE(s.peer(peer_of(1))->lacks(asked[15], now + 10s));
    EXPECT_FALSE(s.peer(peer_of(1))->lacks(asked[15], now + 31s));

    // A second peer is asked them at once; the first would not be.
    peers({{1, fast()}, {2, fast()}});
    out = s.poll(now + 20ms);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].peer, peer_of(2));
    EXPECT_EQ(out[0].ids.size(), 6u);
}

// An id that every active peer lacked within 30 s and no request carries is
// given up; while a request still carries it, it stays wanted; the same id
// waiting in ranked is not given up.
TEST_F(SchedClocked, UnreachableOnlyWhenNoPeerMayHaveIt) {
    peers({{1, fast()}});
    s.push(id_of(1));
    s.push(id_of(2));
    auto first = s.poll(now);
    ASSERT_EQ(first.size(), 1u);
    // Asked again of the same peer while the first is out (a duplicate
    // carries it), then the first reply says missing.
    s.issue(peer_of(1), {id_of(1)}, now, false);
    s.reply(first[0].number, std::vector<Id>{id_of(2)}, 100, now + 1ms);
    s.drop_unreachable(now + 2ms);
    EXPECT_TRUE(s.is_wanted(id_of(1)));
    EXPECT_TRUE(s.take_unreachable().empty());
    // The carrying request fails: now nobody may have it.
    s.failed(1, now + 3ms);
    (void)s.poll(now + 4ms);
    EXPECT_FALSE(s.is_wanted(id_of(1)));
    EXPECT_EQ(s.take_unreachable(), std::vector<Id>{id_of(1)});

    // Lacked but only waiting in ranked: drop_unreachable keeps it.
    auto probe = s.issue(peer_of(1), {id_of(9)}, now + 5ms, false);
    s.reply(probe.number, {}, 0, now + 6ms);
    s.push_ranked(id_of(9), Id{});
    s.drop_unreachable(now + 7ms);
    EXPECT_TRUE(s.is_wanted(id_of(9)));
    EXPECT_TRUE(s.take_unreachable().empty());
}

TEST_F(SchedClocked, ThreeFailuresInARowDeactivateAndReplyResets) {
    peers({{1, {}}});
    for (const auto& id : ids(0, 64)) s.push(id);
    std::deque<std::uint64_t> out;
    auto fail_next = [&] {
        for (const auto& r : s.poll(now)) out.push_back(r.number);
        ASSERT_FALSE(out.empty());
        s.failed(out.front(), now);
        out.pop_front();
    };
    fail_next();
    fail_next();
    auto r = s.poll(now);
    ASSERT_EQ(r.size(), 1u);  // a window of 1 before any reply
    s.reply(r[0].number, r[0].ids, 1000, now + 10ms);
    EXPECT_EQ(s.peer(peer_of(1))->failures, 0u);
    fail_next();
    fail_next();
    EXPECT_TRUE(s.peer(peer_of(1))->active);
    fail_next();
    EXPECT_FALSE(s.peer(peer_of(1))->active);
    // With every peer inactive, poll gives nothing new and gives up what no
    // request carries; what a request carries stays wanted until it ends.
    EXPECT_TRUE(s.poll(now).empty());
    const auto carried = 16 * out.size();
    EXPECT_EQ(s.take_unreachable().size(), 48 - carried);
    for (auto n : out) s.failed(n, now);
    EXPECT_TRUE(s.poll(now).empty());
    EXPECT_EQ(s.take_unreachable().size(), carried);
    EXPECT_EQ(s.wanted(), 0u);
}

TEST_F(SchedClocked, ListingAnInactivePeerAgainRestoresItButKeepsItsRequests) {
    peers({{1, fast()}, {2, fast()}});
    for (const auto& id : ids(0, 16)) s.push(id);
    auto out = s.poll(now);
    ASSERT_EQ(out.size(), 1u);
    const Key32 asked = out[0].peer;
    peers({{asked == peer_of(1) ? std::uint8_t{2} : std::uint8_t{1}, fast()}});
    EXPECT_FALSE(s.peer(asked)->active);
    PeerStats given = fast();
    given.rtt = 0.5;
    std::vector<std::pair<Key32, PeerStats>> back{{asked, given}};
    s.set_peers(back);
    EXPECT_TRUE(s.peer(asked)->active);
    EXPECT_EQ(s.peer(asked)->stats, given);
    EXPECT_EQ(s.peer(asked)->requests_out, 1u);
    EXPECT_EQ(s.peer(asked)->ids_out, 16u);
}

// Overdue once: a new deadline, still healthy, its ids duplicated to the
// best other peer (a slow request). Overdue twice: late, the peer's late
// count grows.
TEST_F(SchedClocked, OverdueOnceDuplicatedTwiceLate) {
    PeerStats slow_one = fast();
    slow_one.throughput = 1000;  // drains slowest: asked last
    peers({{1, slow_one}, {2, fast()}});
    for (const auto& id : ids(0, 4)) s.push(id);
    auto out = s.poll(now);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].peer, peer_of(2));
    const auto number = out[0].number;
    const auto deadline = s.request(number)->deadline;

    auto later = deadline + 1ms;
    auto dup = s.poll(later);
    ASSERT_EQ(dup.size(), 1u);
    EXPECT_TRUE(dup[0].slow);
    EXPECT_EQ(dup[0].peer, peer_of(1));
    EXPECT_EQ(dup[0].ids, out[0].ids);
    EXPECT_FALSE(s.request(number)->late);
    EXPECT_TRUE(s.request(number)->slow);
    EXPECT_EQ(s.peer(peer_of(2))->stats.fails, 1u);
    EXPECT_GT(s.request(number)->deadline, later);
    EXPECT_EQ(s.healthy(), 2u);

    later = s.request(number)->deadline + 1ms;
    (void)s.poll(later);
    EXPECT_TRUE(s.request(number)->late);
    EXPECT_EQ(s.peer(peer_of(2))->late, 1u);
    EXPECT_EQ(s.healthy(), 1u);  // the duplicate; and maybe it got late too
}

TEST_F(SchedClocked, TwentyFourHealthyRequestsStopIssuing) {
    std::initializer_list<std::pair<std::uint8_t, PeerStats>> three = {{1, fast()}, {2, fast()}, {3, fast()}};
    peers(three);
    for (const auto& id : ids(0, 16 * 40)) s.push(id);
    auto out = s.poll(now);
    EXPECT_EQ(s.healthy(), 24u);
    EXPECT_EQ(out.size(), 24u);
    EXPECT_TRUE(s.poll(now).empty());
    for (const auto& r : out) EXPECT_EQ(r.ids.size(), 16u);
}

TEST_F(SchedClocked, MootListsRequestsWhoseIdsArrivedElsewhere) {
    peers({{1, fast()}, {2, fast()}});
    s.push(id_of(1));
    auto a = s.issue(peer_of(1), {id_of(1)}, now, false);
    auto b = s.issue(peer_of(2), {id_of(1)}, now, true);
    auto empty = s.issue(peer_of(2), {}, now, false);
    EXPECT_EQ(s.moot(), std::vector<std::uint64_t>{empty.number});
    EXPECT_EQ(s.reply(a.number, std::vector<Id>{id_of(1)}, 10, now), std::vector<Id>{id_of(1)});
    EXPECT_EQ(s.moot(), (std::vector<std::uint64_t>{b.number, empty.number}));
    // Its late copy is not accepted again.
    EXPECT_TRUE(s.reply(b.number, std::vector<Id>{id_of(1)}, 10, now).empty());
    EXPECT_TRUE(s.reply(999, std::vector<Id>{id_of(1)}, 10, now).empty());
}

TEST_F(SchedClocked, NoPeersGivesEverythingUp) {
    for (const auto& id : ids(0, 5)) s.push(id);
    EXPECT_TRUE(s.poll(now).empty());
    EXPECT_EQ(s.take_unreachable(), ids(0, 5));
    EXPECT_EQ(s.wanted(), 0u);
}

}  // namespace
