// Punching: all addresses at once, over UDP, the first session stopping the rest.

#include <memory>

#include "link/endpoint.hpp"
#include "platform/channel.hpp"
#include "platform/watch.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/rendezvous/meet.hpp"

namespace velkarond::rendezvous {

namespace {

using velkaron_link::LinkError;
using velkaron_link::endpoint::Target;
using Outcome = std::expected<velkaron_link::session::Session, LinkError>;

}  // namespace

std::string optional_addr_text(const std::optional<SocketAddr>& addr) {
    return addr ? "Some(" + socket_addr_text(*addr) + ")" : std::string("None");
}

asio::awaitable<void> punch(std::vector<SocketAddr> addresses, daemon::Daemon& hub, HybridPublicKey peer) {
    if (addresses.empty()) co_return;
    const Key32 link = peer.x25519();
    velkaron_platform::watch::Sender<bool> stop{false};
    auto [done, results] = velkaron_platform::channel::unbounded<std::optional<Outcome>>();
    const auto endpoint = hub.endpoint;
    for (const auto& addr : addresses) {
        auto target = Target::make(addr, velkaron_link::carrier::CarrierKind::Udp, peer).unless(stop.subscribe());
        target.limit = std::chrono::duration_cast<velkaron_link::Duration>(punch_limit);
        // A task that ends abnormally still reports, as nothing.
        (void)hub.runtime.spawn([endpoint, done, target = std::move(target)]() mutable -> asio::awaitable<void> {
            struct Report {
                velkaron_platform::channel::UnboundedSender<std::optional<Outcome>> to;
                std::optional<Outcome> outcome;
                ~Report() { (void)to.send(std::move(outcome)); }
            } report{done, std::nullopt};
            auto got = co_await endpoint.connect(std::move(target));
            report.outcome = std::move(got);
        });
    }
    for (std::size_t left = addresses.size(); left > 0; --left) {
        auto next = co_await results.recv();
        if (!next) break;
        if (!*next) continue;
        auto& outcome = **next;
        if (outcome) {
            stop.send(true);
            log().info("reached {} at {}", daemon::short_peer(link), optional_addr_text(outcome->remote_addr()));
            hub.sessions->on_session(daemon::link_session(std::move(*outcome)));
        } else if (outcome.error().kind != LinkError::Kind::Closed) {
            log().debug("punching to {}: {}", daemon::short_peer(link), outcome.error().display());
        }
    }
}

}  // namespace velkarond::rendezvous
