// The delay-based congestion controller.
#include "link/congestion.hpp"

#include <gtest/gtest.h>

using namespace velkaron_link;
using cc::Controller;
using frame::Priority;

namespace {
// Times in these tests are offsets from this fixed point, so results do not depend on the real
// clock.
Instant epoch() {
    return Instant{} + std::chrono::hours(10);
}
}  // namespace

TEST(Congestion, InitialStateAndPacing) {
    Controller c(epoch());
    EXPECT_EQ(c.window(), 39424u);
    EXPECT_EQ(c.background_window(), 39424u);
    EXPECT_EQ(c.tokens(), 39424.0);
    EXPECT_TRUE(c.is_paced_now(Priority::Interactive, epoch()));
    EXPECT_DOUBLE_EQ(c.pacing_rate(), 788480.0);  // 39,424 x 2.0 / 0.1 s
    EXPECT_FALSE(c.next_paced());
    // The whole initial window goes out at once.
    for (int i = 0; i < 32; ++i) {
        // Room is checked before each send: the 32nd packet is still allowed at 31 x 1232 = 38,192
        // bytes in flight and fills the window to exactly 39,424.
        EXPECT_TRUE(c.has_room(Priority::Interactive));
        c.on_sent(1232, false);
    }
    EXPECT_FALSE(c.has_room(Priority::Interactive));
    EXPECT_TRUE(c.has_room(Priority::RealTime));
    EXPECT_EQ(c.tokens(), 0.0);
    // on_sent accounts for a packet without asking for room or tokens, so this one takes the
    // balance 1,232 bytes below zero. Paying that back at the pacing rate takes about 1.56 ms.
    c.on_sent(1232, false);
    EXPECT_FALSE(c.is_paced_now(Priority::Interactive, epoch()));
    ASSERT_TRUE(c.next_paced());
    // 1232 bytes at 788,480 bytes per second.
    EXPECT_NEAR(std::chrono::duration<double>(*c.next_paced() - epoch()).count(), 1232.0 / 788480.0,
                1e-6);
}

TEST(Congestion, LossReductionsAndFloors) {
    struct Case {
        const char* name;
        Duration base, sample;  // queueing delay = sample - base
        std::uint64_t main, background;
    };
    // Expected windows are rounded down: 39,424 x 0.9 = 35,481.6 and 39,424 x 0.8 = 31,539.2. One
    // millisecond of queueing still gets the milder cut.
    const Case cases[] = {
        {"no queueing delay", 20ms, 21ms, 35481, 31539},  // 90 %, 80 %
        {"4 ms of queueing", 20ms, 24ms, 29568, 19712},   // 75 %, 50 %
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Controller k(epoch());
        Instant now = epoch();
        k.on_sent(1232, false);
        k.on_ack(1232, 0, c.base, now, now);  // application-limited: no growth
        EXPECT_EQ(k.window(), 39424u);
        // The delay is judged over the last four samples, so four are needed to push the base
        // sample out of that set. The base stays on as the minimum they are compared with.
        for (int i = 0; i < 4; ++i) {
            k.on_sent(1232, false);
            k.on_ack(1232, 0, c.sample, now, now);
        }
        EXPECT_EQ(k.queue_delay(), c.sample - c.base);
        k.on_sent(1232, false);
        Instant sent = now;
        now += 1ms;
        k.on_lost(1232, false, sent, now);
        EXPECT_EQ(k.window(), c.main);
        EXPECT_EQ(k.background_window(), c.background);
        EXPECT_EQ(k.ssthresh(), c.main);
        // A packet sent before this reduction does not reduce again.
        k.on_lost(1232, false, sent, now + 1ms);
        EXPECT_EQ(k.window(), c.main);
    }
    Controller f(epoch());
    // Each packet is sent no earlier than the previous reduction, so each loss counts. At 90 % a
    // step, 20 losses already take 39,424 below 4,928.
    for (int i = 0; i < 40; ++i)
        f.on_lost(0, false, epoch() + std::chrono::seconds(i),
                  epoch() + std::chrono::seconds(i + 1));
    EXPECT_EQ(f.window(), cc::minimum_window);
    EXPECT_EQ(f.background_window(), cc::minimum_window);
    f.on_timeout(epoch() + 100s);
    EXPECT_EQ(f.window(), 4928u);
    EXPECT_EQ(f.ssthresh(), 4928u);
}

TEST(Congestion, SlowStartGrowsOnlyWhenTheWindowIsUsed) {
    Controller c(epoch());
    Instant now = epoch();
    for (int i = 0; i < 32; ++i) c.on_sent(1232, false);
    c.on_ack(1232, 0, 20ms, now, now);
    EXPECT_EQ(c.window(), 39424u + 1232u);
    // A queueing delay of 12 ms or more (over the last four samples) ends
    // slow start at the window reached.
    for (int i = 0; i < 4; ++i) c.on_ack(0, 0, 40ms, now, now);
    EXPECT_EQ(c.queue_delay(), 20ms);
    EXPECT_EQ(c.ssthresh(), c.window());
}

TEST(Congestion, BackgroundSlowdownAndBaseDelayWindow) {
    Controller c(epoch());
    Instant now = epoch() + 6s;
    // The 10,000 background bytes keep more than the slowdown limit of 4,928 in flight, even after
    // the first 1,232 are acknowledged.
    c.on_sent(10000, true);
    c.on_ack(1232, 1232, 20ms, now, now);
    EXPECT_TRUE(c.in_slowdown());
    EXPECT_EQ(c.effective_background_limit(), 4928u);
    EXPECT_TRUE(c.has_room(Priority::Background) == (c.background_in_flight() < 4928u));
    std::uint64_t bg = c.background_window();
    c.on_ack(1232, 1232, 20ms, now + 1ms, now + 1ms);
    EXPECT_EQ(c.background_window(), bg);  // no growth during a slowdown
    c.on_ack(0, 0, 20ms, now + 1s, now + 1s);
    EXPECT_FALSE(c.in_slowdown());

    // After 300 s the minimum moves to the previous window but still counts.
    Controller d(epoch());
    d.on_ack(0, 0, 10ms, epoch(), epoch());
    d.on_ack(0, 0, 30ms, epoch() + 301s, epoch() + 301s);
    // Together with the sample at 301 s these make four at 30 ms, so the 20 ms result can only
    // come from the old 10 ms minimum.
    for (int i = 0; i < 3; ++i) d.on_ack(0, 0, 30ms, epoch() + 302s, epoch() + 302s);
    EXPECT_EQ(d.queue_delay(), 20ms);
}
