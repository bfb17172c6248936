// Carriers on loopback: UDP size limits and the test gateway, byte-stream
// framing, bursts, closing, back-pressure and the first-handshake limits.
#include "link/carrier.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "link/carrier_gate.hpp"
#include "platform/notify.hpp"
#include "platform/timer.hpp"

namespace {

using namespace velkaron_link;
using namespace velkaron_link::carrier;
using namespace std::chrono_literals;
namespace rt = velkaron_platform::runtime;
namespace udp_io = velkaron_platform::udp;
namespace tcp_io = velkaron_platform::tcp;
namespace notify = velkaron_platform::notify;
namespace timer = velkaron_platform::timer;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// Records what a carrier delivers, with the number of packets delivered
// before each flush.
class Recorder final : public Ingress {
  public:
    void ingress(ByteView packet, const Path& path) override {
        std::lock_guard lock(mutex_);
        packets_.emplace_back(Bytes(packet.begin(), packet.end()), path);
    }
    void flush() override {
        std::lock_guard lock(mutex_);
        flushes_.push_back(packets_.size());
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return packets_.size();
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (count() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    std::pair<Bytes, Path> at(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return packets_.at(i);
    }
    std::vector<std::size_t> flushes() const {
        std::lock_guard lock(mutex_);
        return flushes_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<Bytes, Path>> packets_;
    std::vector<std::size_t> flushes_;
};

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

const udp_io::Endpoint loopback_any(asio::ip::make_address("127.0.0.1"), 0);

std::shared_ptr<udp_io::Socket> bind_udp(rt::Handle& h) {
    auto s = udp_io::Socket::bind(h.executor(), loopback_any);
    if (!s) throw std::system_error(s.error());
    return *s;
}

// Receives one datagram on a plain socket, or none within the limit.
std::optional<std::pair<Bytes, SocketAddr>> receive_one(rt::Handle& h, udp_io::Socket& s,
                                                        std::chrono::milliseconds limit = 2s) {
    return h.block_on([&]() -> asio::awaitable<std::optional<std::pair<Bytes, SocketAddr>>> {
        udp_io::RecvBatch batch(1, 2048);
        auto r = co_await timer::timeout(limit, s.receive_batch(batch));
        if (!r || !*r) co_return std::nullopt;
        auto d = batch.data(0);
        co_return std::make_pair(Bytes(d.begin(), d.end()), socket_addr(batch.source(0)));
    }());
}

// A connected pair: the carrier's side and the peer's side.
std::pair<tcp_io::Stream, tcp_io::Stream> tcp_pair(rt::Handle& h) {
    auto l = tcp_io::Listener::bind(h.executor(),
                                    tcp_io::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!l) throw std::system_error(l.error());
    auto accept = h.spawn([l = *l]() mutable { return l.accept(); });
    auto c = h.block_on(tcp_io::Stream::connect(l->local_endpoint()));
    if (!c) throw std::system_error(c.error());
    auto a = h.block_on(accept.join());
    if (!a || !*a) throw std::runtime_error("accept failed");
    return {std::move(**a), std::move(*c)};
}

Bytes read_exact(rt::Handle& h, tcp_io::Stream& s, std::size_t n) {
    Bytes b(n);
    auto e = h.block_on(s.read_exact(b));
    if (e) throw std::system_error(e);
    return b;
}

bool reads_end(rt::Handle& h, tcp_io::Stream& s, std::chrono::milliseconds limit = 5s) {
    return h.block_on([&]() -> asio::awaitable<bool> {
        std::uint8_t byte;
        auto r = co_await timer::timeout(limit, s.read_some(std::span(&byte, 1)));
        co_return r && !*r && r->error() == asio::error::eof;
    }());
}

TEST(CarrierWire, GatewayHeaderAndStreamFraming) {
    const auto h4 = gateway_header(SocketAddr::v4(192, 0, 2, 7, 0x1234));
    EXPECT_EQ(Bytes(h4.begin(), h4.end()), (Bytes{192, 0, 2, 7, 0x34, 0x12}));
    SocketAddr v6;
    v6.v6 = true;
    v6.ip[15] = 1;
    v6.port = 9;
    const auto h6 = gateway_header(v6);
    EXPECT_EQ(Bytes(h6.begin(), h6.end()), Bytes(6, 0));

    const std::vector<Bytes> packets{Bytes{1, 2, 3}, Bytes(300, 9)};
    const Bytes framed = frame_tcp(std::span<const Bytes>(packets));
    ASSERT_EQ(framed.size(), 2u + 3 + 2 + 300);
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 5), (Bytes{3, 0, 1, 2, 3}));
    EXPECT_EQ(framed[5], 300 & 0xff);
    EXPECT_EQ(framed[6], 300 >> 8);
}

TEST(CarrierWire, AddressConversionsKeepEveryField) {
    SocketAddr a;
    a.v6 = true;
    a.ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    a.port = 7171;
    a.flow = 0x12345;
    a.scope = 3;
    EXPECT_EQ(socket_addr(udp_endpoint(a)), a);
    EXPECT_EQ(socket_addr(tcp_endpoint(a)), a);
    const auto b = SocketAddr::v4(127, 0, 0, 1, 40000);
    EXPECT_EQ(socket_addr(udp_endpoint(b)), b);
    EXPECT_EQ(udp_endpoint(b).address().to_string(), "127.0.0.1");
}

TEST(CarrierPath, SamenessCloseAndDebugForms) {
    rt::Runtime runtime(2);
    auto h = runtime.handle();
    auto u1 = std::make_shared<Udp>(bind_udp(h), std::nullopt);
    auto u2 = std::make_shared<Udp>(bind_udp(h), std::nullopt);
    const auto peer = SocketAddr::v4(127, 0, 0, 1, 5000);
    // Two sockets, one address: the same place.
    EXPECT_TRUE(Path::udp(peer, u1).same(Path::udp(peer, u2)));
    EXPECT_FALSE(Path::udp(peer, u1).same(Path::udp(SocketAddr::v4(127, 0, 0, 1, 5001), u1)));
    EXPECT_EQ(Path::udp(peer, u1).debug(), "udp:127.0.0.1:5000");

    // Two connections from one peer address: never the same.
    auto [s1, c1] = tcp_pair(h);
    auto [s2, c2] = tcp_pair(h);
    auto r1 = std::make_shared<Recorder>();
    auto t1 = spawn_tcp(h, s1, r1);
    auto t2 = spawn_tcp(h, s2, r1);
    EXPECT_FALSE(t1.path.same(t2.path));
    EXPECT_TRUE(t1.path.same(t1.path));
    EXPECT_EQ(t1.path.carrier(), CarrierKind::Tcp);
    const auto& tp = std::get<Path::Stream>(t1.path.variant()).carrier;
    EXPECT_EQ(t1.path.debug(), "tcp#" + std::to_string(tp->id) + ":" + tp->remote->debug());
    EXPECT_EQ(tp->label, tp->remote->debug());
    EXPECT_GT(std::get<Path::Stream>(t2.path.variant()).carrier->id, tp->id);

    const Path relayed = Path::relayed(t1.path, 77);
    EXPECT_EQ(relayed.debug(), "relay#77 via " + t1.path.debug());
    EXPECT_EQ(relayed.carrier(), CarrierKind::Tcp);
    EXPECT_EQ(relayed.remote_addr(), tp->remote);
    EXPECT_FALSE(relayed.same(Path::relayed(t1.path, 78)));
    EXPECT_FALSE(relayed.same(Path::relayed(t2.path, 77)));

    // Closing a UDP or relayed path changes nothing; closing the stream does.
    Path::udp(peer, u1).close();
    relayed.close();
    EXPECT_FALSE(relayed.is_closed());
    EXPECT_FALSE(t1.path.is_closed());
    t1.path.close();
    EXPECT_TRUE(t1.path.is_closed());
    EXPECT_TRUE(relayed.is_closed());
    EXPECT_TRUE(reads_end(h, c1));
    t2.path.close();
}

TEST(CarrierPath, AttachedChannelDebugForm) {
    auto tp = std::make_shared<TcpPath>();
    tp->id = 42;
    tp->kind = CarrierKind::Ble;
    tp->label = "ble AA:BB";
    EXPECT_EQ(Path::stream(tp).debug(), "Ble#42:ble AA:BB");
    EXPECT_FALSE(Path::stream(tp).remote_addr());
    EXPECT_EQ(Path::relayed(Path::stream(tp), 1).carrier(), CarrierKind::Ble);
    // Without tasks behind it a stream path refuses to send.
    rt::Runtime runtime(1);
    auto e = runtime.handle().block_on(Path::stream(tp).send(Bytes{1}));
    EXPECT_EQ(e, std::errc::broken_pipe);
}

TEST(CarrierUdp, SizeLimitsAndOneFlushPerBatch) {
    rt::Runtime runtime(2);
    auto h = runtime.handle();
    auto udp = std::make_shared<Udp>(bind_udp(h), std::nullopt);
    auto rec = std::make_shared<Recorder>();
    auto task = spawn_udp(h, udp, rec);
    auto peer = bind_udp(h);
    const auto to = udp->socket()->local_endpoint();

    ASSERT_FALSE(peer->try_send_to(Bytes(1233, 1), to));
    ASSERT_FALSE(peer->try_send_to(Bytes{}, to));
    ASSERT_FALSE(peer->try_send_to(pattern(1232, 3), to));
    ASSERT_FALSE(peer->try_send_to(pattern(1, 4), to));
    ASSERT_TRUE(rec->wait_for(2));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(rec->count(), 2u);
    EXPECT_EQ(rec->at(0).first, pattern(1232, 3));
    EXPECT_EQ(rec->at(1).first, pattern(1, 4));
    const Path& from = rec->at(0).second;
    EXPECT_EQ(from.remote_addr(), socket_addr(peer->local_endpoint()));
    EXPECT_FALSE(rec->flushes().empty());
    EXPECT_EQ(rec->flushes().back(), 2u);

    // The delivered path answers through the carrier's socket.
    from.try_send(Bytes{9, 9});
    auto got = receive_one(h, *peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, (Bytes{9, 9}));
    EXPECT_EQ(got->second, udp->local_addr());

    task.abort();
    EXPECT_TRUE(h.block_on(task.join()).error().kind == rt::TaskError::Kind::Cancelled);
}

TEST(CarrierUdp, Ipv6LoopbackBothWays) {
    rt::Runtime runtime(2);
    auto h = runtime.handle();
    const udp_io::Endpoint any6(asio::ip::make_address("::1"), 0);
    auto mine = udp_io::Socket::bind(h.executor(), any6);
    auto peer = udp_io::Socket::bind(h.executor(), any6);
    if (!mine || !peer) GTEST_SKIP() << "no IPv6 loopback here";
    auto udp = std::make_shared<Udp>(*mine, std::nullopt);
    auto rec = std::make_shared<Recorder>();
    auto task = spawn_udp(h, udp, rec);
    ASSERT_FALSE((*peer)->try_send_to(pattern(1232, 8), (*mine)->local_endpoint()));
    ASSERT_TRUE(rec->wait_for(1));
    const Path from = rec->at(0).second;
    ASSERT_TRUE(from.remote_addr());
    EXPECT_TRUE(from.remote_addr()->v6);
    EXPECT_EQ(from.remote_addr(), socket_addr((*peer)->local_endpoint()));
    EXPECT_TRUE(from.debug().starts_with("udp:[0:0:0:0:0:0:0:1]:"));
    EXPECT_FALSE(h.block_on(from.send(Bytes{1, 2, 3})));
    auto got = receive_one(h, **peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, (Bytes{1, 2, 3}));
    task.abort();
}

TEST(CarrierUdp, ReceiveTaskEndsWithTheEndpoint) {
    rt::Runtime runtime(2);
    auto h = runtime.handle();
    auto udp = std::make_shared<Udp>(bind_udp(h), std::nullopt);
    auto rec = std::make_shared<Recorder>();
    auto task = spawn_udp(h, udp, rec);
    auto socket = udp->socket();
    udp.reset();
    socket->close();
    EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
    EXPECT_TRUE(h.block_on(task.join()).has_value());
}

TEST(CarrierUdp, BatchAndRelayedSendsKeepOrderAndHeaders) {
    rt::Runtime runtime(2);
    auto h = runtime.handle();
    auto udp = std::make_shared<Udp>(bind_udp(h), std::nullopt);
    auto peer = bind_udp(h);
    const Path path = Path::udp(socket_addr(peer->local_endpoint()), udp);

    std::vector<Bytes> batch;
    for (std::uint8_t i = 0; i < 40; ++i) batch.push_back(pattern(100 + i, i));
    EXPECT_FALSE(h.block_on(path.send_batch(batch)));
    for (std::uint8_t i = 0; i < 40; ++i) {
        auto got = receive_one(h, *peer);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, batch[i]);
    }

    // A relayed path over a relayed path: two relay headers, outer first.
    const Path twice = Path::relayed(Path::relayed(path, 0x01020304), 0x0a0b0c0d);
    EXPECT_FALSE(h.block_on(twice.send(Bytes{4, 0xee})));
    auto got = receive_one(h, *peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first,
              (Bytes{5, 0, 0, 0, 4, 3, 2, 1, 5, 0, 0, 0, 0x0d, 0x0c, 0x0b, 0x0a, 4, 0xee}));
    const std::vector<Bytes> two{Bytes{1}, Bytes{2}};
    EXPECT_FALSE(h.block_on(Path::relayed(path, 7).send_batch(two)));
    for (std::uint8_t i = 1; i <= 2; ++i) {
        auto g = receive_one(h, *peer);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->first, (Bytes{5, 0, 0, 0, 7, 0, 0, 0, i}));
    }
}

TEST(CarrierUdp, GatewayRules) {
    rt::Runtime runtime(2);
    auto h = runtime.handle();
    auto gateway = bind_udp(h);
    const SocketAddr gw = socket_addr(gateway->local_endpoint());
    auto udp = std::make_shared<Udp>(bind_udp(h), gw);
    auto rec = std::make_shared<Recorder>();
    auto task = spawn_udp(h, udp, rec);
    auto stranger = bind_udp(h);
    const auto to = udp->socket()->local_endpoint();

    // Outgoing: to the gateway, with the real destination in front.
    const auto dest = SocketAddr::v4(10, 1, 2, 3, 0x5051);
    Path::udp(dest, udp).try_send(Bytes{7, 7, 7});
    auto out = receive_one(h, *gateway);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->first, (Bytes{10, 1, 2, 3, 0x51, 0x50, 7, 7, 7}));
    EXPECT_FALSE(h.block_on(Path::udp(dest, udp).send(Bytes{8})));
    out = receive_one(h, *gateway);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->first, (Bytes{10, 1, 2, 3, 0x51, 0x50, 8}));

    // Incoming: only from the gateway, at least 6 bytes, source from the header.
    ASSERT_FALSE(stranger->try_send_to(Bytes{10, 1, 2, 3, 0x51, 0x50, 1}, to));
    ASSERT_FALSE(gateway->try_send_to(Bytes{10, 1, 2, 3, 0x51}, to));
    ASSERT_FALSE(gateway->try_send_to(Bytes{10, 1, 2, 3, 0x51, 0x50}, to));  // empty inside
    ASSERT_FALSE(gateway->try_send_to(Bytes{10, 1, 2, 3, 0x51, 0x50, 2, 2}, to));
    ASSERT_TRUE(rec->wait_for(1));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(rec->count(), 1u);
    EXPECT_EQ(rec->at(0).first, (Bytes{2, 2}));
    EXPECT_EQ(rec->at(0).second.remote_addr(), dest);
    task.abort();
}

TEST(CarrierStream, LengthLimitsEndTheConnection) {
    struct Case {
        std::uint16_t len;
        bool accepted;
    };
    for (const Case c : {Case{1232, true}, Case{1, true}, Case{0, false}, Case{1233, false}}) {
        SCOPED_TRACE(c.len);
        rt::Runtime runtime(2);
        auto h = runtime.handle();
        auto [mine, peer] = tcp_pair(h);
        auto rec = std::make_shared<Recorder>();
        auto sp = spawn_tcp(h, mine, rec);
        Bytes wire{static_cast<std::uint8_t>(c.len), static_cast<std::uint8_t>(c.len >> 8)};
        const Bytes body = pattern(c.len, 1);
        wire.insert(wire.end(), body.begin(), body.end());
        ASSERT_FALSE(h.block_on(peer.write_all(wire)));
        if (c.accepted) {
            ASSERT_TRUE(rec->wait_for(1));
            EXPECT_EQ(rec->at(0).first, body);
            EXPECT_TRUE(rec->at(0).second.same(sp.path));
            EXPECT_FALSE(sp.path.is_closed());
        } else {
            EXPECT_TRUE(eventually([&] { return sp.path.is_closed(); }));
            EXPECT_TRUE(reads_end(h, peer));
            EXPECT_EQ(rec->count(), 0u);
        }
        sp.path.close();
    }
}

TEST(CarrierStream, BurstIsOneBatchAndPacketsSplitAnywhereArrive) {
    rt::Runtime runtime(2);
    auto h = runtime.handle();
    auto [mine, peer] = tcp_pair(h);
    auto rec = std::make_shared<Recorder>();
    auto sp = spawn_tcp(h, mine, rec);
    std::vector<Bytes> packets;
    for (std::uint8_t i = 0; i < 10; ++i) packets.push_back(pattern(50 + i, i));
    const Bytes burst = frame_tcp(std::span<const Bytes>(packets));
    ASSERT_FALSE(h.block_on(peer.write_all(burst)));
    ASSERT_TRUE(rec->wait_for(10));
    // The flush follows the last packet's delivery: wait for it too.
    ASSERT_TRUE(eventually([&] { return !rec->flushes().empty(); }));
    EXPECT_EQ(rec->flushes(), std::vector<std::size_t>{10});
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(rec->at(i).first, packets[i]);

    // One byte at a time: each packet still arrives whole, flushed at once.
    const Bytes one = frame_tcp(std::span<const Bytes>(packets.data(), 1));
    for (std::uint8_t b : one) {
        ASSERT_FALSE(h.block_on(peer.write_all(Bytes{b})));
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(rec->wait_for(11));
    EXPECT_EQ(rec->at(10).first, packets[0]);
    EXPECT_TRUE(eventually([&] { return rec->flushes().back() == 11u; }));
    sp.path.close();
}

TEST(CarrierStream, SendsAreFramedAndCloseLetsQueuedDataOut) {
    rt::Runtime runtime(2);
    auto h = runtime.handle();
    auto [mine, peer] = tcp_pair(h);
    auto rec = std::make_shared<Recorder>();
    auto sp = spawn_tcp(h, mine, rec);

    sp.path.try_send(Bytes{1, 2});
    EXPECT_FALSE(h.block_on(sp.path.send(Bytes{3})));
    const std::vector<Bytes> batch{Bytes{4}, Bytes(1232, 5)};
    EXPECT_FALSE(h.block_on(sp.path.send_batch(batch)));
    // Queued just before the close: still written, then the stream ends.
    sp.path.try_send(Bytes{6});
    sp.path.close();
    Bytes expect{2, 0, 1, 2, 1, 0, 3, 1, 0, 4, 0xd0, 0x04};
    expect.insert(expect.end(), 1232, 5);
    expect.insert(expect.end(), {1, 0, 6});
    EXPECT_EQ(read_exact(h, peer, expect.size()), expect);
    EXPECT_TRUE(reads_end(h, peer));

    // A closed stream: try_send drops, send fails with broken pipe.
    sp.path.try_send(Bytes{7});
    EXPECT_EQ(h.block_on(sp.path.send(Bytes{7})), std::errc::broken_pipe);
    EXPECT_EQ(h.block_on(sp.path.send_batch(batch)), std::errc::broken_pipe);
}

TEST(CarrierStream, AbortedReaderClosesAndWriterFlushesFirst) {
    rt::Runtime runtime(2);
    auto h = runtime.handle();
    auto [mine, peer] = tcp_pair(h);
    auto rec = std::make_shared<Recorder>();
    auto sp = spawn_tcp(h, mine, rec);
    for (std::uint8_t i = 0; i < 5; ++i) sp.path.try_send(Bytes{i});
    sp.reader.abort();
    EXPECT_TRUE(eventually([&] { return sp.path.is_closed(); }));
    Bytes expect;
    for (std::uint8_t i = 0; i < 5; ++i) expect.insert(expect.end(), {1, 0, i});
    EXPECT_EQ(read_exact(h, peer, expect.size()), expect);
    EXPECT_TRUE(reads_end(h, peer));
}

TEST(CarrierStream, PeerClosingEndsTheConnection) {
    rt::Runtime runtime(2);
    auto h = runtime.handle();
    auto [mine, peer] = tcp_pair(h);
    auto rec = std::make_shared<Recorder>();
    auto sp = spawn_tcp(h, mine, rec);
    // Half a packet, then the end of the stream.
    ASSERT_FALSE(h.block_on(peer.write_all(Bytes{10, 0, 1, 2})));
    ASSERT_FALSE(peer.shutdown_send());
    EXPECT_TRUE(eventually([&] { return sp.path.is_closed(); }));
    EXPECT_TRUE(reads_end(h, peer));
    EXPECT_EQ(rec->count(), 0u);
}

// A channel whose writes block until released, to hold the writer task.
struct HeldChannel final : ByteReader, ByteWriter {
    notify::Notify release, end;
    std::atomic<bool> held{true};
    std::atomic<int> writes_started{0};
    std::atomic<bool> shut{false};
    std::mutex mutex;
    Bytes written;

    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
        std::span<std::uint8_t>) override {
        co_await end.notified();
        co_return std::unexpected(std::error_code(asio::error::eof));
    }
    asio::awaitable<std::error_code> write_all(ByteView bytes) override {
        writes_started.fetch_add(1);
        if (held.load()) co_await release.notified();
        std::lock_guard lock(mutex);
        written.insert(written.end(), bytes.begin(), bytes.end());
        co_return std::error_code{};
    }
    void shutdown() override { shut = true; }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return written.size();
    }
};

asio::awaitable<std::error_code> send_one(Path p, std::uint8_t byte) {
    const Bytes b{byte};
    co_return co_await p.send(b);
}

TEST(CarrierStream, FullQueueDropsTrySendAndMakesSendWait) {
    rt::Runtime runtime(2);
    auto h = runtime.handle();
    auto ch = std::make_shared<HeldChannel>();
    auto rec = std::make_shared<Recorder>();
    auto sp =
        spawn_halves(h, ByteChannel{ch, ch}, "test link", std::nullopt, CarrierKind::Ble, rec);
    EXPECT_EQ(sp.path.carrier(), CarrierKind::Ble);
    sp.path.try_send(Bytes{0});
    ASSERT_TRUE(eventually([&] { return ch->writes_started.load() == 1; }));
    // The writer is blocked: 64 more fill the queue, the next is lost.
    for (int i = 1; i <= 64; ++i) sp.path.try_send(Bytes{static_cast<std::uint8_t>(i)});
    sp.path.try_send(Bytes{0xff});
    auto sender = h.spawn(send_one(sp.path, 65));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(sender.is_finished());

    ch->held = false;
    ch->release.notify_one();
    EXPECT_FALSE(*h.block_on(sender.join()));
    ASSERT_TRUE(eventually([&] { return ch->size() == 66u * 3; }));
    std::lock_guard lock(ch->mutex);
    for (int i = 0; i <= 65; ++i) {
        EXPECT_EQ(ch->written[i * 3], 1);
        EXPECT_EQ(ch->written[i * 3 + 2], i);
    }
}

TEST(CarrierStream, CloseWhileQueueIsFullStillEndsTheWriter) {
    rt::Runtime runtime(2);
    auto h = runtime.handle();
    auto ch = std::make_shared<HeldChannel>();
    auto sp = spawn_halves(h, ByteChannel{ch, ch}, "x", std::nullopt, CarrierKind::Ble,
                           std::make_shared<Recorder>());
    sp.path.try_send(Bytes{0});
    ASSERT_TRUE(eventually([&] { return ch->writes_started.load() == 1; }));
    for (int i = 1; i <= 64; ++i) sp.path.try_send(Bytes{1});
    sp.path.close();  // no room for the close signal
    ch->held = false;
    ch->release.notify_one();
    EXPECT_TRUE(eventually([&] { return ch->shut.load(); }));
    EXPECT_EQ(ch->size(), 65u * 3);
}

TEST(CarrierStream, UnprovenConnectionIsClosedAtTheHandshakeLimit) {
    rt::Runtime runtime(2);
    auto h = runtime.handle();
    StreamGate gate(10, 10);

    auto [silent, p1] = tcp_pair(h);
    StreamLimits l1;
    l1.handshake_within = 150ms;
    l1.ticket = gate.try_enter(socket_addr(silent.remote_endpoint()));
    ASSERT_TRUE(l1.ticket);
    auto a = spawn_tcp(h, silent, std::make_shared<Recorder>(), std::move(l1));
    EXPECT_EQ(gate.in_use(), 1u);
    EXPECT_TRUE(eventually([&] { return a.path.is_closed(); }, 3s));
    EXPECT_TRUE(reads_end(h, p1));
    // The slot goes back as the closed connection's task ends, which may be
    // a moment after its path shows closed.
    EXPECT_TRUE(eventually([&] { return gate.in_use() == 0u; }, 3s));

    // A handshake in time lifts the limit and gives the slot back.
    auto [proven, p2] = tcp_pair(h);
    StreamLimits l2;
    l2.handshake_within = 150ms;
    l2.ticket = gate.try_enter(socket_addr(proven.remote_endpoint()));
    auto rec = std::make_shared<Recorder>();
    auto b = spawn_tcp(h, proven, rec, std::move(l2));
    b.path.note_handshake();
    EXPECT_EQ(gate.in_use(), 0u);
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(b.path.is_closed());
    ASSERT_FALSE(h.block_on(p2.write_all(Bytes{1, 0, 42})));
    ASSERT_TRUE(rec->wait_for(1));
    b.path.close();
}

TEST(CarrierGate, CapsPerSourceAndInTotal) {
    StreamGate gate(3, 2);
    const auto a = SocketAddr::v4(10, 0, 0, 1, 1000);
    const auto a_other_port = SocketAddr::v4(10, 0, 0, 1, 2000);
    const auto b = SocketAddr::v4(10, 0, 0, 2, 1000);
    const auto c = SocketAddr::v4(10, 0, 0, 3, 1000);
    auto t1 = gate.try_enter(a);
    auto t2 = gate.try_enter(a_other_port);
    EXPECT_TRUE(t1 && t2);
    EXPECT_FALSE(gate.try_enter(a));  // per source, ports do not count
    auto t3 = gate.try_enter(b);
    EXPECT_TRUE(t3);
    EXPECT_FALSE(gate.try_enter(c));  // in total
    EXPECT_EQ(gate.in_use(), 3u);
    EXPECT_EQ(gate.in_use_by(a), 2u);
    t1.reset();
    EXPECT_EQ(gate.in_use_by(a), 1u);
    EXPECT_TRUE(gate.try_enter(c));  // dropped again at once
    EXPECT_EQ(gate.in_use(), 2u);
}

}  // namespace
