#include "link/path.hpp"

#include <algorithm>
#include <cstdio>

#include "link/carrier.hpp"
#include "link/carrier_gate.hpp"
#include "link/carrier_io.hpp"
#include "link/packet.hpp"

namespace velkaron_link::carrier {

const char* debug_name(CarrierKind k) {
    switch (k) {
        case CarrierKind::Udp:
            return "Udp";
        case CarrierKind::Tcp:
            return "Tcp";
        case CarrierKind::Ble:
            return "Ble";
    }
    return "Udp";
}

std::string SocketAddr::debug() const {
    char buf[64];
    if (!v6) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
        return buf;
    }
    std::string s = "[";
    for (int i = 0; i < 16; i += 2) {
        std::snprintf(buf, sizeof buf, "%s%x", i ? ":" : "", ip[i] << 8 | ip[i + 1]);
        s += buf;
    }
    std::snprintf(buf, sizeof buf, "]:%u", port);
    return s + buf;
}

std::uint64_t next_tcp_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

TcpPath::TcpPath() = default;
TcpPath::~TcpPath() = default;

void TcpPath::close() {
    closed.store(true, std::memory_order_seq_cst);
    if (io) io->poke();
    std::unique_ptr<GateTicket> t;
    {
        std::lock_guard lock(ticket_mutex_);
        t = std::move(ticket_);
    }
}

void TcpPath::note_handshake() {
    handshake_.store(true, std::memory_order_release);
    std::unique_ptr<GateTicket> t;
    {
        std::lock_guard lock(ticket_mutex_);
        t = std::move(ticket_);
    }
}

void TcpPath::hold_ticket(std::unique_ptr<GateTicket> t) {
    if (closed.load() || handshake_seen()) return;  // dropped at once
    std::lock_guard lock(ticket_mutex_);
    ticket_ = std::move(t);
}

bool Path::same(const Path& o) const {
    if (v_.index() != o.v_.index()) return false;
    if (auto* a = std::get_if<Udp>(&v_)) {
        const auto& b = std::get<Udp>(o.v_);
        if (a->addr.v6 != b.addr.v6 || a->addr.port != b.addr.port) return false;
        if (!a->addr.v6)
            return std::equal(a->addr.ip.begin(), a->addr.ip.begin() + 4, b.addr.ip.begin());
        return a->addr == b.addr;
    }
    if (auto* a = std::get_if<Stream>(&v_))
        return a->carrier->id == std::get<Stream>(o.v_).carrier->id;
    const auto& a = std::get<Relayed>(v_);
    const auto& b = std::get<Relayed>(o.v_);
    return a.relay_id == b.relay_id && a.inner->same(*b.inner);
}

std::optional<SocketAddr> Path::remote_addr() const {
    if (auto* a = std::get_if<Udp>(&v_)) return a->addr;
    if (auto* s = std::get_if<Stream>(&v_)) return s->carrier->remote;
    return std::get<Relayed>(v_).inner->remote_addr();
}

CarrierKind Path::carrier() const {
    if (std::holds_alternative<Udp>(v_)) return CarrierKind::Udp;
    if (auto* s = std::get_if<Stream>(&v_)) return s->carrier->kind;
    return std::get<Relayed>(v_).inner->carrier();
}

bool Path::is_closed() const {
    if (auto* s = std::get_if<Stream>(&v_))
        return s->carrier->closed.load(std::memory_order_relaxed);
    if (auto* r = std::get_if<Relayed>(&v_)) return r->inner->is_closed();
    return false;
}

void Path::close() const {
    if (auto* s = std::get_if<Stream>(&v_)) s->carrier->close();
}

void Path::note_handshake() const {
    if (auto* s = std::get_if<Stream>(&v_)) s->carrier->note_handshake();
}

const Path& Path::innermost() const {
    if (auto* r = std::get_if<Relayed>(&v_)) return r->inner->innermost();
    return *this;
}

std::string Path::debug() const {
    if (auto* a = std::get_if<Udp>(&v_)) return "udp:" + a->addr.debug();
    if (auto* s = std::get_if<Stream>(&v_)) {
        if (s->carrier->remote)
            return "tcp#" + std::to_string(s->carrier->id) + ":" + s->carrier->remote->debug();
        return std::string(debug_name(s->carrier->kind)) + "#" + std::to_string(s->carrier->id) +
               ":" + s->carrier->label;
    }
    const auto& r = std::get<Relayed>(v_);
    return "relay#" + std::to_string(r.relay_id) + " via " + r.inner->debug();
}

namespace {

PacketBytes wrap_relayed(std::uint32_t relay_id, std::span<const std::uint8_t> packet) {
    PacketBytes out(8 + packet.size());
    out[0] = 5;
    out[4] = static_cast<std::uint8_t>(relay_id);
    out[5] = static_cast<std::uint8_t>(relay_id >> 8);
    out[6] = static_cast<std::uint8_t>(relay_id >> 16);
    out[7] = static_cast<std::uint8_t>(relay_id >> 24);
    std::copy(packet.begin(), packet.end(), out.begin() + 8);
    return out;
}

std::error_code no_carrier() {
    return std::make_error_code(std::errc::not_connected);
}
std::error_code broken_pipe() {
    return std::make_error_code(std::errc::broken_pipe);
}

}  // namespace

void Path::try_send(std::span<const std::uint8_t> packet) const {
    if (auto* u = std::get_if<Udp>(&v_)) {
        if (u->socket) u->socket->try_send_to(packet, u->addr);
        return;
    }
    if (auto* s = std::get_if<Stream>(&v_)) {
        const auto& c = *s->carrier;
        if (!c.io || c.closed.load(std::memory_order_relaxed)) return;
        const ByteView one[1] = {packet};
        c.io->try_queue(frame_tcp(std::span<const ByteView>(one)));
        return;
    }
    const auto& r = std::get<Relayed>(v_);
    r.inner->try_send(wrap_relayed(r.relay_id, packet));
}

asio::awaitable<std::error_code> Path::send(std::span<const std::uint8_t> packet) const {
    if (auto* u = std::get_if<Udp>(&v_)) {
        if (!u->socket) co_return no_carrier();
        co_return co_await u->socket->send_to(packet, u->addr);
    }
    if (auto* s = std::get_if<Stream>(&v_)) {
        auto carrier = s->carrier;
        if (!carrier->io || carrier->closed.load(std::memory_order_relaxed))
            co_return broken_pipe();
        const ByteView one[1] = {packet};
        co_return co_await carrier->io->queue(frame_tcp(std::span<const ByteView>(one)));
    }
    const auto& r = std::get<Relayed>(v_);
    auto inner = r.inner;
    const PacketBytes wrapped = wrap_relayed(r.relay_id, packet);
    co_return co_await inner->send(wrapped);
}

asio::awaitable<std::error_code> Path::send_batch(std::span<const PacketBytes> packets) const {
    if (packets.empty()) co_return std::error_code{};
    if (auto* u = std::get_if<Udp>(&v_)) {
        if (!u->socket) co_return no_carrier();
        auto socket = u->socket;
        const SocketAddr to = u->addr;
        co_return co_await socket->send_batch_to(packets, to);
    }
    if (auto* s = std::get_if<Stream>(&v_)) {
        auto carrier = s->carrier;
        if (!carrier->io || carrier->closed.load(std::memory_order_relaxed))
            co_return broken_pipe();
        co_return co_await carrier->io->queue(frame_tcp(packets));
    }
    // Wrapped in order and handed on as one batch: the inner carrier keeps
    // the order and stops at the first failure just the same.
    const auto& r = std::get<Relayed>(v_);
    auto inner = r.inner;
    std::vector<PacketBytes> wrapped;
    wrapped.reserve(packets.size());
    for (const auto& p : packets) wrapped.push_back(wrap_relayed(r.relay_id, p));
    co_return co_await inner->send_batch(wrapped);
}

}  // namespace velkaron_link::carrier
