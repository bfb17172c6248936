// Outgoing connections: targets, the path a connect runs over, and the
// handshake loop that resends initiations until a response is accepted.
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "link/endpoint.hpp"
#include "link/session.hpp"
#include "platform/timer.hpp"

namespace velkaron_link::endpoint {

using session::Session;
using session::SessionInner;

Target Target::make(SocketAddr addr, CarrierKind carrier,
                    const velkaron_crypto::hybrid::HybridPublicKey& peer) {
    Target t;
    t.addr = addr;
    t.carrier = carrier;
    t.peer_static = peer.x25519();
    t.peer_kem = peer;
    return t;
}

Target Target::invitation(SocketAddr addr, CarrierKind carrier, const Key32& peer_static,
                          ByteView secret) {
    Target t;
    t.addr = addr;
    t.carrier = carrier;
    t.peer_static = peer_static;
    t.secret.emplace(secret);
    return t;
}

Target Target::with_secret(ByteView s) && {
    secret.reset();  // wipes the old bytes
    secret.emplace(s);
    return std::move(*this);
}

Target Target::unless(velkaron_platform::watch::Receiver<bool> c) && {
    cancel.reset();
    cancel.emplace(std::move(c));
    return std::move(*this);
}

Target Target::through(const Session& relay_session, std::uint32_t relay_id) && {
    relay.emplace(relay_session.inner(), relay_id);
    return std::move(*this);
}

namespace {

LinkError endpoint_closed() {
    return LinkError::closed(conn::CloseReason::of(conn::CloseReason::Kind::EndpointClosed));
}

Instant deadline_of(const EndpointInner& e, const Target& t) {
    return std::chrono::steady_clock::now() + t.limit.value_or(e.config.connect_timeout);
}

// Takes the attempt's initiations out of the pending table however the
// connect ends, a dropped (cancelled) connect included, so that no late
// response makes a session and the ephemeral secrets are wiped at once.
struct PendingGuard {
    std::shared_ptr<EndpointInner> endpoint;
    std::shared_ptr<Attempt> attempt;
    std::vector<std::uint32_t> indices;
    PendingGuard(std::shared_ptr<EndpointInner> e, std::shared_ptr<Attempt> a)
        : endpoint(std::move(e)), attempt(std::move(a)) {}
    PendingGuard(const PendingGuard&) = delete;
    PendingGuard& operator=(const PendingGuard&) = delete;
    void release() {
        {
            std::lock_guard g(attempt->mutex);
            attempt->done.reset();
        }
        if (!indices.empty()) endpoint->remove_pending(indices);
        indices.clear();
    }
    ~PendingGuard() { release(); }
};

// Closes the TCP connection a failed connect opened, unless disarmed.
struct PathGuard {
    Path path;
    bool armed;
    ~PathGuard() {
        if (armed) path.close();
    }
};

// Ends when the cancel value becomes true or its sender is gone; without a
// cancel value it outlasts `until`.
asio::awaitable<void> wait_cancel(velkaron_platform::watch::Receiver<bool>* cancel, Instant until) {
    if (!cancel) {
        co_await velkaron_platform::timer::sleep_until(until + std::chrono::hours(1));
        co_return;
    }
    (void)co_await cancel->wait_for([](bool v) { return v; });
}

}  // namespace

asio::awaitable<std::expected<Session, LinkError>> Endpoint::connect(Target target) const {
    using R = std::expected<Session, LinkError>;
    auto inner = inner_;
    if (inner->closed.load(std::memory_order_acquire))
        co_return R(std::unexpected(endpoint_closed()));
    const Instant deadline = deadline_of(*inner, target);
    Path path;
    if (target.relay) {
        const Session relay_session(target.relay->first);
        path = Path::relayed(relay_session.path(), target.relay->second);
    } else {
        switch (target.carrier) {
            case CarrierKind::Ble:
                co_return R(std::unexpected(LinkError::of(LinkError::Kind::NoCarrier)));
            case CarrierKind::Udp:
                if (!inner->udp)
                    co_return R(std::unexpected(LinkError::of(LinkError::Kind::NoCarrier)));
                path = Path::udp(target.addr, inner->udp);
                break;
            case CarrierKind::Tcp: {
                const auto left = deadline - std::chrono::steady_clock::now();
                auto r = co_await velkaron_platform::timer::timeout(
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(left),
                    velkaron_platform::tcp::Stream::connect(carrier::tcp_endpoint(target.addr)));
                if (!r) co_return R(std::unexpected(LinkError::of(LinkError::Kind::Timeout)));
                if (!*r) {
                    LinkError e = LinkError::of(LinkError::Kind::Io);
                    e.io = r->error().message();
                    co_return R(std::unexpected(std::move(e)));
                }
                auto spawned =
                    carrier::spawn_tcp(inner->runtime, std::move(**r), make_ingress(inner));
                inner->track(spawned.reader.abort_handle());
                path = std::move(spawned.path);
                break;
            }
        }
    }
    co_return co_await handshake_on(std::move(target), std::move(path), deadline, true);
}

asio::awaitable<std::expected<Session, LinkError>> Endpoint::connect_on(Target target,
                                                                        Path path) const {
    using R = std::expected<Session, LinkError>;
    if (inner_->closed.load(std::memory_order_acquire))
        co_return R(std::unexpected(endpoint_closed()));
    if (path.is_closed())
        co_return R(std::unexpected(
            LinkError::closed(conn::CloseReason::of(conn::CloseReason::Kind::CarrierFailed))));
    const Instant deadline = deadline_of(*inner_, target);
    co_return co_await handshake_on(std::move(target), std::move(path), deadline, false);
}

asio::awaitable<std::expected<Session, LinkError>> Endpoint::handshake_on(Target target, Path path,
                                                                          Instant deadline,
                                                                          bool close_path) const {
    using namespace asio::experimental::awaitable_operators;
    using R = std::expected<Session, LinkError>;
    using velkaron_platform::timer::sleep_until;
    auto inner = inner_;
    PathGuard path_guard{path, close_path};

    auto [tx, rx] = velkaron_platform::channel::bounded<std::shared_ptr<SessionInner>>(1);
    auto cancel = std::move(target.cancel);
    auto attempt = std::make_shared<Attempt>(std::move(target), path);
    attempt->done.emplace(std::move(tx));
    PendingGuard pending(inner, attempt);
    const bool stream = path.is_stream();

    std::shared_ptr<SessionInner> got;
    std::optional<LinkError> failure;
    for (;;) {
        auto made = inner->new_initiation(attempt);
        if (!made) {
            failure = made.error();
            break;
        }
        pending.indices.push_back(made->first);
        (void)co_await path.send(made->second);

        const Instant wait_until = stream ? deadline
                                          : std::min(deadline, std::chrono::steady_clock::now() +
                                                                   inner->config.resend_interval);
        // `||` drops the result of a wait that ends after the winner, and a
        // receive woken just as the resend timer fires has already taken the
        // session from the queue: settle keeps it whichever side won.
        std::optional<std::optional<std::shared_ptr<SessionInner>>> received;
        std::exception_ptr receive_error;
        auto r = co_await (velkaron_platform::timer::detail::settle(rx.recv(), received,
                                                                    receive_error) ||
                           wait_cancel(cancel ? &*cancel : nullptr, wait_until) ||
                           sleep_until(wait_until));
        if (received) {
            if (*received && **received) {
                got = std::move(**received);
                break;
            }
            failure = LinkError::of(LinkError::Kind::Timeout);
            break;
        }
        // The receive ended first only by failing: this connect is being
        // cancelled.
        if (r.index() == 0) std::rethrow_exception(receive_error);
        if (r.index() == 1) {
            failure = LinkError::of(LinkError::Kind::Timeout);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            failure = LinkError::of(LinkError::Kind::Timeout);
            break;
        }
    }
    pending.release();
    if (failure) co_return R(std::unexpected(std::move(*failure)));
    path_guard.armed = false;

    Session session(std::move(got));
    auto left = deadline - std::chrono::steady_clock::now();
    if (left < Duration::zero()) left = Duration::zero();
    auto admitted = co_await velkaron_platform::timer::timeout(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(left),
        session.wait_admitted());
    if (!admitted) {
        session.close("timeout");
        co_return R(std::unexpected(LinkError::of(LinkError::Kind::Timeout)));
    }
    if (!*admitted) co_return R(std::unexpected(admitted->error()));
    co_return R(std::move(session));
}

}  // namespace velkaron_link::endpoint
