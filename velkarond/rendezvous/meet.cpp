// A meeting: punch, then the tie-broken relay through the helpers.

#include <algorithm>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/rendezvous/call_ask.hpp"
#include "velkarond/rendezvous/meet.hpp"
#include "velkarond/rendezvous/reach_state.hpp"
#include "velkarond/rendezvous/records.hpp"

namespace velkarond::rendezvous {

bool relays_first(const Key32& own, const Key32& peer) {
    return std::ranges::lexicographical_compare(own, peer);
}

asio::awaitable<void> meet(daemon::Daemon& hub, Key32 device, HybridPublicKey peer,
                           std::vector<SocketAddr> addresses) {
    auto meeting = state::begin_meeting(hub, device, addresses);
    if (!meeting) co_return;
    co_await punch(addresses, hub, peer);
    const Key32 link = peer.x25519();
    if (!relays_first(hub.keys->link->public_key().x25519(), link)) co_return;
    for (auto& helper : own_helpers(hub)) {
        if (hub.sessions->is_online(link)) break;
        if (helper->peer_key() == link) continue;
        auto request = relay_request(std::nullopt, device);
        auto done = co_await relay(hub, helper, device, peer, std::move(request));
        if (done) break;
        logger("velkarond::rendezvous").debug("relaying to {}: {}", daemon::short_peer(device), done.error().message());
    }
}

}  // namespace velkarond::rendezvous
