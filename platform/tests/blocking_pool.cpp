#include "platform/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

namespace {

using velkaron_platform::blocking_pool::BlockingPool;
using namespace std::chrono_literals;

template <class F>
bool until(F&& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A burst grows the pool, its idle threads end once the burst is over, and
// work submitted afterwards still runs (on a thread started for it).
TEST(BlockingPool, IdleThreadsEndAfterABurstAndTheNextWorkStillRuns) {
    BlockingPool pool(8, "test-block", 50ms, 50ms);
    std::latch all_in(4);
    std::latch release(1);
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(pool.submit([&] {
            all_in.count_down();
            release.wait();
            ++ran;
        }));
    all_in.wait();
    EXPECT_EQ(pool.thread_count(), 4u);
    release.count_down();
    EXPECT_TRUE(until([&] { return ran == 4 && pool.thread_count() == 0; })) << pool.thread_count() << " threads left";

    for (int round = 0; round < 3; ++round) {
        std::latch done(1);
        ASSERT_TRUE(pool.submit([&] { done.count_down(); }));
        done.wait();
        EXPECT_TRUE(until([&] { return pool.thread_count() == 0; }));
    }
    pool.shutdown(1s);
    EXPECT_FALSE(pool.submit([] {}));
}

// The last thread of a burst stays idle for the longer limit, so work
// coming back within it finds a thread and makes none; then it ends too.
TEST(BlockingPool, TheLastIdleThreadStaysForTheLongerLimit) {
    BlockingPool pool(8, "test-block", 20ms, 3s);
    std::latch all_in(3);
    std::latch release(1);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pool.submit([&] {
            all_in.count_down();
            release.wait();
        }));
    all_in.wait();
    release.count_down();
    ASSERT_TRUE(until([&] { return pool.thread_count() == 1; })) << pool.thread_count() << " threads left";
    // Ten times the short limit, within the long one: the thread is still there.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pool.thread_count(), 1u);
    std::latch done(1);
    ASSERT_TRUE(pool.submit([&] { done.count_down(); }));
    done.wait();
    EXPECT_EQ(pool.thread_count(), 1u) << "work within the long limit made a thread";
    EXPECT_TRUE(until([&] { return pool.thread_count() == 0; })) << "the last thread never ended";
    pool.shutdown(1s);
}

// Busy threads never count as idle: a long job outlives the idle limit, and
// a pool shut down while threads are ending by themselves waits for its work.
TEST(BlockingPool, ALongJobKeepsItsThreadAndShutdownWaitsForIt) {
    BlockingPool pool(4, "test-block", 20ms, 20ms);
    std::atomic<bool> finished{false};
    std::latch started(1);
    ASSERT_TRUE(pool.submit([&] {
        started.count_down();
        std::this_thread::sleep_for(200ms);
        finished = true;
    }));
    started.wait();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.submit([] {}));
    pool.shutdown(10s);
    EXPECT_TRUE(finished);
    EXPECT_EQ(pool.thread_count(), 0u);
}

}  // namespace
