// Keepalives: which contact sessions this device pings and how often, in
// each mode, and the anchors whose sessions are let go when they fall quiet.
#include "velkarond/known/keepalives.hpp"
#include "velkarond/tests/known_fixture.hpp"

namespace {

using velkarond::known::anchor_keeps;
using velkarond::known::keepalives;
using velkarond::known::KeepEntry;
using velkarond::known::Known;
using velkarond::neighbours::Neighbour;
using velkarond::neighbours::Neighbours;

TEST(KnownAnchorKeeps, Order) {
    const Mono t{std::chrono::hours(3)};
    auto k = [](std::uint32_t n) { return numbered(0x1c, n); };
    // Rows in the order expected: preferred, in use later first, open
    // longest, key ascending.
    std::vector<KeepEntry> rows{
        {1s, std::nullopt, k(1), true},
        {0s, t + 1s, k(2), false},
        {9s, t, k(3), false},
        {1s, t, k(4), false},
        {1s, t, k(5), false},
        {500s, std::nullopt, k(6), false},
    };
    std::vector<KeepEntry> many = rows;
    for (std::uint32_t i = 0; i < 70; ++i) many.push_back({10s, std::nullopt, k(100 + i), false});
    const auto kept = anchor_keeps(many);
    EXPECT_EQ(kept.size(), 64u);
    // The six listed come before every filler: open 500 s beats 10 s; of the
    // fillers the lowest 58 keys are kept.
    for (const auto& r : rows) EXPECT_TRUE(kept.contains(r.key));
    EXPECT_TRUE(kept.contains(k(100 + 57)));
    EXPECT_FALSE(kept.contains(k(100 + 58)));
    // Fewer than 64 keep all.
    EXPECT_EQ(anchor_keeps(rows).size(), rows.size());
}

struct Keepalives : ::testing::Test {
    FakeHub hub;
    Known known;
    Neighbours neighbours;
    std::shared_ptr<FakeContact> add(std::uint32_t n, Duration age = 10s) {
        auto c = std::make_shared<FakeContact>(numbered(0x1c, n), numbered(0x1d, n));
        hub.contacts.push_back(c);
        hub.ages[c->peer_key()] = age;
        return c;
    }
    void make_neighbour(const std::shared_ptr<FakeContact>& c) {
        neighbours.chosen[numbered(0xd0, 0)] = Neighbour{c->peer_key(), std::nullopt, hub.clock().mono() + 1h};
    }
    void run() { keepalives(known, neighbours, hub); }
};

TEST_F(Keepalives, AHelpingDeviceKeeps64OfSeventyAt20s) {
    for (std::uint32_t i = 0; i < 70; ++i) add(i, std::chrono::seconds(i == 69 ? 1000 : 10));
    run();
    std::size_t at20 = 0, none = 0;
    for (const auto& c : hub.contacts) {
        if (c->interval == Duration(20s)) ++at20;
        if (!c->interval) ++none;
    }
    EXPECT_EQ(at20, 64u);
    EXPECT_EQ(none, 6u);
    EXPECT_EQ(hub.contacts[69]->interval, Duration(20s)) << "the one open longest";
    EXPECT_FALSE(hub.contacts[68]->interval);
    EXPECT_FALSE(known.anchored());
}

TEST_F(Keepalives, AWakeUpLeavesThemAloneFor15s) {
    auto c = add(1);
    known.woke(hub.clock().mono());
    run();
    EXPECT_EQ(c->sets, 0);
    hub.fake_clock.advance(14s);
    run();
    EXPECT_EQ(c->sets, 0);
    hub.fake_clock.advance(1s);
    run();
    EXPECT_EQ(c->interval, Duration(20s));
}

TEST_F(Keepalives, IntervalsByMode) {
    // Columns: helps, anchored (some peer pings twice), neighbour, in use
    // -> interval of the session under test.
    struct Row {
        bool helps, anchor, neighbour, in_use;
        std::optional<Duration> want;
    };
    const std::vector<Row> rows{
        {true, false, false, false, 20s},          // kept among the 64
        {true, false, true, false, 20s},           // preferred and kept
        {false, false, true, false, 120s},         // a static neighbour
        {false, false, false, false, std::nullopt},
        {false, false, false, true, 20s},
        {false, true, true, false, std::nullopt},  // anchored: no 120 s
        {false, true, false, true, 20s},
        {true, true, false, true, 20s},
    };
    for (const auto& r : rows) {
        FakeHub h;
        Known k;
        Neighbours n;
        h.helping = r.helps;
        auto c = std::make_shared<FakeContact>(numbered(0x1c, 1), numbered(0x1d, 1));
        h.contacts.push_back(c);
        if (r.anchor) {
            auto a = std::make_shared<FakeContact>(numbered(0x1c, 2), numbered(0x1d, 2));
            a->pinged = true;
            h.contacts.push_back(a);
        }
        if (r.neighbour) n.chosen[numbered(0xd0, 1)] = Neighbour{c->peer_key(), std::nullopt, h.clock().mono() + 1h};
        if (r.in_use) h.using_now.insert(c->identity());
        keepalives(k, n, h);
        EXPECT_EQ(c->interval, r.want) << r.helps << r.anchor << r.neighbour << r.in_use;
        EXPECT_EQ(k.anchored(), !r.helps && r.anchor);
    }
}

TEST_F(Keepalives, AQuietAnchorIsLetGo) {
    hub.helping = false;
    auto a = add(1);
    auto kept_by_me = add(2);
    a->pinged = true;
    kept_by_me->pinged = true;
    run();
    EXPECT_EQ(known.anchors.size(), 2u);
    EXPECT_TRUE(known.anchored());
    // Both fall silent; the one this device pings itself stays.
    a->pinged = kept_by_me->pinged = false;
    a->heard = kept_by_me->heard = false;
    kept_by_me->interval = 20s;
    run();
    EXPECT_EQ(a->closed, "quiet");
    EXPECT_FALSE(kept_by_me->closed);
    EXPECT_FALSE(known.anchors.contains(a->peer_key()));
    EXPECT_TRUE(known.anchors.contains(kept_by_me->peer_key()));
    // A closed session leaves the anchors.
    kept_by_me->close("done");
    run();
    EXPECT_TRUE(known.anchors.empty());
}

}  // namespace
