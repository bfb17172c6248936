#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/notify.hpp"
#include "platform/timer.hpp"

namespace {

using namespace velkaron_platform;
using namespace std::chrono_literals;

TEST(Runtime, SpawnJoinValueErrorAndVoid) {
    runtime::Runtime rt(4);
    auto h = rt.handle();
    auto value = h.spawn([]() -> asio::awaitable<int> { co_return 42; });
    auto fails = h.spawn([]() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        co_return 0;
    });
    auto nothing = h.spawn([]() -> asio::awaitable<void> { co_return; });
    auto r = h.block_on([&]() -> asio::awaitable<std::tuple<int, std::string, bool>> {
        auto a = co_await value.join();
        auto b = co_await fails.join();
        auto c = co_await nothing.join();
        co_return std::tuple{*a, b.error().message, c.has_value()};
    }());
    EXPECT_EQ(std::get<0>(r), 42);
    EXPECT_EQ(std::get<1>(r), "boom");
    EXPECT_TRUE(std::get<2>(r));
    auto b = h.block_on(fails.join());
    EXPECT_EQ(b.error().kind, runtime::TaskError::Kind::Failed);
}

// A task's captures are gone by the time it counts as finished: one that saw the task end
// can rely on what it held being released.
TEST(Runtime, CapturesAreDroppedBeforeTheTaskFinishes) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    for (const bool throws : {false, true}) {
        notify::Notify go;
        runtime::Task<int> task;
        std::atomic<int> finished_at_drop{-1};
        struct Probe {
            Probe(runtime::Task<int>* t, std::atomic<int>* s) : task(t), seen(s) {}
            Probe(const Probe&) = delete;
            runtime::Task<int>* task;
            std::atomic<int>* seen;
            ~Probe() {
                if (task) seen->store(task->is_finished() ? 1 : 0);
            }
        };
        auto probe = std::make_shared<Probe>(&task, &finished_at_drop);
        std::weak_ptr<Probe> weak = probe;
        task = h.spawn([probe = std::move(probe), &go, throws]() -> asio::awaitable<int> {
            co_await go.notified();
            if (throws) throw std::runtime_error("boom");
            co_return 1;
        });
        go.notify_one();
        auto r = h.block_on(task.join());
        EXPECT_EQ(r.has_value(), !throws);
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(finished_at_drop.load(), 0) << (throws ? "failed task" : "task");
    }
}

TEST(Runtime, AbortedSleepEndsPromptlyAsCancelled) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    std::atomic<bool> after_sleep{false};
    auto t = h.spawn([&]() -> asio::awaitable<void> {
        co_await timer::sleep(1h);
        after_sleep = true;
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = h.block_on([&]() -> asio::awaitable<runtime::Task<void>::Outcome> {
        co_await timer::sleep(10ms);
        t.abort();
        co_return co_await t.join();
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, runtime::TaskError::Kind::Cancelled);
    EXPECT_FALSE(after_sleep);
    EXPECT_TRUE(t.is_finished());
}

TEST(Runtime, AbortEndsWaitOnPrimitiveAndAbortBeforeStart) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    notify::Notify never;
    auto waiting =
        h.spawn([never]() mutable -> asio::awaitable<void> { co_await never.notified(); });
    auto early = h.spawn([]() -> asio::awaitable<void> { co_await timer::sleep(1h); });
    early.abort();
    h.block_on([&]() -> asio::awaitable<void> {
        co_await timer::sleep(5ms);
        waiting.abort();
        co_return;
    }());
    auto a = h.block_on(waiting.join());
    auto b = h.block_on(early.join());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, runtime::TaskError::Kind::Cancelled);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, runtime::TaskError::Kind::Cancelled);
}

// Aborted while both sides of a race throw, asio throws one exception for
// the two: the task was still cancelled, not failed.
TEST(Runtime, AbortDuringARaceOfTwoLoudWaitsIsACancellation) {
    using namespace asio::experimental::awaitable_operators;
    runtime::Runtime rt(2);
    auto h = rt.handle();
    notify::Notify never;
    std::atomic<bool> waiting{false};
    auto t = h.spawn([&, never]() mutable -> asio::awaitable<void> {
        waiting = true;
        co_await (timer::sleep(1h) || never.notified());
    });
    auto r = h.block_on([&]() -> asio::awaitable<runtime::Task<void>::Outcome> {
        while (!waiting) co_await timer::sleep(1ms);
        co_await timer::sleep(5ms);
        t.abort();
        co_return co_await t.join();
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, runtime::TaskError::Kind::Cancelled) << r.error().message;
}

TEST(Runtime, ShutdownCancelsTasksAndLaterSpawnsNeverRun) {
    runtime::Runtime other(1);
    auto task_handle = std::make_optional<runtime::Runtime>(2);
    auto h = task_handle->handle();
    auto sleeper = h.spawn([]() -> asio::awaitable<void> { co_await timer::sleep(1h); });
    task_handle->shutdown(1s);
    auto late = h.spawn([]() -> asio::awaitable<int> { co_return 1; });
    // Joined from another runtime: both report cancellation.
    auto oh = other.handle();
    auto a = oh.block_on(sleeper.join());
    auto b = oh.block_on(late.join());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, runtime::TaskError::Kind::Cancelled);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, runtime::TaskError::Kind::Cancelled);
}

// A task that outlives the shutdown's deadline, holding an object that holds
// a handle to its runtime: the shutdown drops the task, and so the object,
// rather than leaving the two keeping each other alive.
TEST(Runtime, ShutdownDropsATaskThatIgnoredItsAbort) {
    struct Holder {
        runtime::Handle handle;
    };
    runtime::Runtime rt(2);
    auto holder = std::make_shared<Holder>(Holder{rt.handle()});
    std::weak_ptr<Holder> seen = holder;
    std::atomic<bool> waiting{false};
    auto deaf = rt.handle().spawn([holder = std::move(holder), &waiting]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        waiting = true;
        // No cancellation slot: the abort does not reach this wait.
        co_await t.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!waiting && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(waiting);
    rt.shutdown(20ms);
    EXPECT_TRUE(seen.expired());
}

// Tasks spawned from one of the runtime's own threads may run to their end
// inside the spawn, before the runtime has counted them: none stays counted.
TEST(Runtime, TasksThatEndInsideTheirSpawnAreNotKeptAsLive) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    std::atomic<int> ran{0};
    h.block_on([&]() -> asio::awaitable<void> {
        std::vector<runtime::Task<void>> tasks;
        for (int i = 0; i < 1000; ++i) tasks.push_back(h.spawn([&]() -> asio::awaitable<void> {
            ++ran;
            co_return;
        }));
        for (auto& t : tasks) (void)co_await t.join();
    }());
    EXPECT_EQ(ran.load(), 1000);
    EXPECT_EQ(rt.live_tasks(), 0u);
}

// Tasks spawned from other threads while the runtime shuts down: each is
// either refused or aborted, never left waiting on a primitive for good (where
// it would hold the shutdown to its deadline and outlive it, with all it holds).
TEST(Runtime, ShutdownEndsEveryTaskSpawnedBesideIt) {
    for (int round = 0; round < 20; ++round) {
        runtime::Runtime rt(2);
        auto h = rt.handle();
        notify::Notify never;
        std::atomic<std::size_t> spawned{0};
        std::mutex mutex;
        std::vector<runtime::Task<void>> tasks;
        std::vector<std::thread> spawners;
        // More spawners than processors: one taken off its processor in the
        // middle of a spawn is what meets the shutdown. Each stops at its
        // first refused spawn.
        const unsigned many = 2 * std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < many; ++i) {
            spawners.emplace_back([&] {
                for (bool refused = false; !refused;) {
                    auto t = h.spawn([never]() mutable -> asio::awaitable<void> { co_await never.notified(); });
                    refused = t.is_finished();
                    std::lock_guard lock(mutex);
                    tasks.push_back(std::move(t));
                    ++spawned;
                }
            });
        }
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (spawned < 100 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100us);
        rt.shutdown(1s);
        for (auto& t : spawners) t.join();
        std::size_t left = 0;
        for (const auto& t : tasks) left += t.is_finished() ? 0 : 1;
        ASSERT_EQ(left, 0u) << "round " << round << " of " << tasks.size() << " tasks";
    }
}

TEST(Runtime, CurrentIsSetOnlyOnRuntimeThreads) {
    runtime::Runtime rt(1);
    EXPECT_FALSE(runtime::current());
    auto inside = rt.handle().block_on(
        []() -> asio::awaitable<bool> { co_return runtime::current().has_value(); }());
    EXPECT_TRUE(inside);
}

TEST(Runtime, BlockingPoolRunsOffTheRuntimeAndReportsFailures) {
    runtime::Runtime rt(1);
    auto h = rt.handle();
    auto r = h.block_on([&]() -> asio::awaitable<std::pair<int, std::string>> {
        auto ok = co_await h.spawn_blocking([] {
            std::this_thread::sleep_for(20ms);
            return runtime::current().has_value() ? -1 : 7;
        });
        auto bad = co_await h.spawn_blocking([]() -> int { throw std::runtime_error("disk"); });
        co_return std::pair{*ok, bad.error().message};
    }());
    EXPECT_EQ(r.first, 7);
    EXPECT_EQ(r.second, "disk");
}

// The times this process's threads gave up the processor to wait.
std::uint64_t waits_of_this_process() {
    std::uint64_t total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "status");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) total += std::strtoull(line.c_str() + 24, nullptr, 10);
        }
    }
    return total;
}

// A task woken by another from one of the runtime's threads runs on that
// thread once the waker's step ends: two tasks handing a turn back and forth
// keep one thread busy, where each hand-over used to wake another thread.
TEST(Runtime, AWakeFromTheLoopWakesNoOtherThread) {
    constexpr int TURNS = 400;
    runtime::Runtime rt(4);
    auto h = rt.handle();
    notify::Notify ping, pong;
    auto other = h.spawn([&]() -> asio::awaitable<void> {
        for (int i = 0; i < TURNS; ++i) {
            co_await ping.notified();
            pong.notify_one();
        }
    });
    const std::uint64_t before = waits_of_this_process();
    h.block_on([&]() -> asio::awaitable<void> {
        for (int i = 0; i < TURNS; ++i) {
            ping.notify_one();
            co_await pong.notified();
        }
        co_await other.join();
    }());
    const std::uint64_t waits = waits_of_this_process() - before;
    // The test's own thread waits once; a wake that posted made a wait of
    // each turn.
    EXPECT_LT(waits, static_cast<std::uint64_t>(TURNS / 10)) << waits << " waits for " << TURNS << " turns";
}

// A timer of an idle runtime wakes one of its threads, not several: the
// threads beyond the first rest while one keeps up. Four tasks each wait
// for a timer, raced against a notification as the daemon's loops wait.
// A busy machine can hold one step on a processor past the 2 ms after which
// a resting thread rightly joins, so the count is taken up to three times;
// with every thread in the loop each count was well above the limit.
std::uint64_t waits_for_idle_timers(int tasks_count, int turns) {
    constexpr auto REST = 300ms;  // longer than a thread that joined stays
    runtime::Runtime rt(8);
    auto h = rt.handle();
    notify::Notify never;
    std::atomic<int> asleep{0};
    std::vector<runtime::Task<void>> tasks;
    for (int t = 0; t < tasks_count; ++t) {
        tasks.push_back(h.spawn([&, t]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            // Apart, so that no two timers fire together.
            auto first = timer::sleep(REST + 5ms * t);
            asleep.fetch_add(1);
            co_await std::move(first);
            for (int i = 0; i < turns; ++i) co_await (timer::sleep(20ms) || never.notified());
        }));
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (asleep.load() < tasks_count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Measured from once the start-up is over and the runtime idle.
    std::this_thread::sleep_for(REST / 2);
    const std::uint64_t before = waits_of_this_process();
    h.block_on([&]() -> asio::awaitable<void> {
        for (auto& t : tasks) co_await t.join();
    }());
    return waits_of_this_process() - before;
}

TEST(Runtime, AnIdleRuntimeWakesOneThreadATimer) {
    constexpr int TASKS = 4;
    constexpr int TURNS = 10;
    // One wait a fire, and a few for the joins; with every thread in the
    // loop each fire woke four or more.
    constexpr std::uint64_t FIRES = TASKS * (TURNS + 1);
    std::vector<std::uint64_t> counts;
    for (int round = 0; round < 3; ++round) {
        counts.push_back(waits_for_idle_timers(TASKS, TURNS));
        if (counts.back() < FIRES * 5 / 2) break;
    }
    EXPECT_LT(*std::ranges::min_element(counts), FIRES * 5 / 2)
        << testing::PrintToString(counts) << " waits for " << FIRES << " timers";
}

// The resting threads join a loop that has work without a pause: tasks that
// each spin through many short steps until all of them run at once.
TEST(Runtime, ThreadsJoinALoopWithWorkWithoutAPause) {
    constexpr int TASKS = 3;
    runtime::Runtime rt(TASKS);
    auto h = rt.handle();
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<runtime::Task<void>> tasks;
    for (int t = 0; t < TASKS; ++t) {
        tasks.push_back(h.spawn([&]() -> asio::awaitable<void> {
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (most.load() < TASKS && std::chrono::steady_clock::now() < until) {
                // A short step on the loop, then the next one queued behind the others.
                const int now = inside.fetch_add(1) + 1;
                for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                const auto step = std::chrono::steady_clock::now() + 200us;
                while (std::chrono::steady_clock::now() < step) {
                }
                inside.fetch_sub(1);
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        }));
    }
    h.block_on([&]() -> asio::awaitable<void> {
        for (auto& t : tasks) co_await t.join();
    }());
    EXPECT_EQ(most.load(), TASKS) << "the loop's threads never ran its tasks at once";
}

// A handler that holds its thread, waiting or running, holds no other task:
// a resting thread is called in once the first has been inside it a while.
// Each case holds one task's step for a second while another sleeps 20 ms at
// a time; with one thread left to run the loop, each sleep ended late by
// the whole second.
TEST(Runtime, AHandlerThatHoldsItsThreadHoldsNoOtherTask) {
    // Generous for a loaded machine: the watch's bound is 10 ms, and a held
    // loop made the sleeper late by a second.
    constexpr auto MOST_LATE = 50ms;
    static constexpr auto HOLD = 1s;
    struct Case {
        const char* name;
        // Holds the calling handler for HOLD, with `held` locked by the test.
        std::function<void(std::mutex& held, runtime::Handle& h)> hold;
    };
    const std::vector<Case> cases = {
        {"waits on a mutex", [](std::mutex& held, runtime::Handle&) { std::lock_guard lock(held); }},
        {"runs on a processor",
         [](std::mutex&, runtime::Handle&) {
             const auto until = std::chrono::steady_clock::now() + HOLD;
             while (std::chrono::steady_clock::now() < until) {
             }
         }},
        {"waits for another task of the loop",
         [](std::mutex&, runtime::Handle& h) {
             h.block_on([]() -> asio::awaitable<void> { co_await timer::sleep(HOLD); }());
         }},
    };
    for (const auto& c : cases) {
        runtime::Runtime rt(4);
        auto h = rt.handle();
        std::mutex held;
        std::unique_lock hold_it(held);
        std::atomic<bool> holding{false};
        std::atomic<bool> released{false};
        auto sleeper = h.spawn([&]() -> asio::awaitable<std::chrono::nanoseconds> {
            std::chrono::nanoseconds worst{0};
            // Until the hold is over, and one more.
            for (bool last = false; !last;) {
                last = released.load();
                const auto start = std::chrono::steady_clock::now();
                co_await timer::sleep(20ms);
                worst = std::max(worst, std::chrono::steady_clock::now() - start - 20ms);
            }
            co_return worst;
        });
        auto holder = h.spawn([&]() -> asio::awaitable<void> {
            holding = true;
            c.hold(held, h);
            co_return;
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!holding && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_TRUE(holding) << c.name;
        std::this_thread::sleep_for(HOLD);
        hold_it.unlock();
        released = true;
        auto late = h.block_on(sleeper.join());
        ASSERT_TRUE(late) << c.name;
        const auto late_us = std::chrono::duration_cast<std::chrono::microseconds>(*late).count();
        // In the XML report (--gtest_output=xml), for the figures under load.
        RecordProperty(std::string("late_us, ") + c.name, std::to_string(late_us));
        EXPECT_LT(*late, MOST_LATE) << c.name << ": the sleeper was late by " << late_us / 1000 << " ms";
        EXPECT_TRUE(h.block_on(holder.join())) << c.name;
    }
}

}  // namespace
