#include "link/carrier.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "link/carrier_gate.hpp"
#include "link/carrier_io.hpp"
#include "platform/channel.hpp"
#include "platform/timer.hpp"

namespace velkaron_link::carrier {

namespace rt = velkaron_platform::runtime;
namespace udp_io = velkaron_platform::udp;
namespace tcp_io = velkaron_platform::tcp;
namespace timer = velkaron_platform::timer;
namespace channel = velkaron_platform::channel;
using Clock = std::chrono::steady_clock;

namespace {

template <class Endpoint>
SocketAddr from_endpoint(const Endpoint& e) {
    SocketAddr s;
    s.port = e.port();
    const auto a = e.address();
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), s.ip.begin());
        return s;
    }
    s.v6 = true;
    const auto v6 = a.to_v6();
    const auto b = v6.to_bytes();
    std::copy(b.begin(), b.end(), s.ip.begin());
    s.scope = static_cast<std::uint32_t>(v6.scope_id());
    const auto* raw = reinterpret_cast<const sockaddr_in6*>(e.data());
    s.flow = ntohl(raw->sin6_flowinfo);
    return s;
}

template <class Endpoint>
Endpoint to_endpoint(const SocketAddr& s) {
    if (!s.v6) {
        asio::ip::address_v4::bytes_type b;
        std::copy(s.ip.begin(), s.ip.begin() + 4, b.begin());
        return Endpoint(asio::ip::address_v4(b), s.port);
    }
    asio::ip::address_v6::bytes_type b;
    std::copy(s.ip.begin(), s.ip.end(), b.begin());
    Endpoint e(asio::ip::address_v6(b, s.scope), s.port);
    reinterpret_cast<sockaddr_in6*>(e.data())->sin6_flowinfo = htonl(s.flow);
    return e;
}

// The gateway is compared as Path::same compares UDP addresses.
bool same_addr(const SocketAddr& a, const SocketAddr& b) {
    if (a.v6 != b.v6 || a.port != b.port) return false;
    if (!a.v6) return std::equal(a.ip.begin(), a.ip.begin() + 4, b.ip.begin());
    return a == b;
}

bool is_send_report(const std::error_code& e) {
    return e == std::errc::connection_reset || e == std::errc::connection_refused;
}

}  // namespace

SocketAddr socket_addr(const asio::ip::udp::endpoint& e) {
    return from_endpoint(e);
}
SocketAddr socket_addr(const asio::ip::tcp::endpoint& e) {
    return from_endpoint(e);
}
asio::ip::udp::endpoint udp_endpoint(const SocketAddr& a) {
    return to_endpoint<asio::ip::udp::endpoint>(a);
}
asio::ip::tcp::endpoint tcp_endpoint(const SocketAddr& a) {
    return to_endpoint<asio::ip::tcp::endpoint>(a);
}

std::array<std::uint8_t, gateway_header_len> gateway_header(const SocketAddr& dest) {
    std::array<std::uint8_t, gateway_header_len> h{};
    if (!dest.v6) {
        std::copy(dest.ip.begin(), dest.ip.begin() + 4, h.begin());
        h[4] = static_cast<std::uint8_t>(dest.port);
        h[5] = static_cast<std::uint8_t>(dest.port >> 8);
    }
    return h;
}

// ---- UDP ----

Udp::Udp(std::shared_ptr<udp_io::Socket> socket, std::optional<SocketAddr> gateway)
    : socket_(std::move(socket)), gateway_(gateway) {}

SocketAddr Udp::local_addr() const {
    return socket_addr(socket_->local_endpoint());
}

namespace {

PacketBytes with_header(const SocketAddr& dest, ByteView datagram) {
    PacketBytes b(gateway_header_len + datagram.size());
    const auto h = gateway_header(dest);
    std::copy(h.begin(), h.end(), b.begin());
    std::copy(datagram.begin(), datagram.end(), b.begin() + gateway_header_len);
    return b;
}

}  // namespace

void Udp::try_send_to(ByteView datagram, const SocketAddr& to) const {
    if (gateway_) {
        const PacketBytes b = with_header(to, datagram);
        (void)socket_->try_send_to(b, udp_endpoint(*gateway_));
        return;
    }
    (void)socket_->try_send_to(datagram, udp_endpoint(to));
}

asio::awaitable<std::error_code> Udp::send_to(ByteView datagram, const SocketAddr& to_ref) const {
    const SocketAddr to = to_ref;  // copied before the first suspension
    auto socket = socket_;
    if (gateway_) {
        const PacketBytes b = with_header(to, datagram);
        co_return co_await socket->send_to(b, udp_endpoint(*gateway_));
    }
    co_return co_await socket->send_to(datagram, udp_endpoint(to));
}

asio::awaitable<std::error_code> Udp::send_batch_to(std::span<const PacketBytes> datagrams,
                                                    const SocketAddr& to_ref) const {
    const SocketAddr to = to_ref;
    auto socket = socket_;
    const auto dest = udp_endpoint(gateway_ ? *gateway_ : to);
    std::vector<PacketBytes> headed;
    if (gateway_) {
        headed.reserve(datagrams.size());
        for (const auto& d : datagrams) headed.push_back(with_header(to, d));
        datagrams = headed;
    }
    std::vector<udp_io::Outgoing> out;
    out.reserve(datagrams.size());
    for (const auto& d : datagrams) out.push_back({std::span<const std::uint8_t>(d), dest});
    // Sends all in order or stops at the first failure.
    const auto r = co_await socket->send_batch(out);
    co_return r.sent >= out.size() ? std::error_code{} : r.error;
}

namespace {

asio::awaitable<void> udp_receive(std::shared_ptr<Udp> udp, std::shared_ptr<Ingress> ingress) {
    // One reused set of 2048-byte slots; a batch is delivered in arrival
    // order and flushed once at its end.
    udp_io::RecvBatch batch(32, 2048);
    auto socket = udp->socket();
    const auto gateway = udp->gateway();
    for (;;) {
        auto r = co_await socket->receive_batch(batch);
        if (!r) {
            if (is_send_report(r.error())) continue;
            if (udp.use_count() == 1) co_return;
            co_await timer::sleep(std::chrono::milliseconds(10));
            continue;
        }
        bool delivered = false;
        for (std::size_t i = 0; i < batch.count(); ++i) {
            if (batch.truncated(i)) continue;
            ByteView data = batch.data(i);
            SocketAddr src = socket_addr(batch.source(i));
            if (gateway) {
                if (!same_addr(src, *gateway) || data.size() < gateway_header_len) continue;
                SocketAddr real;
                std::copy(data.begin(), data.begin() + 4, real.ip.begin());
                real.port = static_cast<std::uint16_t>(data[4] | data[5] << 8);
                src = real;
                data = data.subspan(gateway_header_len);
            }
            if (data.empty() || data.size() > max_packet) continue;
            ingress->ingress(data, Path::udp(src, udp));
            delivered = true;
        }
        if (delivered) ingress->flush();
    }
}

}  // namespace

rt::Task<void> spawn_udp(rt::Handle handle, std::shared_ptr<Udp> udp,
                         std::shared_ptr<Ingress> ingress) {
    return handle.spawn([udp = std::move(udp), ingress = std::move(ingress)]() mutable {
        return udp_receive(std::move(udp), std::move(ingress));
    });
}

// ---- byte streams ----

namespace {

template <class Packets>
PacketBytes frame_all(const Packets& packets) {
    std::size_t total = 0;
    for (const auto& p : packets) total += 2 + p.size();
    PacketBytes out(total);
    std::size_t at = 0;
    for (const auto& p : packets) {
        out[at] = static_cast<std::uint8_t>(p.size());
        out[at + 1] = static_cast<std::uint8_t>(p.size() >> 8);
        std::memcpy(out.data() + at + 2, p.data(), p.size());
        at += 2 + p.size();
    }
    return out;
}

}  // namespace

PacketBytes frame_tcp(std::span<const PacketBytes> packets) {
    return frame_all(packets);
}
PacketBytes frame_tcp(std::span<const ByteView> packets) {
    return frame_all(packets);
}

namespace {

class TcpChannel final : public ByteReader, public ByteWriter {
  public:
    explicit TcpChannel(tcp_io::Stream s) : stream_(std::move(s)) {}
    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
        std::span<std::uint8_t> into) override {
        return stream_.read_some(into);
    }
    asio::awaitable<std::error_code> write_all(ByteView bytes) override {
        return stream_.write_all(bytes);
    }
    void shutdown() override { (void)stream_.shutdown_send(); }

  private:
    tcp_io::Stream stream_;
};

// Before the first valid handshake a connection gets one small buffer; the
// full read buffer comes once the peer has shown it speaks the protocol.
constexpr std::size_t unproven_buffer = 4096;

class Reader {
  public:
    Reader(std::shared_ptr<TcpPath> tp, std::shared_ptr<ByteReader> rd,
           std::optional<Clock::time_point> handshake_by)
        : tp_(std::move(tp)), rd_(std::move(rd)), handshake_by_(handshake_by) {}

    std::size_t held() const { return end_ - start_; }
    const std::uint8_t* front() const { return buf_.data() + start_; }
    void consume(std::size_t n) { start_ += n; }

    // Whether the buffer holds a whole packet (its length and its bytes).
    bool holds_packet() const {
        if (held() < 2) return false;
        const std::size_t len = front()[0] | front()[1] << 8;
        return held() >= 2 + len;
    }

    // Until `n` bytes are held; false on end of stream, an error or the deadline.
    asio::awaitable<bool> fill(std::size_t n, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (held() < n) {
            make_room(n);
            auto until = deadline;
            const bool unproven = handshake_by_ && !tp_->handshake_seen();
            if (unproven) until = std::min(until, *handshake_by_);
            const auto now = Clock::now();
            if (now >= until) {
                if (unproven && tp_->handshake_seen()) continue;
                co_return false;
            }
            auto r = co_await timer::timeout(
                until - now,
                rd_->read_some(std::span<std::uint8_t>(buf_.data() + end_, buf_.size() - end_)));
            if (!r) {
                // The first-handshake limit ran out while a handshake arrived: go on.
                if (unproven && tp_->handshake_seen() && Clock::now() < deadline) continue;
                co_return false;
            }
            if (!*r || **r == 0) co_return false;
            end_ += **r;
        }
        co_return true;
    }

  private:
    void make_room(std::size_t n) {
        const std::size_t want =
            handshake_by_ && !tp_->handshake_seen() ? unproven_buffer : stream_buffer_size;
        if (buf_.size() < want) {
            std::vector<std::uint8_t> bigger(want);
            if (held() > 0) std::memcpy(bigger.data(), front(), held());
            end_ = held();
            start_ = 0;
            buf_.swap(bigger);
        } else if (start_ + n > buf_.size() || end_ == buf_.size()) {
            if (held() > 0) std::memmove(buf_.data(), front(), held());
            end_ = held();
            start_ = 0;
        }
    }

    std::shared_ptr<TcpPath> tp_;
    std::shared_ptr<ByteReader> rd_;
    std::optional<Clock::time_point> handshake_by_;
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0, end_ = 0;
};

asio::awaitable<void> reader_task(std::shared_ptr<TcpPath> tp, std::shared_ptr<ByteReader> rd,
                                  std::shared_ptr<Ingress> ingress,
                                  std::optional<Clock::time_point> handshake_by) {
    CloseOnDrop guard(tp);
    // Packets delivered without a flush yet (the stream ended mid-burst, or
    // the task was aborted) still get theirs.
    struct FlushOnExit {
        Ingress& ingress;
        bool owed = false;
        ~FlushOnExit() {
            if (owed) ingress.flush();
        }
    } pending{*ingress};
    const Path path = Path::stream(tp);
    Reader r(tp, std::move(rd), handshake_by);
    for (;;) {
        if (!co_await r.fill(2, std::chrono::seconds(200))) break;
        const std::size_t len = r.front()[0] | r.front()[1] << 8;
        if (len == 0 || len > max_packet) break;
        if (!co_await r.fill(2 + len, std::chrono::seconds(20))) break;
        ingress->ingress(ByteView(r.front() + 2, len), path);
        r.consume(2 + len);
        pending.owed = true;
        // A burst already in the buffer is delivered as one batch.
        if (!r.holds_packet()) {
            pending.owed = false;
            ingress->flush();
        }
    }
}

asio::awaitable<void> writer_task(std::shared_ptr<TcpPath> tp, channel::Receiver<PacketBytes> rx,
                                  std::shared_ptr<ByteWriter> wr) {
    std::vector<std::uint8_t> pending;  // the write buffer, grown on first use
    bool stop = false, failed = false;
    while (!stop) {
        auto first = co_await rx.recv();
        if (!first || first->empty()) break;
        // Everything already queued goes out with it, in as few writes as
        // the 256 KiB buffer allows.
        std::optional<PacketBytes> single = std::move(first);
        for (;;) {
            auto more = rx.try_recv();
            if (!more) break;
            if (more->empty()) {
                stop = true;
                break;
            }
            if (single) {
                pending.reserve(stream_buffer_size);
                pending.insert(pending.end(), single->begin(), single->end());
                single.reset();
            }
            if (pending.size() + more->size() > stream_buffer_size && !pending.empty()) {
                if (co_await wr->write_all(pending)) {
                    failed = true;
                    break;
                }
                pending.clear();
            }
            pending.insert(pending.end(), more->begin(), more->end());
        }
        if (failed) break;
        std::error_code e;
        if (single) {
            e = co_await wr->write_all(*single);
        } else if (!pending.empty()) {
            e = co_await wr->write_all(pending);
            pending.clear();
        }
        if (e) {
            failed = true;
            break;
        }
        // Closed with the queue full: no close signal fitted, so look.
        if (tp->closed.load(std::memory_order_seq_cst) && rx.size() == 0) break;
    }
    tp->closed.store(true, std::memory_order_seq_cst);
    if (!failed && !pending.empty()) (void)co_await wr->write_all(pending);
    wr->shutdown();
}

}  // namespace

ByteChannel tcp_channel(tcp_io::Stream stream) {
    auto c = std::make_shared<TcpChannel>(std::move(stream));
    return ByteChannel{c, c};
}

Spawned spawn_halves(rt::Handle handle, ByteChannel channel, std::string label,
                     std::optional<SocketAddr> remote, CarrierKind kind,
                     std::shared_ptr<Ingress> ingress, StreamLimits limits) {
    auto [tx, rx] = channel::bounded<PacketBytes>(stream_queue_capacity);
    auto tp = std::make_shared<TcpPath>();
    tp->label = std::move(label);
    tp->remote = remote;
    tp->id = next_tcp_id();
    tp->kind = kind;
    tp->io = std::make_shared<StreamIo>(std::move(tx));
    if (limits.ticket) tp->hold_ticket(std::move(limits.ticket));
    std::optional<Clock::time_point> handshake_by;
    if (limits.handshake_within) handshake_by = Clock::now() + *limits.handshake_within;

    handle.spawn([tp, rx = std::move(rx), wr = channel.writer]() mutable {
        return writer_task(tp, std::move(rx), wr);
    });
    auto reader = handle.spawn([tp, rd = channel.reader, ingress, handshake_by]() mutable {
        return reader_task(tp, std::move(rd), std::move(ingress), handshake_by);
    });
    return Spawned{Path::stream(tp), std::move(reader)};
}

Spawned spawn_tcp(rt::Handle handle, tcp_io::Stream stream, std::shared_ptr<Ingress> ingress,
                  StreamLimits limits) {
    (void)stream.set_no_delay(true);
    const SocketAddr remote = socket_addr(stream.remote_endpoint());
    return spawn_halves(std::move(handle), tcp_channel(std::move(stream)), remote.debug(), remote,
                        CarrierKind::Tcp, std::move(ingress), std::move(limits));
}

}  // namespace velkaron_link::carrier
