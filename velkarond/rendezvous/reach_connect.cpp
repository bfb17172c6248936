// Connecting at a plain address: UDP within 2 s when the link has a UDP
// socket, then, on anything but a closed session, TCP within 3 s.

#include "platform/watch.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/rendezvous/reach.hpp"

namespace velkarond::rendezvous {

asio::awaitable<std::expected<daemon::SessionRef, velkaron_link::LinkError>> connect_at(daemon::Daemon& hub,
                                                                                         SocketAddr addr,
                                                                                         HybridPublicKey key) {
    using velkaron_link::LinkError;
    using velkaron_link::carrier::CarrierKind;
    auto& dialer = hub.sessions->dialer();
    velkaron_platform::watch::Sender<bool> never(false);
    if (dialer.has_udp()) {
        auto got = co_await dialer.connect(addr, CarrierKind::Udp, key, std::chrono::seconds(2), never.subscribe());
        if (got || got.error().kind == LinkError::Kind::Closed) co_return got;
        logger("velkarond::rendezvous").debug("over UDP: {}", got.error().display());
    }
    co_return co_await dialer.connect(addr, CarrierKind::Tcp, key, std::chrono::seconds(3), never.subscribe());
}

}  // namespace velkarond::rendezvous
