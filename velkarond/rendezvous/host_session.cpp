// Host sessions: reuse, wait for a visit under way, or open with the token's secret.

#include "velkarond/rendezvous/host_session.hpp"

// g++ 12 inlines Asio's coroutine frame allocation and release into some
// larger coroutines and then reports them as mismatched, which they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "crypto/derive.hpp"
#include "link/endpoint.hpp"
#include "platform/timer.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/rendezvous/reach_state.hpp"

namespace velkarond::rendezvous {

namespace {

using Out = std::expected<std::pair<daemon::SessionRef, bool>, Error>;
using velkaron_link::LinkError;
using velkaron_link::carrier::CarrierKind;
using velkaron_link::endpoint::Target;

Target invitation(const SocketAddr& addr, CarrierKind carrier, const daemon::Key32& host,
                  const velkaron_crypto::secret::Secret32& secret, std::chrono::seconds limit) {
    auto target = Target::invitation(addr, carrier, host, secret.bytes());
    // Invitation dials to a host: the link sends no identity of this device.
    target.anonymous = true;
    target.limit = std::chrono::duration_cast<velkaron_link::Duration>(limit);
    return target;
}

}  // namespace

asio::awaitable<std::expected<std::pair<daemon::SessionRef, bool>, Error>> dial_host(
    daemon::Daemon& hub, velkaron_space::relationship::Reach host, SocketAddr addr) {
    using namespace std::chrono_literals;
    const auto secret = velkaron_crypto::derive::derive(velkaron_crypto::derive::DeriveContext::Token, host.token);
    if (hub.endpoint.udp_addr()) {
        auto got = co_await hub.endpoint.connect(invitation(addr, CarrierKind::Udp, host.host, secret, 2s));
        if (got) co_return Out(std::pair{daemon::link_session(std::move(*got)), true});
        if (got.error().kind == LinkError::Kind::Closed) co_return Out(std::unexpect, Error(got.error().display()));
        logger("velkarond::rendezvous").debug("over UDP: {}", got.error().display());
    }
    auto got = co_await hub.endpoint.connect(invitation(addr, CarrierKind::Tcp, host.host, secret, 3s));
    if (!got) co_return Out(std::unexpect, Error(got.error().display()));
    co_return Out(std::pair{daemon::link_session(std::move(*got)), true});
}

asio::awaitable<std::expected<HostVisit, Error>> host_session(daemon::Daemon& hub,
                                                              velkaron_space::relationship::Reach host,
                                                              SocketAddr addr, bool fresh) {
    using namespace std::chrono_literals;
    using Visit = std::expected<HostVisit, Error>;
    if (host.host == hub.keys->link->public_key().x25519()) co_return Visit(std::unexpect, Error("that host is this device"));
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::shared_ptr<void>> guard;
    for (;;) {
        if (!fresh) {
            if (auto s = hub.sessions->session(host.host); s && !s->is_closed()) co_return HostVisit(s, false);
            if (auto shared = share_host(hub, host.host)) co_return std::move(*shared);
        }
        if (!links_of(hub).going_to) break;
        guard = links_of(hub).going_to(host.host);
        if (guard) {
            if (fresh) break;
            // Whoever held the guard may have opened one to share.
            if (auto s = hub.sessions->session(host.host); s && !s->is_closed()) co_return HostVisit(s, false);
            if (auto shared = share_host(hub, host.host)) co_return std::move(*shared);
            break;
        }
        if (std::chrono::steady_clock::now() - start >= 5s) co_return Visit(std::unexpect, Error("that host is in use"));
        co_await velkaron_platform::timer::sleep(100ms);
    }
    // A dial of the hub's to the host under way makes a session that all
    // of this can use; one of the token's own would cut it.
    if (!fresh && hub.sessions) {
        if (auto s = co_await hub.sessions->dialer().settled(host.host)) co_return HostVisit(std::move(s), false);
        if (auto s = hub.sessions->session(host.host); s && !s->is_closed()) co_return HostVisit(s, false);
    }
    const Key32 key = host.host;
    const auto token = host.token;
    auto got = co_await dial_host(hub, std::move(host), addr);
    if (!got) co_return Visit(std::unexpect, std::move(got.error()));
    // Shared before the guard goes, so that no visit after it dials again.
    co_return opened_host(hub, key, token, std::move(got->first));
}

}  // namespace velkarond::rendezvous
