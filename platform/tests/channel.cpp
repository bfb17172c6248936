#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/timer.hpp"

namespace {

using namespace velkaron_platform;
using namespace std::chrono_literals;

struct Msg {
    int producer;
    int seq;
};

TEST(Channel, ManyProducersThroughSmallBufferArriveExactlyOnceInOrder) {
    constexpr int producers = 8;
    constexpr int per_producer = 10'000;
    runtime::Runtime rt(4);
    auto h = rt.handle();
    auto [tx, rx] = channel::bounded<Msg>(16);
    std::vector<runtime::Task<void>> tasks;
    for (int p = 0; p < producers; ++p) {
        tasks.push_back(h.spawn([tx = tx, p]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < per_producer; ++i) {
                auto r = co_await tx.send(Msg{p, i});
                if (!r) throw std::runtime_error("send failed");
            }
        }));
    }
    { auto drop = std::move(tx); }  // the receiver ends once the producers are done
    auto consumer = h.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<int>> {
        std::vector<int> next(producers, 0);
        int total = 0;
        while (auto m = co_await rx.recv()) {
            if (m->seq != next[m->producer]) throw std::runtime_error("out of order or repeated");
            ++next[m->producer];
            ++total;
        }
        next.push_back(total);
        co_return next;
    });
    auto counts = h.block_on(consumer.join());
    ASSERT_TRUE(counts) << counts.error().message;
    for (int p = 0; p < producers; ++p) EXPECT_EQ((*counts)[p], per_producer);
    EXPECT_EQ(counts->back(), producers * per_producer);
    for (auto& t : tasks) EXPECT_TRUE(h.block_on(t.join()));
}

TEST(Channel, TryOperationsAndClosing) {
    auto [tx, rx] = channel::bounded<int>(2);
    EXPECT_EQ(rx.try_recv().error(), channel::TryRecvError::Empty);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    auto full = tx.try_send(3);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, channel::TrySendError<int>::Kind::Full);
    EXPECT_EQ(full.error().value, 3);

    rx.close();
    auto closed = tx.try_send(4);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, channel::TrySendError<int>::Kind::Closed);
    EXPECT_TRUE(tx.is_closed());
    // What was queued before the close still comes out, then the end.
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().error(), channel::TryRecvError::Closed);
}

TEST(Channel, WaitingSenderResumesOnRoomAndFailsOnClose) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto [tx, rx] = channel::bounded<std::unique_ptr<int>>(1);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
    auto waiting = h.spawn([tx = tx]() mutable -> asio::awaitable<bool> {
        auto r = co_await tx.send(std::make_unique<int>(2));
        co_return r.has_value();
    });
    // The second sender starts only once the queue is full again, so it
    // waits whether or not it has begun by the close, and either way gets
    // its value back.
    std::optional<runtime::Task<int>> refused;
    auto got = h.block_on([&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        co_await timer::sleep(10ms);
        EXPECT_FALSE(waiting.is_finished());  // the queue is still full
        out.push_back(**co_await rx.recv());
        out.push_back(**co_await rx.recv());  // the waiting sender's value
        EXPECT_TRUE(tx.try_send(std::make_unique<int>(9)));
        refused.emplace(h.spawn([tx = tx]() mutable -> asio::awaitable<int> {
            auto r = co_await tx.send(std::make_unique<int>(3));
            co_return r ? -1 : *r.error().value;  // the value comes back
        }));
        co_await timer::sleep(20ms);
        EXPECT_FALSE(refused->is_finished());  // full, and not yet closed
        rx.close();
        co_return out;
    }());
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_TRUE(h.block_on(waiting.join()).value());
    auto r = h.block_on(refused->join());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 3);
    EXPECT_EQ(**rx.try_recv(), 9);  // queued before the close: still delivered
}

TEST(Channel, ReceiverEndsWhenEverySenderIsGone) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto [tx, rx] = channel::unbounded<int>();
    auto second = tx;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));  // never waits
    auto reader = h.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<int> {
        int n = 0;
        while (co_await rx.recv()) ++n;
        co_return n;
    });
    { auto drop = std::move(tx); }
    h.block_on(timer::sleep(10ms));
    EXPECT_FALSE(reader.is_finished());  // one sender is still there
    { auto drop = std::move(second); }
    EXPECT_EQ(h.block_on(reader.join()).value(), 1000);
}

TEST(Channel, DroppedReceiverFailsSendsAndHandsValueBack) {
    auto [tx, rx] = channel::unbounded<std::string>();
    { auto drop = std::move(rx); }
    auto r = tx.send("lost");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, "lost");
}

// A receive that loses a race against a timeout must not swallow the item.
TEST(Channel, CancelledReceivesNeverLoseItems) {
    constexpr int count = 2'000;
    runtime::Runtime rt(4);
    auto h = rt.handle();
    auto [tx, rx] = channel::bounded<int>(4);
    auto timed_out = std::make_shared<std::atomic<int>>(0);
    auto producer = h.spawn([tx = std::move(tx), timed_out]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
            co_await tx.send(i);
            if (i % 50 != 0) continue;
            // The receiver waits here until one of its receives timed out:
            // a pause of fixed length can pass unseen on a starved machine,
            // where the timeout that ends it then finds an item and keeps it.
            const int seen = timed_out->load();
            for (int waited = 0; timed_out->load() == seen && waited < 5'000; ++waited)
                co_await timer::sleep(1ms);
        }
    });
    auto consumer = h.spawn([rx = std::move(rx), timed_out]() mutable -> asio::awaitable<std::pair<int, int>> {
        int expect = 0;
        int timeouts = 0;
        for (;;) {
            auto r = co_await timer::timeout(20us, rx.recv());
            if (!r) {
                ++timeouts;
                timed_out->fetch_add(1);
                continue;
            }
            if (!*r) break;
            if (**r != expect) throw std::runtime_error("item lost or repeated");
            ++expect;
        }
        co_return std::pair{expect, timeouts};
    });
    auto r = h.block_on(consumer.join());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->first, count);
    EXPECT_GT(r->second, 0);  // the race was really run
    EXPECT_TRUE(h.block_on(producer.join()));
}

TEST(Channel, CancelledSendDeliversNothing) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto [tx, rx] = channel::bounded<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto r = h.block_on(timer::timeout(10ms, tx.send(2)));
    EXPECT_FALSE(r);
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error(), channel::TryRecvError::Empty);
    // The freed room is still usable by the next sender (at once: the bound
    // only ends the wait when it is not).
    EXPECT_TRUE(h.block_on(timer::timeout(30s, tx.send(3))));
    EXPECT_EQ(rx.try_recv().value(), 3);
}

}  // namespace
