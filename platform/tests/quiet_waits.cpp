// The waits that lose a race end without an exception (a cancelled wait
// unwound every level of it, which in an idle daemon cost more than the
// work its loops did), and a task's cancellation still ends the race.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "platform/channel.hpp"
#include "platform/notify.hpp"
#include "platform/race.hpp"
#include "platform/runtime.hpp"
#include "platform/tests/raises.hpp"
#include "platform/timer.hpp"
#include "platform/watch.hpp"

namespace quiet_waits_test {

using namespace velkaron_platform;
using namespace std::chrono_literals;

TEST(QuietWaits, ATimeoutWhoseWorkWinsRaisesNothing) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    const auto before = tests::raises::count();
    auto got = h.block_on(timer::timeout(1h, []() -> asio::awaitable<int> {
        co_await timer::sleep(1ms);
        co_return 5;
    }()));
    EXPECT_EQ(got.value(), 5);
    EXPECT_EQ(tests::raises::count() - before, 0u) << "the deadline's sleep unwound when the work won";
}

// Which branch a helper task ends, some milliseconds into the race.
struct Winner {
    const char* what;
    std::size_t index;
    std::function<void(notify::Notify&, watch::Sender<int>&, channel::UnboundedSender<int>&)> end;
};

TEST(QuietWaits, TheLosersOfARaceOfQuietWaitsRaiseNothing) {
    const Winner winners[] = {
        {"the sleep", 0, [](auto&, auto&, auto&) {}},
        {"a notice", 1, [](notify::Notify& n, auto&, auto&) { n.notify_one(); }},
        {"a watched value", 2, [](auto&, watch::Sender<int>& w, auto&) { w.send(1); }},
        {"a channel's item", 3, [](auto&, auto&, channel::UnboundedSender<int>& c) { (void)c.send(7); }},
    };
    runtime::Runtime rt(2);
    auto h = rt.handle();
    for (const auto& w : winners) {
        notify::Notify notice;
        auto [tx, rx] = watch::channel(0);
        auto [sender, receiver] = channel::unbounded<int>();
        // Only the sleep of the first case is short: it loses elsewhere.
        const auto sleep = w.index == 0 ? 20ms : std::chrono::milliseconds(1h);
        auto ender = h.spawn([&, tx = tx, sender = sender]() mutable -> asio::awaitable<void> {
            co_await timer::sleep(5ms);
            w.end(notice, tx, sender);
        });
        const auto before = tests::raises::count();
        auto r = h.block_on(race::first(timer::quiet_sleep(sleep), notice.quiet_notified(), rx.quiet_changed(),
                                        receiver.quiet_recv()));
        const auto raised = tests::raises::count() - before;
        EXPECT_EQ(r.index(), w.index) << w.what;
        EXPECT_EQ(raised, 0u) << w.what << " won, and the losers unwound";
        if (r.index() == 3) EXPECT_EQ(std::get<3>(r).value(), std::optional<int>(7));
        (void)h.block_on(ender.join());
    }
}

TEST(QuietWaits, ARaceOfQuietWaitsEndsWithAbortedWhenItsTaskIsCancelled) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    notify::Notify never, racing_ready, timing_ready;
    auto [tx, rx] = watch::channel(false);
    std::atomic<bool> raced{false}, timed{false};
    auto racing = h.spawn([&, rx = rx]() mutable -> asio::awaitable<void> {
        racing_ready.notify_one();
        (void)co_await race::first(timer::quiet_sleep(1h), never.quiet_notified(),
                                   rx.quiet_wait_for([](bool v) { return v; }));
        raced = true;
    });
    // A timeout's deadline is quiet too: its task's cancellation still ends
    // it with the work's abort, not as a deadline that passed.
    auto timing = h.spawn([&]() -> asio::awaitable<void> {
        timing_ready.notify_one();
        (void)co_await timer::timeout(1h, never.notified());
        timed = true;
    });
    // An abort reaches a task on its strand once its step ends: in its wait.
    h.block_on(racing_ready.notified());
    h.block_on(timing_ready.notified());
    racing.abort();
    timing.abort();
    for (auto* t : {&racing, &timing}) {
        auto outcome = h.block_on(t->join());
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, runtime::TaskError::Kind::Cancelled) << outcome.error().message;
    }
    EXPECT_FALSE(raced) << "the race went on past its task's cancellation";
    EXPECT_FALSE(timed) << "the timeout returned past its task's cancellation";
}

}  // namespace quiet_waits_test
