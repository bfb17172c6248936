#include "platform/timer.hpp"

#include <gtest/gtest.h>

#include "platform/cancel.hpp"
#include "platform/runtime.hpp"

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

}  // namespace
