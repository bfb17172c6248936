// Scripted peers against the fetch of objects, the catch-up and the
// sync service's handling of older software.

#include <atomic>

#include "crypto/derive.hpp"
#include "platform/timer.hpp"
#include "velkarond/net/catch_up.hpp"
#include "velkarond/net/exchange.hpp"
#include "velkarond/net/net_messages.hpp"
#include "velkarond/tests/net_sync_hubs.hpp"

namespace {

namespace sm = velkaron_sync::message;
using velkarond::net::Access;
using velkaron_link::session::Stream;

class NetFetch : public TwoHubs {
  protected:
    std::atomic<std::uint64_t> sent_messages{0};
    std::atomic<bool> asked{false};
};

// A peer that answers a want with an object not asked for, the asked one
// twice, and then 1 MiB objects without end: the fetch keeps the asked
// object once and stops reading past 64 MiB.
TEST_F(NetFetch, KeepsOnlyWhatItAskedAndStopsPast64MiB) {
    const Bytes x(100, 9);
    const Key32 id = velkaron_crypto::derive::hash(x);
    script = [this, x](Stream s) -> asio::awaitable<void> {
        auto m = co_await first_want(s);
        if (!m) co_return;
        asked = true;
        const Key32 label = m->label;
        sm::Message opening{label, sm::Objects{{Bytes(1000, 1), x, x}}};
        if (!co_await s.send_message(velkarond::net::to_value(opening))) co_return;
        for (std::uint8_t i = 0;; ++i) {
            sm::Message big{label, sm::Objects{{Bytes(1 << 20, i)}}};
            if (!co_await s.send_message(velkarond::net::to_value(big))) co_return;
            ++sent_messages;
        }
    };
    // 64 MiB through the sanitizers on a busy machine can stall longer than
    // a divided wait between two messages; this test is not about patience.
    a->sync->timing.divide = 1;
    auto session = connect();
    ASSERT_TRUE(session);
    auto got = runtime.handle().block_on(velkarond::net::fetch_raw(a, session, space, {id}, Access::full()));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front(), x);
    EXPECT_TRUE(asked);
    // The peer could not push much past the 64 MiB before the reset.
    EXPECT_LT(sent_messages.load(), 200u);
}

// An op-1 first message marks the peer as older software in old-software;
// its next turn clears the mark.
TEST_F(NetFetch, OlderSoftwareMarkedThenCleared) {
    auto session = connect();
    ASSERT_TRUE(session && b_session);
    const Key32 b_key = session->peer_key();
    // The catch-ups of the new session speak current software; let them
    // bring both sets into agreement first.
    ASSERT_TRUE(within(20s, [&] { return same_set(space) && same_set(own_log()); }));
    velkaron_encoding::value::Record old;
    old.insert(0, velkaron_encoding::value::Value(std::uint64_t{1}));
    old.insert(1, velkaron_encoding::value::Value(space));
    // A turn of a catch-up still under way may clear the mark at any time:
    // tell it again until it holds.
    bool marked = false;
    for (int i = 0; i < 10 && !marked; ++i) {
        auto stream = velkarond::net::open_sync(*b_session, velkaron_link::session::Priority::Background);
        ASSERT_TRUE(stream);
        ASSERT_TRUE(runtime.handle().block_on(stream->send_message(old)));
        stream->finish();
        marked = within(2s, [&] { return a->sync->exchanges.old_software(b_key) && fs::exists(pa.old_software()); });
    }
    EXPECT_TRUE(marked);
    auto done = runtime.handle().block_on(velkarond::net::reconcile(b, b_session, space));
    EXPECT_TRUE(done) << done.error().message();
    EXPECT_TRUE(within(10s, [&] { return !a->sync->exchanges.old_software(b_key); }));
}

// Two fetchers of one session and one set, as when both devices open an
// exchange of the set at once: an id out with the first is not the
// second's to give up on, and once the first fails to bring it, the second
// asks for it.
class NetFetchTwice : public NetFetch {
  protected:
    NetFetchTwice() { third = true; }
};

TEST_F(NetFetchTwice, AnIdTheOtherFetcherFailedToBringIsAskedForAgain) {
    // An entry of C's that A lacks; B's script serves it.
    auto writes = c->core()->write(space, {note_op(10)});
    ASSERT_FALSE(writes.error) << writes.error->message();
    ASSERT_EQ(writes.written.size(), 1u);
    const Bytes x = writes.written.front().bytes;
    const Key32 id = velkaron_crypto::derive::hash(x);
    ASSERT_TRUE(c->core()->has(space, id));
    std::atomic<int> wants{0};
    std::atomic<bool> release{false};
    script = [&, x](Stream s) -> asio::awaitable<void> {
        auto m = co_await first_want(s);
        if (!m) co_return;
        if (wants.fetch_add(1) == 0) {
            // The first want fails, once the second fetcher knows the id.
            while (!release.load()) co_await velkaron_platform::timer::sleep(5ms);
            s.reset(0);
            co_return;
        }
        sm::Message answer{m->label, sm::Objects{{x}}};
        if (!co_await s.send_message(velkarond::net::to_value(answer))) co_return;
        s.finish();
    };
    auto session = connect();
    ASSERT_TRUE(session);
    auto one = velkarond::net::Fetcher::start(a, session, space, Access::full());
    one.learn({id});
    ASSERT_TRUE(within(10s, [&] { return wants.load() == 1; }));
    auto two = velkarond::net::Fetcher::start(a, session, space, Access::full());
    two.learn({id});
    auto second = runtime.handle().spawn(two.finish());
    release = true;
    (void)runtime.handle().block_on(one.finish());
    auto done = runtime.handle().block_on(second.join());
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done) << done->error().message();
    EXPECT_TRUE(a->core()->has(space, id));
    EXPECT_EQ(wants.load(), 2);
}

}  // namespace
