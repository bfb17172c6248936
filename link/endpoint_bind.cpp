// Binding, the ingress adapter and packet dispatch.
#include "link/endpoint.hpp"
#include "link/packet.hpp"
#include "link/session.hpp"
#include "platform/timer.hpp"

namespace velkaron_link::endpoint {

namespace rt = velkaron_platform::runtime;

namespace {

// Carriers hold only this, so they never keep a dropped endpoint alive.
class WeakIngress final : public carrier::Ingress {
  public:
    explicit WeakIngress(std::weak_ptr<EndpointInner> e) : endpoint_(std::move(e)) {}
    void ingress(carrier::ByteView packet, const Path& path) override {
        if (auto e = endpoint_.lock()) e->handle_packet(packet, path);
    }
    void flush() override {
        if (auto e = endpoint_.lock()) e->flush();
    }

  private:
    std::weak_ptr<EndpointInner> endpoint_;
};

asio::awaitable<void> accept_loop(velkaron_platform::tcp::Listener listener,
                                  std::weak_ptr<EndpointInner> weak) {
    for (;;) {
        auto r = co_await listener.accept();
        if (!r) {
            co_await velkaron_platform::timer::sleep(std::chrono::milliseconds(50));
            continue;
        }
        auto e = weak.lock();
        if (!e) {
            r->close();
            listener.close();
            co_return;
        }
        const auto source = carrier::socket_addr(r->remote_endpoint());
        auto ticket = e->tcp_gate.try_enter(source);
        if (!ticket) {
            // Too many connections that have not shown a handshake yet.
            r->close();
            continue;
        }
        carrier::StreamLimits limits;
        limits.handshake_within = e->config.limits.tcp_unproven_timeout;
        limits.ticket = std::move(ticket);
        auto spawned = carrier::spawn_tcp(e->runtime, std::move(*r),
                                          std::make_shared<WeakIngress>(weak), std::move(limits));
        e->track(spawned.reader.abort_handle());
    }
}

}  // namespace

std::shared_ptr<carrier::Ingress> make_ingress(std::weak_ptr<EndpointInner> e) {
    return std::make_shared<WeakIngress>(std::move(e));
}

EndpointInner::EndpointInner(EndpointConfig c, rt::Handle h)
    : config(std::move(c)),
      events(256),
      identity(config.proof),
      allow_restore(config.allow_restore),
      static_keys(*config.keys),
      runtime(std::move(h)),
      tcp_gate(config.limits.tcp_unproven_total, config.limits.tcp_unproven_per_source) {
    auto [tx, rx] = velkaron_platform::channel::unbounded<std::shared_ptr<session::SessionInner>>();
    accepted_tx.emplace(std::move(tx));
    accepted_rx.emplace(std::move(rx));
    mac1_key = packet::mac1_key(static_keys.public_key().x25519());
}

EndpointInner::~EndpointInner() {
    if (close_sessions()) stop_carriers();
}

asio::awaitable<std::expected<Endpoint, std::error_code>> Endpoint::bind(
    EndpointConfig config, std::optional<SocketAddr> udp_at, std::optional<SocketAddr> tcp_at) {
    auto handle = rt::current();
    if (!handle) co_return std::unexpected(std::make_error_code(std::errc::not_supported));
    const auto ex = co_await asio::this_coro::executor;

    std::shared_ptr<velkaron_platform::udp::Socket> socket;
    if (udp_at) {
        // Room for bursts of every session at once; the system caps the sizes.
        velkaron_platform::udp::Options options;
        options.receive_buffer = 4 << 20;
        options.send_buffer = 4 << 20;
        auto s = velkaron_platform::udp::Socket::bind(ex, carrier::udp_endpoint(*udp_at), options);
        if (!s) co_return std::unexpected(s.error());
        socket = std::move(*s);
    }
    std::optional<velkaron_platform::tcp::Listener> listener;
    if (tcp_at) {
        auto l = velkaron_platform::tcp::Listener::bind(ex, carrier::tcp_endpoint(*tcp_at));
        if (!l) {
            if (socket) socket->close();
            co_return std::unexpected(l.error());
        }
        listener.emplace(std::move(*l));
    }

    auto inner = std::make_shared<EndpointInner>(std::move(config), *handle);
    inner->self_ref = inner;
    if (socket) {
        inner->udp = std::make_shared<carrier::Udp>(socket, inner->config.udp_gateway);
        inner->udp_addr = carrier::socket_addr(socket->local_endpoint());
    }
    if (listener) inner->tcp_addr = carrier::socket_addr(listener->local_endpoint());

    if (inner->udp) {
        auto task = carrier::spawn_udp(*handle, inner->udp, make_ingress(inner));
        inner->track(task.abort_handle());
    }
    if (listener) {
        std::weak_ptr<EndpointInner> weak = inner;
        auto task = handle->spawn(
            [l = std::move(*listener), weak]() mutable { return accept_loop(std::move(l), weak); });
        inner->track(task.abort_handle());
    }
    co_return Endpoint(std::move(inner));
}

std::string Endpoint::debug() const {
    auto opt = [](const std::optional<SocketAddr>& a) {
        return a ? "Some(" + a->debug() + ")" : std::string("None");
    };
    return "Endpoint { udp: " + opt(inner_->udp_addr) + ", tcp: " + opt(inner_->tcp_addr) + " }";
}

void EndpointInner::flush() {
    std::vector<std::shared_ptr<session::SessionInner>> list;
    {
        auto g = lock(to_wake_mutex);
        list.swap(to_wake);
    }
    for (auto& s : list) s->flush_wakes();
}

void EndpointInner::handle_packet(ByteView p, const Path& path) {
    if (p.empty() || closed.load(std::memory_order_acquire)) return;
    switch (p[0]) {
        case packet::kind_initiation:
            on_initiation(p, path);
            return;
        case packet::kind_response:
            on_response(p, path);
            return;
        case packet::kind_data: {
            if (p.size() < packet::min_data_packet) return;
            const std::uint32_t index = packet::read_u32(p, 4);
            std::shared_ptr<session::SessionInner> s;
            {
                auto g = lock(state_mutex);
                auto it = state.sessions.find(index);
                if (it == state.sessions.end()) return;
                s = it->second;
            }
            if (s->recv(p, path)) {
                auto g = lock(to_wake_mutex);
                bool listed = false;
                for (auto& w : to_wake) listed = listed || w == s;
                if (!listed) to_wake.push_back(std::move(s));
            }
            return;
        }
        case packet::kind_relayed: {
            if (p.size() < 9 || p[1] != 0 || p[2] != 0 || p[3] != 0) return;
            const std::uint32_t id = packet::read_u32(p, 4);
            {
                auto g = lock(relays_mutex);
                auto it = relays.find(id);
                if (it != relays.end()) {
                    forward_relayed(it->second, p, path);
                    return;
                }
            }
            auto inner = p.subspan(8);
            if (inner[0] == packet::kind_relayed) return;
            handle_packet(inner, Path::relayed(path, id));
            return;
        }
        case 6:
        case 7: {
            const auto* udp_path = std::get_if<Path::Udp>(&path.variant());
            if (!udp_path) return;
            auto g = lock(probe_mutex);
            if (!probe_tx) return;
            (void)probe_tx->try_send(Probe{Bytes(p.begin(), p.end()), udp_path->addr});
            return;
        }
        default:
            return;
    }
}

// Under the relay mutex; the send never waits.
void EndpointInner::forward_relayed(Relay& relay, ByteView p, const Path& path) {
    Path pa, pb;
    {
        auto ga = relay.a->lock();
        if (ga->is_closed()) return;
        pa = ga->path();
    }
    {
        auto gb = relay.b->lock();
        if (gb->is_closed()) return;
        pb = gb->path();
    }
    const Path* target = nullptr;
    if (path.same(pa)) {
        target = &pb;
    } else if (path.same(pb)) {
        target = &pa;
    } else {
        return;
    }
    if (relay.budget) {
        std::uint64_t left = relay.budget->load(std::memory_order_relaxed);
        do {
            if (left < p.size()) return;
        } while (
            !relay.budget->compare_exchange_weak(left, left - p.size(), std::memory_order_relaxed));
    }
    target->try_send(p);
}

void EndpointInner::track(rt::AbortHandle h) {
    auto g = lock(carriers_mutex);
    std::erase_if(carriers, [](const rt::AbortHandle& a) { return a.is_finished(); });
    carriers.push_back(std::move(h));
}

}  // namespace velkaron_link::endpoint
