#include "platform/timer.hpp"

#include <gtest/gtest.h>

#include "platform/beat.hpp"
#include "platform/cancel.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp.hpp"
#include "platform/tests/deaf.hpp"
#include "platform/udp.hpp"

namespace {

using namespace velkaron_platform;
using namespace std::chrono_literals;
using Clock = timer::Clock;

TEST(Timer, SleepAndSleepUntilWaitAtLeastTheirTime) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto start = Clock::now();
    h.block_on(timer::sleep(30ms));
    EXPECT_GE(Clock::now() - start, 30ms);
    start = Clock::now();
    h.block_on(timer::sleep_until(start + 20ms));
    EXPECT_GE(Clock::now() - start, 20ms);
    start = Clock::now();
    h.block_on(timer::sleep_until(start - 1s));  // in the past: at once
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Timer, TimeoutGivesValueOrTimedOutAndStopsTheWork) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto fast = h.block_on(timer::timeout(1s, []() -> asio::awaitable<int> {
        co_await timer::sleep(1ms);
        co_return 5;
    }()));
    EXPECT_EQ(fast.value(), 5);

    bool finished = false;
    const auto start = Clock::now();
    auto slow = h.block_on(timer::timeout(20ms, [&]() -> asio::awaitable<void> {
        co_await timer::sleep(1h);
        finished = true;
    }()));
    EXPECT_FALSE(slow);
    EXPECT_FALSE(finished);
    EXPECT_LT(Clock::now() - start, 2s);

    // An exception of the work passes through.
    EXPECT_THROW(h.block_on(timer::timeout(1s,
                                           []() -> asio::awaitable<int> {
                                               throw std::runtime_error("inside");
                                               co_return 0;
                                           }())),
                 std::runtime_error);
}

// A stream pair on loopback, for the deadline tests.
std::pair<tcp::Stream, tcp::Stream> deadline_streams(runtime::Handle& h) {
    auto l = tcp::Listener::bind(h.executor(), tcp::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!l) throw std::system_error(l.error());
    auto accepted = h.spawn([l = *l]() mutable -> asio::awaitable<tcp::Stream> { co_return *co_await l.accept(); });
    auto c = h.block_on(tcp::Stream::connect(l->local_endpoint()));
    if (!c) throw std::system_error(c.error());
    return {*c, *h.block_on(accepted.join())};
}

// Work that completed as its deadline passed, whose outcome is kept, and
// work the deadline cancelled, which is a time-out.
struct DeadlineCase {
    const char* name;
    bool late;
    bool kept;
};
constexpr DeadlineCase deadline_cases[] = {{"completed as the deadline passed", true, true},
                                           {"cancelled by the deadline", false, false}};

// Bytes read in the turn the deadline passes are the caller's; a read the
// deadline cancelled (its canceled error code is a value) is a time-out.
TEST(TimerDeadline, AStreamReadEndingAtTheDeadlineKeepsItsBytes) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto [client, server] = deadline_streams(h);
    const std::uint8_t hello[4] = {'h', 'e', 'y', '!'};
    ASSERT_FALSE(h.block_on(server.write_all(hello)));

    for (const DeadlineCase& c : deadline_cases) {
        SCOPED_TRACE(c.name);
        std::array<std::uint8_t, 4> got{};
        auto read = [&got, s = client]() mutable { return s.read_exact(got); };
        auto outcome = h.block_on(
            c.late ? timer::timeout(20ms, deaf::after(Clock::now() + 80ms, read()))
                   : timer::timeout(20ms, read()));
        ASSERT_EQ(outcome.has_value(), c.kept);
        if (c.kept) {
            EXPECT_FALSE(*outcome) << outcome->message();
            EXPECT_EQ(std::string(got.begin(), got.end()), "hey!");
        }
    }
}

TEST(TimerDeadline, ADatagramEndingAtTheDeadlineIsKept) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto bound = udp::Socket::bind(h.executor(), udp::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(bound) << bound.error().message();
    auto socket = *bound;
    const std::uint8_t datagram[3] = {1, 2, 3};
    ASSERT_FALSE(socket->try_send_to(datagram, socket->local_endpoint()));

    for (const DeadlineCase& c : deadline_cases) {
        SCOPED_TRACE(c.name);
        udp::RecvBatch batch(4);
        auto outcome = h.block_on(
            c.late ? timer::timeout(20ms, deaf::after(Clock::now() + 80ms, socket->receive_batch(batch)))
                   : timer::timeout(20ms, socket->receive_batch(batch)));
        ASSERT_EQ(outcome.has_value(), c.kept);
        if (c.kept) {
            ASSERT_TRUE(*outcome) << outcome->error().message();
            EXPECT_EQ(**outcome, 1u);
            EXPECT_EQ(batch.data(0).size(), 3u);
        }
    }
}

// Work that reports nothing of cancellation in its value keeps whatever it
// ended with, even after the deadline.
TEST(TimerDeadline, PlainValuesEndingAtTheDeadlineAreKept) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto five = h.block_on(timer::timeout(20ms, deaf::after(Clock::now() + 80ms, []() -> asio::awaitable<int> {
        co_return 5;
    }())));
    ASSERT_TRUE(five);
    EXPECT_EQ(*five, 5);
    // An error code other than cancellation is a real outcome too.
    auto refused = h.block_on(timer::timeout(
        20ms, deaf::after(Clock::now() + 80ms, []() -> asio::awaitable<std::error_code> {
            co_return std::make_error_code(std::errc::connection_refused);
        }())));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, std::errc::connection_refused);
}

TEST(Timer, IntervalFirstTickAtOnceThenEveryPeriod) {
    runtime::Runtime rt(1);
    auto h = rt.handle();
    std::vector<Clock::duration> ticks =
        h.block_on([&]() -> asio::awaitable<std::vector<Clock::duration>> {
            // Timed from inside the task, so a slow start of the runtime on a loaded machine
            // does not count; the period is long enough to tell "at once" from "a period later".
            const auto start = Clock::now();
            timer::Interval every(500ms);
            std::vector<Clock::duration> out;
            for (int i = 0; i < 4; ++i) {
                co_await every.tick();
                out.push_back(Clock::now() - start);
            }
            co_return out;
        }());
    EXPECT_LT(ticks[0], 400ms);
    EXPECT_GE(ticks[3], 1500ms);
    timer::Interval later(50ms, false);
    const auto t0 = Clock::now();
    h.block_on(later.tick());
    EXPECT_GE(Clock::now() - t0, 50ms);
}

// Loops of periods that divide one another share their beats; a beat is
// never before the instant asked from, and a period of none is no grid.
TEST(Timer, BeatsFallOnOneGridOfTheClock) {
    const Clock::time_point t0{3600s};
    struct Case {
        Clock::time_point from;
        Clock::duration period;
        Clock::time_point beat;
    };
    const std::vector<Case> cases{
        {t0, 2s, t0},                                     // on a beat already
        {t0 + 1ns, 2s, t0 + 2s},                          // just past one
        {t0 + 3s, 2s, t0 + 4s},
        {t0 + 3s, 5s, t0 + 5s},
        {t0 + 7s, 10s, t0 + 10s},                         // a 10 s beat is a 2 s and a 5 s one
        {t0 + 3s, 0s, t0 + 3s},                           // no period: no grid
        {Clock::time_point::max() - 1ns, 2s, Clock::time_point::max()},  // saturates
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timer::on_beat(c.from, c.period), c.beat)
            << c.from.time_since_epoch().count() << " every " << c.period.count();
    }
    // The next beat is never the instant itself.
    EXPECT_EQ(timer::next_beat(t0, 2s), t0 + 2s);
    EXPECT_EQ(timer::next_beat(t0 + 1s, 2s), t0 + 2s);
    EXPECT_EQ(timer::next_beat(Clock::time_point::max(), 2s), Clock::time_point::max());
}

}  // namespace
