// The drive task against a pair of real connections on an in-memory wire.
#include "link/session.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "link/tests/session_pair.hpp"

namespace {

using namespace velkaron_link;
using namespace velkaron_link::testing;
using namespace std::chrono_literals;
using session::Stream;
using velkaron_encoding::value::Value;

const frame::Service session_svc = frame::Service::core_service(5);

std::vector<std::uint8_t> payload(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

asio::awaitable<std::vector<std::uint8_t>> read_to_end(Stream& s) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto r = co_await s.read(buf);
        if (!r) throw std::runtime_error(r.error().display());
        if (*r == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
}

TEST(SessionDrive, MovesBytesAndMessagesBothWays) {
    for (PathKind kind : {PathKind::Udp, PathKind::Stream}) {
        Net net({kind, {}});
        net.start();
        ASSERT_TRUE(net.established());
        auto data = payload(3 << 20, 1);
        auto writer = net.rt.handle().spawn([&]() -> asio::awaitable<void> {
            auto s = net.a().open_stream(session_svc, frame::Priority::Background);
            if (!s) throw std::runtime_error(s.error().display());
            EXPECT_EQ(s->id(), 1u);
            auto w = co_await s->write_all(data);
            EXPECT_TRUE(w);
            s->finish();
            auto f = co_await s->flush();
            EXPECT_TRUE(f);
        });
        auto got = net.run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            auto peer = co_await net.b().accept_stream();
            if (!peer) throw std::runtime_error("no stream");
            EXPECT_EQ(peer->service(), session_svc);
            EXPECT_EQ(peer->priority(), frame::Priority::Background);
            EXPECT_EQ(peer->debug(), "Stream { id: 1, service: " + session_svc.debug() +
                                         ", priority: Background }");
            co_return co_await read_to_end(*peer);
        }());
        ASSERT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        EXPECT_TRUE(net.run(writer.join()));

        // Messages from the responder, then a clean end.
        auto values = net.run([&]() -> asio::awaitable<std::vector<Value>> {
            auto s = net.b().open_stream(session_svc, frame::Priority::Interactive);
            if (!s) throw std::runtime_error(s.error().display());
            EXPECT_EQ(s->id(), 2u);
            for (int i = 0; i < 50; ++i) {
                const Value v = Value::list({Value(i), Value(std::string("text"))});
                auto r = co_await s->send_message(v);
                EXPECT_TRUE(r);
            }
            s->finish();
            auto peer = co_await net.a().accept_stream();
            std::vector<Value> out;
            for (;;) {
                auto m = co_await peer->recv_message_max(1024);
                if (!m) throw std::runtime_error(m.error().display());
                if (!*m) break;
                out.push_back(std::move(**m));
            }
            co_return out;
        }());
        ASSERT_EQ(values.size(), 50u);
        EXPECT_EQ(values[49], Value::list({Value(49), Value("text")}));
    }
}

// A connection with 70 packets ready hands them out in passes of 32, 32 and
// 6, each one batch, without waiting between passes.
TEST(SessionDrive, CollectsAtMost32PerPass) {
    Net net({PathKind::Stream, {}});
    net.start();
    ASSERT_TRUE(net.established());
    std::this_thread::sleep_for(100ms);
    // Nothing comes back from the responder from now on, so the initiator's
    // sending is driven by its own data alone.
    net.side[1].drop = true;
    const std::size_t before = net.side[0].batch_log().size();
    auto s = net.a().open_stream(session_svc, frame::Priority::Background);
    ASSERT_TRUE(s);
    {
        // Written under one hold of the lock, so the drive task finds all of
        // it ready at once.
        auto g = net.side[0].inner->lock();
        std::vector<std::uint8_t> chunk(75 * 1100);
        auto p = g->stream_write(s->id(), nullptr, chunk);
        ASSERT_EQ(p.state, conn::IoPoll::State::Ready);
    }
    ASSERT_TRUE(net.eventually([&] {
        auto log = net.side[0].batch_log();
        std::size_t n = 0;
        for (std::size_t i = before; i < log.size(); ++i) n += log[i];
        return n >= 70;
    }));
    auto log = net.side[0].batch_log();
    std::vector<std::size_t> after(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
    // An acknowledgement may go out alone just before the data.
    std::size_t i = 0;
    while (i < after.size() && after[i] != 32) ++i;
    ASSERT_LE(i + 3, after.size());
    EXPECT_EQ(after[i + 1], 32u);
    EXPECT_GT(after[i + 2], 0u);
    EXPECT_LT(after[i + 2], 32u);
    const std::size_t total = 64 + after[i + 2];
    EXPECT_GE(total, 70u);
    EXPECT_LE(total, 80u);
}

TEST(SessionDrive, GroupsConsecutiveTransmitsByPath) {
    auto a = carrier::Path::udp(carrier::SocketAddr::v4(127, 0, 0, 1, 1));
    auto b = carrier::Path::udp(carrier::SocketAddr::v4(127, 0, 0, 1, 2));
    std::vector<conn::Transmit> t{{a, {1}}, {a, {2}}, {b, {3}}, {a, {4}}};
    auto groups = session::detail::group_by_path(t);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0], (std::pair<std::size_t, std::size_t>{0, 2}));
    EXPECT_EQ(groups[1], (std::pair<std::size_t, std::size_t>{2, 3}));
    EXPECT_EQ(groups[2], (std::pair<std::size_t, std::size_t>{3, 4}));
    EXPECT_TRUE(session::detail::group_by_path({}).empty());
}

// A local close still sends its close frame; the task ends only after it,
// and closes the stream carrier the session ran on.
TEST(SessionDrive, LocalCloseSendsCloseFrameThenEnds) {
    Net net({PathKind::Stream, {}});
    net.start();
    ASSERT_TRUE(net.established());
    net.a().close("bye");
    ASSERT_TRUE(net.eventually([&] { return net.tasks[0].is_finished(); }));
    ASSERT_TRUE(net.eventually([&] { return net.b().is_closed(); }));
    EXPECT_EQ(net.b().close_reason()->text(), "closed by peer: bye");
    EXPECT_EQ(net.a().close_reason()->text(), "closed locally: bye");
    EXPECT_TRUE(net.side[0].carrier->closed.load());
    ASSERT_TRUE(net.eventually([&] { return net.tasks[1].is_finished(); }));
    EXPECT_TRUE(net.side[1].carrier->closed.load());
}

TEST(SessionDrive, AbandonSendsNothing) {
    Net net;
    net.start();
    ASSERT_TRUE(net.established());
    net.side[0].drop = true;  // count only, deliver nothing
    // The handshake's last acknowledgements may still be on their way out:
    // count from when nothing has been sent for a while.
    auto sent = net.side[0].packets.load();
    auto quiet_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(net.eventually([&] {
        const auto now = net.side[0].packets.load();
        if (now != sent) {
            sent = now;
            quiet_since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - quiet_since >= 300ms;
    }));
    sent = net.side[0].packets.load();
    net.a().abandon();
    ASSERT_TRUE(net.eventually([&] { return net.tasks[0].is_finished(); }));
    EXPECT_EQ(net.side[0].packets.load(), sent);
    EXPECT_EQ(net.a().close_reason()->text(), "closed locally: abandoned");
    EXPECT_FALSE(net.b().is_closed());
}

// A responder that never heard an authenticated packet may not send: its
// close ends the task without a single packet.
TEST(SessionDrive, ResponderClosedBeforeItMaySendSendsNothing) {
    Net net;
    net.start(1);
    std::this_thread::sleep_for(30ms);
    net.b().close("early");
    ASSERT_TRUE(net.eventually([&] { return net.tasks[1].is_finished(); }));
    EXPECT_EQ(net.side[1].packets.load(), 0u);
    EXPECT_TRUE(net.side[1].batch_log().empty());
}

// The stream carrier under a session dies: the next failed send closes the
// session with "carrier failed" at once, not at the idle timeout.
TEST(SessionDrive, DeadStreamCarrierClosesAtOnce) {
    Net net({PathKind::Stream, {}});
    net.start();
    ASSERT_TRUE(net.established());
    net.side[0].fail = true;
    net.side[0].carrier->closed = true;
    net.a().check();  // something to send
    ASSERT_TRUE(net.eventually([&] { return net.a().is_closed(); }, 2000ms));
    EXPECT_EQ(net.a().close_reason()->kind, conn::CloseReason::Kind::CarrierFailed);
    ASSERT_TRUE(net.eventually([&] { return net.tasks[0].is_finished(); }));
}

TEST(SessionDrive, UdpSendFailureLeavesSessionOpen) {
    Net net;
    net.start();
    ASSERT_TRUE(net.established());
    net.side[0].fail = true;
    const auto batches = net.side[0].batch_log().size();
    net.a().check();
    ASSERT_TRUE(net.eventually([&] { return net.side[0].batch_log().size() > batches; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(net.a().is_closed());
    net.side[0].fail = false;
    // Still usable once the network is back.
    net.run([&]() -> asio::awaitable<void> {
        auto s = net.a().open_stream(session_svc, frame::Priority::Interactive);
        EXPECT_TRUE(s);
        const Value v(std::string("after"));
        auto w = co_await s->send_message(v);
        EXPECT_TRUE(w);
        auto p = co_await net.b().accept_stream();
        auto m = co_await p->recv_message_max(64);
        EXPECT_TRUE(m && *m && **m == v);
    }());
}

// A relayed session leaves the carrier under the relay open when it ends.
TEST(SessionDrive, RelayedPathCarrierIsLeftOpen) {
    Net net({PathKind::RelayedStream, {}});
    net.start();
    ASSERT_TRUE(net.established());
    EXPECT_TRUE(net.a().is_relayed());
    EXPECT_EQ(net.a().carrier(), carrier::CarrierKind::Tcp);
    net.a().close("done");
    ASSERT_TRUE(net.eventually([&] { return net.tasks[0].is_finished(); }));
    EXPECT_FALSE(net.side[0].carrier->closed.load());
}

// Sessions without an endpoint drop their events and still end cleanly; the
// drive task's reference is released at the end.
TEST(SessionDrive, EndsWithoutEndpointAndReleasesItsReference) {
    Net net;
    net.start();
    ASSERT_TRUE(net.established());
    std::weak_ptr<session::SessionInner> weak = net.side[0].inner;
    net.a().close("x");
    ASSERT_TRUE(net.eventually([&] { return net.tasks[0].is_finished(); }));
    net.release(0);
    // A send of the other side may hold it a moment longer.
    EXPECT_TRUE(net.eventually([&] { return weak.expired(); }));
}

// Timers run from the wait's deadline: an idle session sends its keepalive.
TEST(SessionDrive, KeepaliveFiresFromTheDeadline) {
    Net net;
    net.start();
    ASSERT_TRUE(net.established());
    std::this_thread::sleep_for(100ms);
    net.a().set_keepalive(50ms);
    EXPECT_EQ(net.a().keepalive(), std::optional<Duration>(50ms));
    const auto sent = net.side[0].packets.load();
    ASSERT_TRUE(net.eventually([&] { return net.side[0].packets.load() >= sent + 3; }, 3000ms));
}

}  // namespace
