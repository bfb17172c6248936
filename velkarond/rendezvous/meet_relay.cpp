// Relaying: a channel through a helper's session, then a connect through it.

#include "link/endpoint.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/rendezvous/call.hpp"
#include "velkarond/rendezvous/meet.hpp"
#include "velkarond/rendezvous/reach.hpp"

namespace velkarond::rendezvous {

asio::awaitable<std::expected<void, Error>> relay(daemon::Daemon& hub, daemon::SessionRef helper, Key32 device,
                                                  HybridPublicKey peer, Record request) {
    using Out = std::expected<void, Error>;
    using velkaron_link::LinkError;
    auto answer = co_await call(service::relay, helper, std::move(request));
    if (!answer) co_return Out(std::unexpect, answer.error());
    const auto op = answer->opt_uint(0);
    if (!op || *op != 1u) co_return Out(std::unexpect, Error("refused"));
    const auto id = answer->opt_uint(1);
    if (!id || !*id || **id > 0xFFFF'FFFFu) co_return Out(std::unexpect, Error("no channel"));
    const Key32 link = peer.x25519();
    if (reached(hub, link)) co_return Out();
    const auto addr = helper->remote_addr();
    const auto* through = helper->link();
    if (!addr || !through) co_return Out(std::unexpect, Error("no address"));
    auto target = velkaron_link::endpoint::Target::make(*addr, velkaron_link::carrier::CarrierKind::Udp, peer)
                      .through(*through, static_cast<std::uint32_t>(**id));
    target.limit = std::chrono::duration_cast<velkaron_link::Duration>(punch_limit);
    auto got = co_await hub.endpoint.connect(std::move(target));
    if (got) {
        logger("velkarond::rendezvous").info("reached {} through a relay", daemon::short_peer(device));
        hub.sessions->on_session(daemon::link_session(std::move(*got)));
        co_return Out();
    }
    const auto& e = got.error();
    if (e.kind == LinkError::Kind::Closed && e.reason &&
        e.reason->kind == velkaron_link::conn::CloseReason::Kind::Replaced && reached(hub, link)) {
        co_return Out();
    }
    co_return Out(std::unexpect, Error(e.display()));
}

}  // namespace velkarond::rendezvous
