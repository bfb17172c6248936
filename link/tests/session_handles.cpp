// Session, stream and channel handles on a pair of live sessions.
#include <gtest/gtest.h>

#include "link/session.hpp"
#include "link/tests/session_pair.hpp"
#include "platform/tests/deaf.hpp"

namespace {

using namespace velkaron_link;
using namespace velkaron_link::testing;
using namespace std::chrono_literals;
using message::IoErrorKind;
using session::Label;
using session::Stream;
using velkaron_encoding::value::Value;
using velkaron_platform::timer::timeout;

const frame::Service svc = frame::Service::core_service(9);

// Repeats one byte through the whole label, so label(3) appears in the debug form as
// 0303030303030303.
Label label(std::uint8_t x) {
    Label l{};
    l.fill(x);
    return l;
}

TEST(SessionHandles, OpenStreamNeedsAnEstablishedOpenSession) {
    // Net's constructor already runs the handshake in memory, but the drive tasks that carry
    // packets wait for start(). In between, a session exists that is not yet established.
    Net net;
    // The handshake is done but nothing has been exchanged yet.
    auto early = net.a().open_stream(svc, frame::Priority::Interactive);
    // An ASSERT, because the next line reads error(), which is undefined on a result that holds a
    // value.
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, LinkError::Kind::NotEstablished);
    net.start();
    ASSERT_TRUE(net.established());
    auto s = net.a().open_stream(svc, frame::Priority::Interactive);
    ASSERT_TRUE(s);
    // The initiator's stream ids are odd and go up by two: 1 here, 3 for the next. The refused
    // early attempt used up no id.
    EXPECT_EQ(s->id(), 1u);
    auto s2 = net.a().open_stream(svc, frame::Priority::Interactive);
    EXPECT_EQ(s2->id(), 3u);
    net.a().close("gone");
    // Nothing waits between close and this call: a local close takes effect at once for new
    // streams, and the error carries its reason.
    auto late = net.a().open_stream(svc, frame::Priority::Interactive);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, LinkError::Kind::Closed);
    EXPECT_EQ(late.error().reason->text(), "closed locally: gone");
}

TEST(SessionHandles, DatagramsAndChannels) {
    Net net;
    net.start();
    ASSERT_TRUE(net.established());
    // Subscribed before anything is sent, so the label already has a queue when the datagram
    // arrives.
    auto ch = net.b().channel(label(3), frame::Priority::RealTime);
    EXPECT_EQ(ch.debug(), "Channel { label: 0303030303030303, priority: RealTime }");
    // The two sizes sit on either side of the limit: 1140 bytes is accepted, 1141 is one too many.
    std::vector<std::uint8_t> max(1140, 0xab), over(1141, 1);
    EXPECT_TRUE(net.a().send_datagram(label(3), frame::Priority::RealTime, max));
    // The refusal comes from the call itself and leaves the session usable: the receive below gets
    // the 1140-byte payload sent before it.
    auto e = net.a().send_datagram(label(3), frame::Priority::RealTime, over);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, LinkError::Kind::TooLarge);
    // Two layers: the outer one is empty if five seconds pass, the inner one if the channel has
    // ended. Only `**got` is the datagram.
    auto got = net.run(timeout(5s, ch.recv()));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, max);

    // A second subscription to the label ends the first one's queue.
    auto ch2 = net.b().channel(label(3), frame::Priority::RealTime);
    auto ended = net.run(timeout(5s, ch.recv()));
    // The outer result must be present and the inner one empty; a plain time-out would fail here
    // instead of passing for an ended queue.
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
    EXPECT_TRUE(net.a().send_datagram(label(3), frame::Priority::RealTime, max));
    auto got2 = net.run(timeout(5s, ch2.recv()));
    ASSERT_TRUE(got2 && *got2);

    // Closing the session ends every channel; a channel made afterwards
    // ends at once instead of waiting forever.
    net.b().close("end");
    // The one datagram sent to ch2 was read above, so an empty result here is the end of the
    // channel and not a message still to come.
    auto after = net.run(timeout(5s, ch2.recv()));
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
    auto late = net.b().channel(label(4), frame::Priority::Background);
    auto none = net.run(timeout(5s, late.recv()));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto closed = net.b().send_datagram(label(3), frame::Priority::RealTime, max);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, LinkError::Kind::Closed);
}

// accept_stream hands out the streams the peer opened, then none once the
// session has closed.
TEST(SessionHandles, AcceptAfterCloseDrainsThenEnds) {
    Net net;
    net.start();
    ASSERT_TRUE(net.established());
    // The lambda is a temporary that the coroutine reaches its captures through. It lives to the
    // end of the full expression, and run blocks until the coroutine is done, so the references
    // hold.
    net.run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            auto s = net.a().open_stream(svc, frame::Priority::Interactive);
            const Value v(i);
            auto w = co_await s->send_message(v);
            EXPECT_TRUE(w);
            s->finish();
        }
        co_return;
    }());
    // All three streams must be known to the responder before the close, or the count below could
    // come out short. The lock is taken anew for each poll, which lets the drive task in between.
    ASSERT_TRUE(net.eventually([&] {
        auto g = net.side[1].inner->lock();
        return g->stream_count() >= 3;
    }));
    // Close from the peer while nobody waits, then a waiter that is
    // already parked when the close comes.
    net.a().close("bye");
    // The close has to cross the wire first; from here on, each accept runs on a session that is
    // already closed.
    ASSERT_TRUE(net.eventually([&] { return net.b().is_closed(); }));
    int handed = 0;
    net.run([&]() -> asio::awaitable<void> {
        for (;;) {
            auto s = co_await net.b().accept_stream();
            // An empty result is the loop's one way out: three streams are handed over, and the
            // fourth call finds none.
            if (!s) break;
            ++handed;
        }
    }());
    EXPECT_EQ(handed, 3);

    Net other;
    other.start();
    ASSERT_TRUE(other.established());
    auto waiter = other.rt.handle().spawn([&]() -> asio::awaitable<bool> {
        auto s = co_await other.b().accept_stream();
        co_return s.has_value();
    });
    // Gives the waiter time to park. Were it slower, it would meet a closed session and still get
    // none, so the result does not hang on the timing.
    std::this_thread::sleep_for(50ms);
    other.b().close("stop");
    auto r = other.run(waiter.join());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

TEST(SessionHandles, PeerResetBeatsUnreadData) {
    Net net;
    net.start();
    ASSERT_TRUE(net.established());
    net.run([&]() -> asio::awaitable<void> {
        auto s = net.a().open_stream(svc, frame::Priority::Interactive);
        const Value v(std::string("unread"));
        auto w = co_await s->send_message(v);
        EXPECT_TRUE(w);
        auto p = co_await net.b().accept_stream();
        // Let the data arrive, then the reset.
        co_await velkaron_platform::timer::sleep(30ms);
        s->reset(77);
        // The reset arrives in its own time; wait for it, not for a guess.
        for (int i = 0; i < 1000 && !p->reset_by_peer(); ++i) co_await velkaron_platform::timer::sleep(10ms);
        std::vector<std::uint8_t> buf(64);
        auto r = co_await p->read(buf);
        EXPECT_FALSE(r);
        // ASSERT macros contain a plain return, which a coroutine may not have. Hence EXPECT, with
        // the error read only behind an if.
        if (!r) {
            EXPECT_EQ(r.error().kind, IoErrorKind::ConnectionReset);
        }
        // The code given to reset travels to the other end unchanged.
        EXPECT_EQ(p->reset_by_peer(), std::optional<std::uint64_t>(77));
        // Writing on the stream this side reset.
        auto after = co_await s->write(buf);
        EXPECT_FALSE(after);
        if (!after) {
            EXPECT_EQ(after.error().kind, IoErrorKind::ConnectionReset);
        }
    }());
}

// A reply read in the turn its deadline passes is the caller's, not a
// time-out; a read the deadline stopped is a time-out.
TEST(SessionHandles, AReplyEndingAtTheDeadlineIsKept) {
    Net net;
    net.start();
    ASSERT_TRUE(net.established());
    net.run([&]() -> asio::awaitable<void> {
        auto asking = net.a().open_stream(svc, frame::Priority::Interactive);
        EXPECT_TRUE(co_await asking->send_message(Value(7)));
        auto answering = co_await net.b().accept_stream();
        EXPECT_TRUE(answering);
        if (!answering) co_return;
        EXPECT_TRUE(co_await answering->send_message(Value(8)));

        // The reply is already sent, while `until` lies about 60 ms beyond the 20 ms deadline
        // given to timeout.
        const auto until = std::chrono::steady_clock::now() + 80ms;
        auto late = co_await timeout(20ms, velkaron_platform::deaf::after(until, asking->recv_message_max(16)));
        EXPECT_TRUE(late);
        if (late) {
            // Three layers: the time-out, a read error, and the end of the stream. `***late` is
            // the message itself.
            EXPECT_TRUE(*late && **late);
            if (*late && **late) EXPECT_EQ((***late).to_string(), "8");
        }
        // Nothing more comes: the deadline ends the wait.
        auto nothing = co_await timeout(20ms, asking->recv_message_max(16));
        // The answering stream is neither finished nor reset, so this read cannot end by itself;
        // the outer result is empty because time ran out.
        EXPECT_FALSE(nothing);
    }());
}

TEST(SessionHandles, WriteAfterFinishAndReadsOfAClosedSession) {
    Net net;
    net.start();
    ASSERT_TRUE(net.established());
    net.run([&]() -> asio::awaitable<void> {
        auto s = net.a().open_stream(svc, frame::Priority::Interactive);
        // Finishes the stream without a byte written. A later write gives BrokenPipe, unlike
        // ConnectionReset after a reset, and a flush with nothing outstanding succeeds.
        auto sh = co_await s->shutdown();
        EXPECT_TRUE(sh);
        std::uint8_t x[1] = {1};
        auto w = co_await s->write(x);
        EXPECT_FALSE(w);
        if (!w) {
            EXPECT_EQ(w.error().kind, IoErrorKind::BrokenPipe);
        }
        auto f = co_await s->flush();
        EXPECT_TRUE(f);

        // A reader parked on a stream when the session closes is woken.
        auto t = net.a().open_stream(svc, frame::Priority::Interactive);
        const Value one(1);
        auto m = co_await t->send_message(one);
        EXPECT_TRUE(m);
        // The finished empty stream comes first and ends cleanly.
        auto empty = co_await net.b().accept_stream();
        EXPECT_EQ(empty->id(), 1u);
        auto none = co_await empty->recv_message_max(16);
        // No error and no message: that is how a clean end reads.
        EXPECT_TRUE(none && !*none);
        auto p = co_await net.b().accept_stream();
        EXPECT_EQ(p->id(), 3u);
        // Takes the only message on the stream, so the reader below finds nothing and has to park.
        auto first = co_await p->recv_message_max(16);
        EXPECT_TRUE(first && *first);
        // Holds p by reference, which is sound because this coroutine joins the reader before p
        // goes out of scope.
        auto reader = net.rt.handle().spawn(
            [&p]() -> asio::awaitable<std::expected<std::size_t, message::IoError>> {
                std::vector<std::uint8_t> buf(16);
                co_return co_await p->read(buf);
            });
        co_await velkaron_platform::timer::sleep(30ms);
        net.b().close("over");
        auto r = co_await reader.join();
        EXPECT_TRUE(r);
        if (r) {
            // The outer result is the task's, the inner one the read's. A closed session gives an
            // error here, not the zero length that marks a finished stream.
            EXPECT_FALSE(*r);
            if (!*r) {
                EXPECT_EQ(r->error().kind, IoErrorKind::ConnectionAborted);
            }
        }
        // Whether the other side's close has reached this session yet is a matter of timing, so
        // the outcome is left unchecked; the call only has to return.
        auto w2 = co_await t->write(x);
        (void)w2;
    }());
}

TEST(SessionHandles, WaitAdmitted) {
    Net net;
    net.start();
    ASSERT_TRUE(net.established());
    // The awaitable refers to its session: the task's callable holds it, a
    // temporary would be gone before the coroutine first runs.
    auto waiter = net.rt.handle().spawn(
        [s = net.a()]() -> asio::awaitable<std::expected<void, LinkError>> {
            return s.wait_admitted();
        });
    std::this_thread::sleep_for(30ms);
    // Being established is not enough: the wait goes on until the session is marked admitted.
    EXPECT_FALSE(waiter.is_finished());
    // The temporary guard is released at the end of this statement, so the flag is set and the
    // lock free before the waiter is notified.
    net.side[0].inner->lock()->set_admitted();
    net.side[0].inner->notify_changed();
    auto r = net.run(waiter.join());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);

    auto closed = net.rt.handle().spawn(
        [s = net.b()]() -> asio::awaitable<std::expected<void, LinkError>> {
            return s.wait_admitted();
        });
    std::this_thread::sleep_for(30ms);
    // An abandon sends the peer nothing, yet it must still release local waiters, with an error
    // that carries the reason.
    net.b().abandon();
    auto c = net.run(closed.join());
    ASSERT_TRUE(c);
    ASSERT_FALSE(*c);
    EXPECT_EQ(c->error().kind, LinkError::Kind::Closed);
    EXPECT_EQ(c->error().reason->text(), "closed locally: abandoned");
}

TEST(SessionHandles, RecheckIdentity) {
    Net net;
    net.start();
    ASSERT_TRUE(net.established());
    auto id = net.a().peer_identity();
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->verified);
    EXPECT_TRUE(net.a().recheck_identity());
    EXPECT_FALSE(net.a().is_closed());
    // The directory no longer vouches for the device.
    {
        // The directory is shared with a session whose drive task runs on other threads, so it is
        // changed under that session's lock. The block lets go of the lock before the recheck.
        auto g = net.side[0].inner->lock();
        net.dir_a->devices.clear();
    }
    // A failed recheck does more than return false: the session is closed by the time the call
    // returns, so no wait is needed.
    EXPECT_FALSE(net.a().recheck_identity());
    ASSERT_TRUE(net.a().is_closed());
    EXPECT_EQ(net.a().close_reason()->kind, conn::CloseReason::Kind::DeviceProofRejected);
}

TEST(SessionHandles, QueriesAndDebugForms) {
    Net net({PathKind::Stream, {}});
    net.start();
    ASSERT_TRUE(net.established());
    auto a = net.a();
    std::string peer;
    // Builds the expected peer name from the first eight key bytes, high half first: a byte 0x3c
    // gives "3" and then "c", sixteen digits in all.
    for (int i = 0; i < 8; ++i) {
        static const char* d = "0123456789abcdef";
        peer += d[net.db.keys.public_key().x25519()[i] >> 4];
        peer += d[net.db.keys.public_key().x25519()[i] & 15];
    }
    // The index 11 is the one Net gives side 0 when it creates the session.
    EXPECT_EQ(a.debug(), "Session { index: 11, peer: " + peer + ", role: Initiator }");
    EXPECT_NE(net.b().debug().find("role: Responder"), std::string::npos);
    EXPECT_EQ(a.carrier(), carrier::CarrierKind::Tcp);
    EXPECT_FALSE(a.is_relayed());
    EXPECT_EQ(a.remote_addr(), carrier::SocketAddr::v4(127, 0, 0, 9, 4000));
    EXPECT_TRUE(a.path().same(net.side[0].path));
    auto st = a.stats();
    EXPECT_FALSE(st.cwnd);  // no congestion window on a byte stream
    EXPECT_GT(st.packets_sent, 0u);
    EXPECT_GT(st.packets_received, 0u);
    EXPECT_EQ(st.session_window, 1u << 20);
    // Both ends took part in one handshake and must hold the same hash of it.
    EXPECT_EQ(a.handshake_hash(), net.b().handshake_hash());
    EXPECT_TRUE(a.peer_link_key());
    // Net enters each device in the other's directory before the handshake.
    EXPECT_EQ(net.b().admission().kind, conn::Admission::Kind::Known);
    EXPECT_FALSE(a.close_reason());
    EXPECT_FALSE(a.pinged_twice_within(1s));
    EXPECT_LE(a.last_heard(), std::chrono::steady_clock::now());
    EXPECT_FALSE(a.debug_flow().empty());

    Net udp;
    udp.start();
    ASSERT_TRUE(udp.established());
    // The counterpart to the byte stream above: over UDP the session reports a congestion window.
    EXPECT_TRUE(udp.a().stats().cwnd);
    EXPECT_EQ(udp.a().carrier(), carrier::CarrierKind::Udp);
}

}  // namespace
