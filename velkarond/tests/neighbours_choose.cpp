// Neighbours: the choice over fixed seeds, the rests after failures and at
// the end of a keep time, and one pass over trusted devices.
#include "crypto/derive.hpp"
#include "velkarond/known/surroundings.hpp"
#include "velkarond/neighbours/choose.hpp"
#include "velkarond/neighbours/neighbours.hpp"
#include "velkarond/tests/known_fixture.hpp"

namespace {

using velkarond::neighbours::Candidate;
using velkarond::neighbours::choose;
using velkarond::neighbours::helping;
using velkarond::neighbours::Neighbours;
using velkarond::neighbours::Random;
using velkarond::neighbours::rest_for;
using velkarond::neighbours::sparing;
using velkarond::neighbours::tick;

Key32 dev(std::uint32_t n) { return numbered(0xd0, n); }

std::vector<Candidate> plain(std::uint32_t count) {
    std::vector<Candidate> out;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(Candidate{std::nullopt, dev(i), false, false, false});
    return out;
}

TEST(NeighboursRest, DoublesUpTo14400s) {
    const std::vector<std::pair<std::uint32_t, std::int64_t>> table{
        {0, 600}, {1, 600}, {2, 1200}, {3, 2400}, {4, 4800}, {5, 9600}, {6, 14400}, {7, 14400}, {UINT32_MAX, 14400}};
    for (const auto& [f, s] : table) {
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(rest_for(f)).count(), s) << f;
    }
}

TEST(NeighboursChoose, SparingTakesThreeAlternatingRecentAndRandom) {
    auto c = plain(20);
    const Mono t{std::chrono::hours(1)};
    c[7].used_at = t;
    c[3].used_at = t + 1s;
    const Key32 seed = key(0x5e);
    const auto got = choose(c, {}, {}, sparing, seed);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], dev(3)) << "the recent pick first";
    // The random pick is the lowest hash among the rest; the third is recent again.
    const auto hash = [&](const Key32& k) { return velkaron_crypto::derive::keyed_hash(seed, k); };
    Key32 lowest = dev(0);
    for (std::uint32_t i = 0; i < 20; ++i) {
        if (i != 3 && hash(dev(i)) < hash(lowest)) lowest = dev(i);
    }
    if (lowest == dev(7)) {
        EXPECT_EQ(got[1], dev(7));
    } else {
        EXPECT_EQ(got[1], lowest);
        EXPECT_EQ(got[2], dev(7));
    }
    EXPECT_EQ(choose(c, {}, {}, sparing, seed), got) << "same seed, same choice";
}

TEST(NeighboursChoose, GroupsTakeOnePerPassUpToTheirLimit) {
    auto c = plain(40);
    std::vector<Key32> big, small;
    for (std::uint32_t i = 0; i < 10; ++i) big.push_back(dev(i));
    for (std::uint32_t i = 10; i < 12; ++i) small.push_back(dev(i));
    // Helping: 6 of the big group, both of the small, then general picks
    // only while the list is shorter than 8.
    const auto got = choose(c, {big, small}, {}, helping, key(1));
    ASSERT_EQ(got.size(), 8u);
    std::size_t from_big = 0, from_small = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        from_big += got[i][31] < 10 ? 1 : 0;
        from_small += (got[i][31] == 10 || got[i][31] == 11) ? 1 : 0;
    }
    EXPECT_EQ(from_big, 6u);
    EXPECT_EQ(from_small, 2u);
    // The first two picks are one of each group.
    EXPECT_NE(got[0][31] < 10, got[1][31] < 10);
    // Sparing: at most 3 a group.
    const auto few = choose(c, {big}, {}, sparing, key(1));
    std::size_t big_few = 0;
    for (const auto& k : few) big_few += k[31] < 10 ? 1 : 0;
    EXPECT_EQ(big_few, 3u);
}

TEST(NeighboursChoose, CurrentStayFailedComeLastSeedsReorder) {
    auto c = plain(30);
    c[0].failed = true;
    c[1].connected = true;
    // Current neighbours stay unless failed or not candidates.
    const auto got = choose(c, {}, {dev(0), dev(5), dev(99)}, sparing, key(2));
    EXPECT_EQ(got.front(), dev(5));
    EXPECT_EQ(std::count(got.begin(), got.end(), dev(0)), 0);
    std::set<std::vector<Key32>> seen;
    for (std::uint8_t s = 0; s < 8; ++s) seen.insert(choose(c, {}, {}, sparing, key(s)));
    EXPECT_GT(seen.size(), 1u) << "new seeds reorder the random picks";
}

struct Tick : ::testing::Test {
    FakeHub hub;
    Neighbours n;
    std::uint16_t next_u16 = 0;
    Random random{[] { return key(3); }, [this] { return next_u16; }};
    void run() { tick(n, hub, hub.devices, random); }
    Mono now() { return hub.clock().mono(); }
};

TEST_F(Tick, KeepTimesAndRests) {
    hub.helping = false;
    for (std::uint32_t i = 0; i < 3; ++i) hub.devices.push_back(device_of(i, i));
    next_u16 = 1199 + 1200 * 7;  // 1199 after the modulo
    run();
    ASSERT_EQ(n.chosen.size(), 3u);
    for (const auto& [k, nb] : n.chosen) EXPECT_EQ(nb.keep_until, now() + 2399s);
    EXPECT_EQ(n.devices().size(), 3u);
    EXPECT_TRUE(n.statics().contains(hub.devices[0].link()));

    // A dial of 60 s without a session: rests 600 s, then 1200 s.
    const Key32 d0 = hub.devices[0].device;
    n.dialling(d0, now());
    n.dialling(d0, now() + 30s);  // already set: stays
    hub.fake_clock.advance(59s);
    run();
    EXPECT_TRUE(n.is(d0));
    hub.fake_clock.advance(1s);
    run();
    EXPECT_FALSE(n.is(d0));
    EXPECT_EQ(n.rests[d0].failures, 1u);
    EXPECT_EQ(n.rests[d0].until, now() + 600s);
    hub.fake_clock.advance(600s);
    run();
    ASSERT_TRUE(n.is(d0)) << "a failed device is still chosen when nothing better is left";
    n.dialling(d0, now());
    hub.fake_clock.advance(60s);
    run();
    EXPECT_EQ(n.rests[d0].failures, 2u);
    EXPECT_EQ(n.rests[d0].until, now() + 1200s);

    // A connected neighbour whose keep time ends rests 600 s, unless its
    // session is still open at the next pass.
    const Key32 d1 = hub.devices[1].device;
    hub.sessions.insert(hub.devices[1].link());
    hub.fake_clock.advance(2400s);
    run();
    EXPECT_FALSE(n.is(d1));
    EXPECT_EQ(n.rests[d1].until, now() + 600s);
    hub.fake_clock.advance(5s);
    run();
    EXPECT_TRUE(n.is(d1)) << "its session was still open, so its rest ended at once";
}

TEST_F(Tick, ARestingDeviceIsNeverChosen) {
    for (std::uint32_t i = 0; i < 4; ++i) hub.devices.push_back(device_of(i, i));
    hub.group_lists = {{hub.devices[0].device, hub.devices[1].device, hub.devices[2].device}};
    n.rests[hub.devices[0].device] = {now() + 10s, 0};
    run();
    EXPECT_FALSE(n.is(hub.devices[0].device));
    EXPECT_EQ(n.chosen.size(), 3u);
    // Untrusted devices lose their rests.
    hub.devices.erase(hub.devices.begin());
    run();
    EXPECT_TRUE(n.rests.empty());
}

}  // namespace
