// The flush threads a store keeps from one sync to the next.

#include "blob/flush_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velkaron_blob::testing {
namespace {

using store::FlushPool;

// Every job runs once, as many at once as asked for (each waits until all
// of them have started), and the threads serve the next runs too.
TEST(BlobFlushPool, RunsEveryJobOnceAndKeepsItsThreads) {
    FlushPool pool(64);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        constexpr std::size_t count = 16;
        std::mutex mutex;
        std::condition_variable all_in;
        std::set<std::thread::id> threads;
        std::vector<int> runs(count, 0);
        pool.run(count, [&](std::size_t i) {
            std::unique_lock lock(mutex);
            runs[i] += 1;
            threads.insert(std::this_thread::get_id());
            all_in.notify_all();
            all_in.wait_for(lock, std::chrono::seconds(30), [&] { return threads.size() >= count; });
        });
        EXPECT_EQ(runs, std::vector<int>(count, 1));
        EXPECT_EQ(threads.size(), count);
        // The caller runs one of them itself.
        EXPECT_EQ(pool.threads(), count - 1);
    }
}

TEST(BlobFlushPool, CallersAtOnceEachGetTheirOwnJobsDone) {
    FlushPool pool(8);
    constexpr int callers = 6;
    constexpr std::size_t count = 40;
    std::vector<std::vector<std::atomic<int>>> runs(callers);
    for (auto& r : runs) r = std::vector<std::atomic<int>>(count);
    {
        std::vector<std::jthread> calling;
        for (int c = 0; c < callers; ++c) {
            calling.emplace_back([&, c] {
                for (int round = 0; round < 20; ++round) {
                    pool.run(count, [&](std::size_t i) { runs[static_cast<std::size_t>(c)][i] += 1; });
                }
            });
        }
    }
    for (const auto& r : runs) {
        for (const auto& n : r) EXPECT_EQ(n.load(), 20);
    }
    EXPECT_LE(pool.threads(), 8u);
}

TEST(BlobFlushPool, ARunOfOneOrNoneStartsNoThread) {
    FlushPool pool(64);
    int calls = 0;
    pool.run(0, [&](std::size_t) { calls += 1; });
    pool.run(1, [&](std::size_t) { calls += 1; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace velkaron_blob::testing
