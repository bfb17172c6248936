// Two endpoints on loopback: binding, connects over UDP and TCP, byte-exact
// transfers, connect failures and shutdown.
#include <sys/socket.h>

#include "link/tests/endpoint_fixture.hpp"

namespace velkaron_link::testing {
namespace {

using carrier::CarrierKind;
using conn::CloseReason;
using endpoint::EndpointEvent;

// node() asks for port 0, so a nonzero port shows that the endpoint reports the one the system
// picked.
TEST(EndpointBind, ReportsPortsAndDebugForm) {
    World w;
    auto& a = w.node();
    ASSERT_TRUE(a.ep->udp_addr());
    ASSERT_TRUE(a.ep->tcp_addr());
    EXPECT_NE(a.udp().port, 0);
    EXPECT_NE(a.tcp().port, 0);
    EXPECT_EQ(a.ep->debug(), "Endpoint { udp: Some(" + a.udp().debug() + "), tcp: Some(" +
                                 a.tcp().debug() + ") }");
    auto& none = w.node({}, false, false);
    EXPECT_FALSE(none.ep->udp_addr());
    EXPECT_EQ(none.ep->debug(), "Endpoint { udp: None, tcp: None }");
}

TEST(EndpointBind, TcpFailureReleasesUdp) {
    World w;
    auto& a = w.node();
    // The TCP port is taken by a; the UDP port asked for must be free again.
    auto keys = std::make_shared<velkaron_crypto::hybrid::HybridKeyPair>(
        velkaron_crypto::hybrid::HybridKeyPair::generate());
    EndpointConfig cfg(keys, w.dir);
    std::uint16_t udp_port = 0;
    {
        // Binds to port 0 to learn a number that was free a moment ago; the inner scope destroys
        // the probe before that number is asked for again.
        auto probe = w.run(Endpoint::bind(cfg, loopback(), std::nullopt));
        ASSERT_TRUE(probe);
        udp_port = probe->udp_addr()->port;
        probe->close();
    }
    // The probe's receive task lets the socket go when it is aborted.
    const auto udp_free = [&] {
        // Without SO_REUSEADDR this bind succeeds only when no other socket holds the port. The
        // descriptor is closed on either outcome, so the check itself doesn't keep the port.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(udp_port);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        ::close(fd);
        return bound;
    };
    // Must hold before the next bind: with the UDP port still taken, that bind would also give
    // address_in_use, and the test would say nothing about the TCP port.
    ASSERT_TRUE(eventually(udp_free)) << "the probe kept the UDP port";
    auto r = w.run(Endpoint::bind(cfg, loopback(udp_port), loopback(a.tcp().port)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::address_in_use);
    EXPECT_TRUE(eventually(udp_free)) << "the UDP port stayed bound";
    auto again = w.run(Endpoint::bind(cfg, loopback(udp_port), std::nullopt));
    EXPECT_TRUE(again);
}

class Transfer : public ::testing::TestWithParam<CarrierKind> {};

TEST_P(Transfer, ByteExactAndAnnounced) {
    World w;
    auto& a = w.node();
    auto& b = w.node();
    // Taken before the connect, so that a receiver exists when the session is established.
    auto events = b.ep->events();
    auto [sa, sb] = w.pair(a, b, GetParam());
    EXPECT_EQ(sa.carrier(), GetParam());
    // b shares the directory where node() entered a's key, identity and device, so the key is
    // expected to be Known and the identity proof verified.
    EXPECT_EQ(sb.admission().kind, conn::Admission::Kind::Known);
    ASSERT_TRUE(sb.peer_identity());
    EXPECT_TRUE(sb.peer_identity()->verified);
    EXPECT_EQ(sb.peer_identity()->identity, a.identity);

    auto ev = w.run(events.recv());
    ASSERT_TRUE(ev);
    auto* est = std::get_if<EndpointEvent::Established>(&ev->v);
    ASSERT_NE(est, nullptr);
    EXPECT_EQ(est->peer, a.static_key());
    EXPECT_FALSE(est->outgoing);

    // 8 << 20 is 8388608 bytes, which send_pattern writes as 32 full buffers. transfer() reports
    // failure as -1 or -2, hence the signed comparisons.
    constexpr std::uint64_t n = 8 << 20;
    EXPECT_EQ(transfer(w, sa, sb, n), static_cast<std::int64_t>(n));
    EXPECT_EQ(transfer(w, sb, sa, n / 4), static_cast<std::int64_t>(n / 4));
    EXPECT_EQ(a.ep->sessions().size(), 1u);
    EXPECT_EQ(b.ep->sessions().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Carriers, Transfer, ::testing::Values(CarrierKind::Udp, CarrierKind::Tcp),
                         [](const auto& i) { return std::string(carrier::debug_name(i.param)); });

TEST(EndpointTransfer, RekeysEverySecondWithoutStalling) {
    World w;
    auto fast = [](EndpointConfig& c) { c.rekey_after = 1s; };
    auto& a = w.node(fast);
    auto& b = w.node(fast);
    auto [sa, sb] = w.pair(a, b, CarrierKind::Udp);
    // Send in slices for a few seconds so that several rekeys fall inside.
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t total = 0;
    // The clock is read only between slices, so the loop may run past 3.5 s by part of a slice.
    // The span has room for three one-second periods, while two rekeys are enough below, which
    // leaves slack for a slow machine.
    while (std::chrono::steady_clock::now() - start < 3500ms) {
        constexpr std::uint64_t slice = 1 << 20;
        ASSERT_EQ(transfer(w, sa, sb, slice), static_cast<std::int64_t>(slice));
        total += slice;
    }
    // Added up over both ends, so it doesn't matter which end counts a rekey.
    EXPECT_GE(sa.stats().rekeys + sb.stats().rekeys, 2u);
    EXPECT_FALSE(sa.is_closed());
    EXPECT_GT(total, 0u);
}

TEST(EndpointConnect, UnansweredUdpTimesOutAndLeavesNothingPending) {
    World w;
    // With 100 ms between resends and a limit of 550 ms, about five resends fall inside the wait,
    // so the timeout has to end a connect that is still resending.
    auto& a = w.node([](EndpointConfig& c) { c.resend_interval = 100ms; });
    auto& silent = w.node();
    silent.ep->close();  // drops everything it receives
    auto t = silent.target(CarrierKind::Udp);
    t.limit = 550ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = w.run(a.ep->connect(std::move(t)));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LinkError::Kind::Timeout);
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 3s);
    // The runtime's threads may touch this state, so it is read under its lock. The guard is
    // declared after w and is thus released before ~World closes the endpoint.
    std::lock_guard g(a.ep->inner()->state_mutex);
    EXPECT_TRUE(a.ep->inner()->state.pending.empty());
}

TEST(EndpointConnect, FailuresHaveTheirKinds) {
    World w;
    auto& a = w.node({}, false, false);
    auto& b = w.node();
    auto r = w.run(a.ep->connect(b.target(CarrierKind::Udp)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LinkError::Kind::NoCarrier);
    // target() gives b's UDP address for the Ble kind, so it is the kind and not a missing address
    // that must make this fail.
    r = w.run(a.ep->connect(b.target(CarrierKind::Ble)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LinkError::Kind::NoCarrier);

    // A TCP port nobody listens on: refused, without any initiation.
    auto& c = w.node();
    // An initiation takes a new counter, so an unchanged value after the refused connect shows
    // that none was made.
    const auto before = c.ep->last_counter();
    auto refused = b.target(CarrierKind::Tcp);
    refused.addr = loopback(1);
    r = w.run(c.ep->connect(std::move(refused)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LinkError::Kind::Io);
    EXPECT_EQ(c.ep->last_counter(), before);

    c.ep->close();
    r = w.run(c.ep->connect(b.target(CarrierKind::Udp)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LinkError::Kind::Closed);
    EXPECT_EQ(r.error().reason->kind, CloseReason::Kind::EndpointClosed);
}

TEST(EndpointConnect, TcpSendsOneInitiationAndClosesOnTimeout) {
    World w;
    auto& a = w.node();
    // In 400 ms an interval of 50 ms would leave room for about seven resends; the byte count at
    // the end shows whether any went out over TCP.
    auto& c = w.node([](EndpointConfig& cfg) { cfg.resend_interval = 50ms; });
    // A listener that accepts and never answers.
    auto listener = velkaron_platform::tcp::Listener::bind(w.handle().executor(),
                                                           carrier::tcp_endpoint(loopback()));
    ASSERT_TRUE(listener);
    auto accepted = w.handle().spawn([&]() -> asio::awaitable<std::size_t> {
        auto s = co_await listener->accept();
        if (!s) co_return 0;
        std::vector<std::uint8_t> buf(4096);
        std::size_t total = 0;
        for (;;) {
            auto r = co_await s->read_some(buf);
            // A failed read is how the end of the connection shows up here, and once accepted it
            // is the only way out. If c kept the connection open after its timeout, the join below
            // would wait forever.
            if (!r) co_return total;
            total += *r;
        }
    });
    auto t = a.target(CarrierKind::Tcp);
    t.addr = carrier::socket_addr(listener->local_endpoint());
    t.limit = 400ms;
    auto r = w.run(c.ep->connect(std::move(t)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LinkError::Kind::Timeout);
    auto got = w.run(accepted.join());
    ASSERT_TRUE(got);
    // One framed initiation, then the connection was closed.
    EXPECT_EQ(*got, 2 + packet::initiation_size);
}

TEST(EndpointConnect, CancelledConnectRemovesItsPendingEntries) {
    World w;
    auto& a = w.node([](EndpointConfig& c) { c.resend_interval = 50ms; });
    auto& silent = w.node();
    silent.ep->close();
    {
        // Already raised: one initiation, then Timeout.
        auto [tx, rx] = velkaron_platform::watch::channel(true);
        auto r = w.run(a.ep->connect(silent.target(CarrierKind::Udp).unless(rx)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, LinkError::Kind::Timeout);
    }
    {
        // Dropped by its caller while waiting.
        auto task =
            w.handle().spawn([&]() { return a.ep->connect(silent.target(CarrierKind::Udp)); });
        // Without this wait the abort could come before the connect has entered anything, and the
        // final check would prove nothing. The lock is released between polls so that the endpoint
        // can get on.
        EXPECT_TRUE(eventually([&] {
            std::lock_guard g(a.ep->inner()->state_mutex);
            return !a.ep->inner()->state.pending.empty();
        }));
        task.abort();
        (void)w.run(task.join());
    }
    // Checked only after the join: the task may still be unwinding when abort() returns, with its
    // entries not yet removed.
    std::lock_guard g(a.ep->inner()->state_mutex);
    EXPECT_TRUE(a.ep->inner()->state.pending.empty());
}

TEST(EndpointConnect, ResponseArrivingAsTheResendFiresIsKept) {
    World w;
    // A resend timer that fires about as often as responses come in: a
    // response the receive took just as the timer won must still make the
    // session, not a timeout. Every initiation makes b an unconfirmed
    // session, so its cap on them is lifted.
    auto& a = w.node([](EndpointConfig& c) { c.resend_interval = 1ms; });
    auto& b = w.node([](EndpointConfig& c) {
        c.limits.unconfirmed_per_key = 4096;
        c.limits.unconfirmed_total = 4096;
    });
    // Whether timer and response collide is chance, so the connect is repeated twenty times.
    for (int i = 0; i < 20; ++i) {
        auto t = b.target(CarrierKind::Udp);
        t.limit = 30s;
        auto r = w.run(a.ep->connect(std::move(t)));
        ASSERT_TRUE(r) << "connect " << i << ": " << r.error().display();
        auto s = w.run(World::accept_within(*b.ep, 30s));
        ASSERT_TRUE(s) << "connect " << i << " was not accepted";
        r->close("done");
        s->close("done");
    }
}

TEST(EndpointShutdown, GracefulCloseEndsSessionsQuickly) {
    World w;
    auto& a = w.node();
    auto& b = w.node();
    auto [sa, sb] = w.pair(a, b, CarrierKind::Udp);
    // Taken after pair() has returned, because the first event read below has to be the close and
    // not Established.
    auto events = b.ep->events();
    const auto start = std::chrono::steady_clock::now();
    w.run(a.ep->close_gracefully(500ms));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2s);  // about 650 ms at most on a quiet machine
    EXPECT_TRUE(sa.is_closed());
    EXPECT_EQ(sa.close_reason()->kind, CloseReason::Kind::EndpointClosed);
    // The peer hears the close frame.
    auto ev = w.run([&]() -> asio::awaitable<std::optional<EndpointEvent>> {
        // There are two ways to come back empty: the outer one means three seconds passed, the
        // inner one that no event was delivered. Both become nullopt.
        auto r = co_await velkaron_platform::timer::timeout(3s, events.recv());
        if (!r || !*r) co_return std::nullopt;
        co_return std::move(**r);
    }());
    ASSERT_TRUE(ev);
    auto* closed = std::get_if<EndpointEvent::Closed>(&ev->v);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed->reason.kind, CloseReason::Kind::ClosedByPeer);
    // A second close does nothing.
    w.run(a.ep->close_gracefully(500ms));
    a.ep->close();
}

TEST(EndpointProbes, OnlyUdpDatagramsUpToTheLimit) {
    World w;
    auto& a = w.node();
    auto& b = w.node();
    auto probes = b.ep->probes();
    // Sizes around the carrier's limit: 1232 is delivered, 1233 never is.
    for (std::size_t size : {1233u, 1232u}) {
        std::vector<std::uint8_t> p(size, 0);
        p[0] = 6;
        a.ep->send_probe(p, b.udp());
    }
    auto got = w.run([&]() -> asio::awaitable<std::vector<std::size_t>> {
        std::vector<std::size_t> sizes;
        for (;;) {
            // Each probe restarts the 500 ms wait, so collecting ends only after a quiet spell,
            // and a late second packet would still be counted.
            auto r = co_await velkaron_platform::timer::timeout(500ms, probes.recv());
            if (!r || !*r) co_return sizes;
            sizes.push_back((*r)->packet.size());
        }
    }());
    EXPECT_EQ(got, std::vector<std::size_t>{1232});

    // A second receiver takes over; the first one ends.
    auto second = b.ep->probes();
    // Has no timeout: it returns only because taking the second receiver ended this one.
    auto first_end = w.run(probes.recv());
    EXPECT_FALSE(first_end);
    std::vector<std::uint8_t> p(40, 7);
    a.ep->send_probe(p, b.udp());
    auto r = w.run(velkaron_platform::timer::timeout(2s, second.recv()));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->from, a.udp());
}

}  // namespace
}  // namespace velkaron_link::testing
