/*
 * Builds the hub's Discovery and ties it to the hub through callbacks. wire_discovery stores the
 * object and sets the sessions' start hook; from then on discovery pulls its settings through
 * discovery_inputs, and its secrets, contact keys and link checks through the functions core_of
 * fills in. Callbacks that need the hub hold it weakly and lock it anew on each call, so a hub
 * that is gone gives an empty or switched-off answer.
 */
#include "velkarond/peers/discovery_start.hpp"

#include <algorithm>

#include "contact/discovery.hpp"
#include "crypto/secret.hpp"
#include "platform/netlink.hpp"
#include "velkarond/environment/networks.hpp"
#include "velkarond/environment/presence.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/pair/held.hpp"
#include "velkarond/peers/discovery_lan.hpp"
#include "velkarond/rendezvous/near_found.hpp"

namespace velkarond::daemon {

namespace {

// The contacts' presence values as the keys their tags are made under;
// the values themselves are wiped once read.
std::vector<std::pair<Key32, Key32>> contact_tag_keys(const core::Core& core) {
    std::vector<std::pair<Key32, Key32>> out;
    // The reference is not const, so that the wipe below clears the value itself and not a copy of
    // it.
    for (auto& [person, value] : presence::of_contacts(core)) {
        const auto key = velkaron_contact::discovery::presence_key(value);
        velkaron_crypto::secret::wipe(value);
        Key32 bytes{};
        std::ranges::copy(key.bytes(), bytes.begin());
        out.emplace_back(person, bytes);
    }
    return out;
}

DiscoveryCore core_of(Daemon& hub) {
    // The task may outlive the hub at the end of the process: it then finds
    // nothing and recognises nobody.
    std::weak_ptr<Daemon> weak = hub.weak_from_this();
    DiscoveryCore core;
    core.discovery_secret = [weak]() -> std::optional<Key32> {
        auto h = weak.lock();
        if (!h) return std::nullopt;
        return h->core()->discovery_secret();
    };
    core.presence_secret = [weak]() -> std::optional<Key32> {
        auto h = weak.lock();
        if (!h) return std::nullopt;
        return presence::advertised(*h->core());
    };
    core.fingerprint = [weak]() -> std::uint64_t {
        auto h = weak.lock();
        return h ? h->core()->state_version() : 0;
    };
    core.presence_values = [weak] {
        auto h = weak.lock();
        return h ? contact_tag_keys(*h->core()) : std::vector<std::pair<Key32, Key32>>{};
    };
    // The environment is copied into the callback, which therefore works without locking the hub.
    core.on_local_link = [env = hub.environment.surroundings.env](const asio::ip::address& ip) {
        return networks::on_local_link(ip, env);
    };
    // Asked by the discovery task alone.
    if (auto changes = velkaron_platform::netlink::Changes::open()) {
        // The shared_ptr keeps the callback copyable, as std::function requires, and lets its
        // copies ask the same Changes. If opening fails, links_moved stays unset and look-ups are
        // repeated every tick.
        core.links_moved = [changes = std::make_shared<velkaron_platform::netlink::Changes>(std::move(*changes))] {
            return changes->moved();
        };
    }
    core.found_near = [weak](const Key32& person, const SocketAddr& at) {
        auto h = weak.lock();
        if (!h) return;
        // The nearby-contact task holds the hub until it ends.
        (void)h->runtime.spawn(rendezvous::found_near(h, person, at));
    };
    return core;
}

}  // namespace

DiscoveryInputs discovery_inputs(Daemon& hub) {
    DiscoveryInputs in;
    {
        auto c = hub.config();
        in.discovery = c->discovery;
        in.no_discovery = c->this_run.no_discovery;
        in.mdns_port = c->mdns_port;
        in.run_mdns_port = c->this_run.mdns_port;
        in.listen = c->listen;
    }
    in.test_interface = hub.environment.surroundings.env.text("VELKARON_TEST_MDNS_INTERFACE");
    // The UDP address wins where there are both; with neither, the field stays empty.
    in.listening = hub.endpoint.udp_addr() ? hub.endpoint.udp_addr() : hub.endpoint.tcp_addr();
    return in;
}

void wire_discovery(Daemon& hub) {
    // The hub must already be owned by a shared_ptr here, or this pointer is empty and each later
    // lock fails. A strong pointer in the start hook would form a cycle, as the hub holds the
    // sessions that hold the hook.
    std::weak_ptr<Daemon> weak = hub.weak_from_this();
    discovery_state::of(hub).lan = std::make_shared<Discovery>(
        hub.sessions, mdns_lan(hub.runtime), core_of(hub),
        [weak] {
            auto h = weak.lock();
            if (h) return discovery_inputs(*h);
            DiscoveryInputs off;
            // Needed because the field defaults to true.
            off.discovery = false;
            return off;
        },
        hub.stopping.subscribe());
    hub.sessions->start_discovery = [weak] {
        auto h = weak.lock();
        if (!h) return;
        if (const auto& lan = discovery_state::of(*h).lan) lan->start_discovery();
    };
}

}  // namespace velkarond::daemon
