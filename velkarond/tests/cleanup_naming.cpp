// The naming lock between writers and clean-up passes: writes that keep
// overlapping, so that some writer always holds it, still let a waiting
// pass have its turn, and go on once the pass is done.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "velkarond/files/committing.hpp"
#include "velkarond/tests/hub_start.hpp"

namespace cleanup_naming_test {

using namespace std::chrono_literals;
using velkarond::cleanup::Naming;
using velkarond::cleanup::NamingLock;

TEST(CleanupNaming, APassGetsItsTurnThroughWritesThatKeepOverlapping) {
    NamingLock lock;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> writes{0};
    // Three writers, each holding 30 ms and taking its next hold at once,
    // started 10 ms apart: one of the others always holds.
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i) {
        writers.emplace_back([&] {
            while (!stop) {
                const Naming held(lock);
                std::this_thread::sleep_for(30ms);
                ++writes;
            }
        });
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(within(10s, [&] { return writes >= 6; }));

    std::atomic<bool> passed{false};
    std::atomic<std::uint64_t> writes_before_pass{0};
    const std::uint64_t at_start = writes;
    std::thread pass([&] {
        lock.lock();
        writes_before_pass = writes.load();
        passed = true;
        std::this_thread::sleep_for(20ms);
        lock.unlock();
    });
    EXPECT_TRUE(within(20s, [&] { return passed.load(); })) << "the pass never had its turn";
    if (passed) {
        EXPECT_GT(writes_before_pass.load(), at_start) << "writers went first for a while";
        const auto after = writes_before_pass.load();
        EXPECT_TRUE(within(10s, [&] { return writes > after + 3; })) << "the writers go on after the pass";
    }
    stop = true;
    for (auto& w : writers) w.join();
    pass.join();
}

}  // namespace cleanup_naming_test
