/*
 * Keeps a port open on the router for this device: one long-running coroutine asks for it, renews
 * it, and gives it back when asking is switched off. It asks only while the router is recognized
 * and the network is marked as the user's own. The mapping, its start time and the last failure
 * live in the hub's environment under mapping_mutex, where external() and router() read them. The
 * mutex is held for short blocks without a co_await, and the mapping is taken out before it is
 * released.
 */
#include "velkarond/environment/keeper.hpp"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>

#include "link/carrier.hpp"
#include "platform/timer.hpp"
#include "platform/udp.hpp"
#include "velkarond/environment/outside.hpp"
#include "velkarond/environment/upnp.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/placement.hpp"

namespace velkarond::networks {

// Tries what is already known first, and otherwise sends to the gateway so that the system has to
// resolve its hardware address, then looks again. None means the router stayed unknown.
asio::awaitable<std::optional<Mac>> find_router(const Env& env) {
    using namespace std::chrono_literals;
    if (auto now = router_now(env)) co_return now;
    // With a test router configured, the real network is left alone.
    if (test_router(env)) co_return std::nullopt;
    const auto gateway = gateway_ip();
    if (!gateway) co_return std::nullopt;
    namespace udp = velkaron_platform::udp;
    auto socket = udp::Socket::bind(co_await asio::this_coro::executor, udp::Endpoint(asio::ip::address_v4::any(), 0));
    if (!socket) co_return std::nullopt;
    // The datagram is empty and no reply is awaited; sending it is what triggers the address
    // lookup, so the result of the send does not matter.
    const udp::Endpoint discard(asio::ip::address_v4(*gateway), 9);
    // The waits are 200, 400 and 800 ms, so an unknown router costs about 1.4 s.
    auto wait = std::chrono::milliseconds(200);
    for (int i = 0; i < 3; ++i, wait *= 2) {
        (void)(*socket)->try_send_to({}, discard);
        co_await velkaron_platform::timer::sleep(wait);
        if (auto found = router_now(env)) {
            (*socket)->close();
            co_return found;
        }
    }
    (*socket)->close();
    co_return std::nullopt;
}

}  // namespace velkarond::networks

namespace velkarond::portmap {

namespace {

using namespace std::chrono_literals;
using Clock = environment::Clock;

spdlog::logger& log() { return logger("velkarond::portmap"); }

// What a renewal needs of the mapping held before, so that it can ask for the same external port
// again.
struct Previous {
    Protocol protocol;
    std::uint16_t external_port;
};

// The nonce is not stored with the mapping but computed again from the signing seed and the
// internal port. A release must therefore pass the internal port the mapping was made for, not the
// current one.
Nonce nonce_of(daemon::Daemon& hub, std::uint16_t port) {
    const auto seed = hub.keys->signing->seed();
    return nonce_for(seed.bytes(), port);
}

bool stopped(daemon::Daemon& hub) { return hub.stopping.get(); }

// A switched-off keeper's one wait of its own: a backstop far longer than
// any period, so that the keeper's waits stay on its surroundings' clock.
constexpr auto OFF_LOOK = std::chrono::hours(1);

// Until asking routers is switched on, or the hub stops. Both settings it
// depends on, this device's and the account's, move the change counter, so
// the keeper sleeps until that moves rather than looking every second.
asio::awaitable<void> until_routers_on(daemon::Daemon& hub, const environment::Surroundings& around) {
    using namespace asio::experimental::awaitable_operators;
    const auto is_stopped = [](bool v) { return v; };
    auto changes = hub.changes.subscribe();
    auto stop = hub.stopping.subscribe();
    // The counter also moves for unrelated changes, so the condition is tested again after each
    // wake.
    while (!stopped(hub) && !networks::routers_on(hub)) {
        auto woke = co_await (changes.changed() || stop.wait_for(is_stopped) || around.sleep(OFF_LOOK));
        if (woke.index() == 0 && !std::get<0>(woke)) co_return;  // the hub is gone
    }
}

bool is_mine_now(daemon::Daemon& hub) {
    const auto c = networks::current(hub);
    return c && c->mark.mine;
}

// The two passes of Asking: a port where another own device is reached is
// given back, and the port derived from the nonce asked for instead.
asio::awaitable<Outcome> ask_mine(daemon::Daemon& hub, std::uint16_t port, std::optional<Previous> previous) {
    const auto& around = hub.environment.surroundings;
    const Nonce nonce = nonce_of(hub, port);
    const std::optional<std::uint16_t> previous_upnp =
        previous && previous->protocol == Protocol::Upnp ? std::optional(previous->external_port) : std::nullopt;
    // A renewal suggests the external port it already has, which keeps the address other devices
    // know; a first request suggests the internal port.
    const std::uint16_t suggested = previous ? previous->external_port : port;
    auto first = co_await ask_router(around, previous_upnp, port, suggested, nonce);
    auto* m = std::get_if<Mapping>(&first);
    if (!m) co_return first;
    const auto claimed = reached_there(hub, m->external);
    // Another own device may already be reached at this address through a forwarding on the
    // router; keeping the mapping would put two devices on one address.
    if (!claimed) co_return first;
    log().info("the router gives {}, where your {} is reached: giving it back", socket_addr_text(m->external), *claimed);
    // Given back before the second request, so that this device does not hold two ports.
    co_await release(around, *m, nonce);
    // No previous port is passed, since that mapping has just been released.
    auto second = co_await ask_router(around, std::nullopt, port, derived_port(nonce), nonce);
    auto* m2 = std::get_if<Mapping>(&second);
    if (!m2) co_return second;
    const auto claimed_again = reached_there(hub, m2->external);
    if (!claimed_again) co_return second;
    // After a second clash the port is given back too and the failure is reported; there is no
    // third try.
    co_await release(around, *m2, nonce);
    co_return Failed{forwarded_elsewhere(m2->external.port, *claimed_again)};
}

}  // namespace

// Half the lifetime leaves time to try again before the mapping runs out: 7200 s renews after 3600
// s. The floor of 120 keeps a router that grants 0 or 30 s from being asked more than once a
// minute.
std::chrono::seconds renewal_after(std::uint32_t lifetime) {
    return std::chrono::seconds(std::max<std::uint32_t>(lifetime, 120) / 2);
}

// Maps the first two nonce bytes into 1024 to 65534, clear of the low ports: 0 gives 1024, 64510
// gives 65534, and from 64511 on it starts again at 1024, up to 2048 for 65535.
std::uint16_t derived_port(const Nonce& nonce) {
    const std::uint32_t n = std::uint32_t(nonce[0]) << 8 | nonce[1];
    return static_cast<std::uint16_t>(n < 64511 ? n + 1024 : n + 2049 - 65536);
}

std::optional<std::uint16_t> internal_port(daemon::Daemon& hub) {
    const auto& addr = hub.endpoint.udp_addr();
    if (!addr) return std::nullopt;
    // An endpoint bound to loopback, 127.x.x.x or ::1, cannot be reached through a router, so
    // there is no port to map.
    if (!addr->v6 && addr->ip[0] == 127) return std::nullopt;
    std::array<std::uint8_t, 16> one{};
    one[15] = 1;
    if (addr->v6 && addr->ip == one) return std::nullopt;
    return addr->port;
}

std::string forwarded_elsewhere(std::uint16_t port, std::string_view device) {
    return "port " + std::to_string(port) + " is forwarded to " + std::string(device) + "; this device gets none";
}

// Looks for the address first among the endpoints the own hosts have been granted, then in the
// address book, and returns the name of the first device that matches. Without an identity there
// are no other devices to compare with.
std::optional<std::string> reached_there(daemon::Daemon& hub, const SocketAddr& address) {
    std::vector<std::pair<core::Id, std::optional<core::Id>>> devices;  // device key, link key
    std::vector<core::OwnHost> hosts;
    {
        // Keys and hosts are copied out inside this block, so core is no longer held during the
        // lookups below.
        auto core = hub.core();
        if (!core->identity) return std::nullopt;
        const auto state = core->identity->log.state();
        const auto me = hub.keys->signing->public_key();
        for (const auto& [key, info] : state->keys) {
            // This device's own entry must not match, or its own mapping would look taken at each
            // renewal.
            if (std::ranges::equal(key, me)) continue;
            std::optional<core::Id> link;
            if (info.link) link = info.link->x25519();
            devices.emplace_back(key, link);
        }
        hosts = core->own_hosts();
    }
    for (const auto& [device, link] : devices) {
        bool found = false;
        for (const auto& h : hosts) {
            // A host may be listed under the device key or under the link key, so either one
            // matches.
            if (h.host_key != device && (!link || h.host_key != *link)) continue;
            for (const auto& e : h.grant.endpoints)
                if (const auto a = e.socket_addr(); a && socket_addr_of(*a) == address) found = true;
        }
        if (!found && hub.book) {
            const auto known = hub.book->known_addrs(device);
            found = std::ranges::find(known, address) != known.end();
        }
        if (found) return daemon::device_name(hub, device);
    }
    return std::nullopt;
}

// A mapping past its lifetime counts as none even before the keeper has cleared it: one of 120 s
// taken at second 100 is gone from second 220.
std::optional<SocketAddr> external(daemon::Daemon& hub) {
    const auto now = hub.environment.surroundings.now();
    std::lock_guard lock(hub.environment.mapping_mutex);
    const auto& m = hub.environment.mapping;
    if (!m.since) return std::nullopt;
    if (now - *m.since >= std::chrono::seconds(m.mapping.lifetime)) return std::nullopt;
    return m.mapping.external;
}

bool keeper_running(daemon::Daemon& hub) {
    std::lock_guard lock(hub.environment.mapping_mutex);
    return hub.environment.mapping.running;
}

void start_keeper(daemon::Daemon& hub) {
    // The hub is handed over as a shared pointer that keep() takes by value, so the hub lives as
    // long as the keeper's coroutine does.
    hub.runtime.spawn([hub = hub.shared_from_this()]() { return keep(hub); });
}

// The mapping and nonce are taken by value because the caller's state may change while this waits.
// Nothing is reported back: a router that does not answer leaves the caller going on as if the
// port were returned.
asio::awaitable<void> release(const environment::Surroundings& around, Mapping mapping, Nonce nonce) {
    const auto to = gateway(around.env);
    if (mapping.protocol == Protocol::Upnp) {
        std::optional<asio::ip::address> expected;
        // The gateway's address is passed to the search as the expected one; without a gateway the
        // search still runs, whereas the other two protocols have nobody to ask.
        if (to) {
            if (!to->v6) {
                expected = asio::ip::address_v4({to->ip[0], to->ip[1], to->ip[2], to->ip[3]});
            } else {
                asio::ip::address_v6::bytes_type b{};
                std::copy(to->ip.begin(), to->ip.end(), b.begin());
                expected = asio::ip::address_v6(b);
            }
        }
        const auto description = around.env.text("VELKARON_TEST_UPNP");
        auto found = co_await upnp::find(description, expected);
        if (found) co_await upnp::unmap(*found, mapping.external.port);
        co_return;
    }
    if (!to) co_return;
    auto connected = co_await connect_to(*to);
    if (!connected) co_return;
    auto& socket = *connected->socket;
    if (mapping.protocol == Protocol::Pcp) {
        // A lifetime of 0 is how PCP deletes a mapping, and the router matches it by the nonce it
        // was made with.
        const auto request = pcp_request(connected->local, mapping.internal_port, mapping.external.port, 0, nonce);
        const Reader<Answer> read = [&](std::span<const std::uint8_t> b) {
            return pcp_answer(b, mapping.internal_port, nonce);
        };
        (void)co_await ask<Answer>(socket, *to, request, read);
    } else {
        // In NAT-PMP a request with lifetime 0 and external port 0 deletes the mapping of that
        // internal port.
        const auto request = natpmp_map_request(mapping.internal_port, 0, 0);
        const Reader<NatMapping> read = [&](std::span<const std::uint8_t> b) {
            return natpmp_mapping(b, mapping.internal_port);
        };
        (void)co_await ask<NatMapping>(socket, *to, request, read);
    }
    socket.close();
}

velkaron_interface::table::Router router(daemon::Daemon& hub) {
    velkaron_interface::table::Router out{};
    out.on = networks::routers_on(hub);
    out.this_device = hub.config()->port_mapping;
    {
        auto core = hub.core();
        const auto state = networks::account_state(*core);
        // When the account's state cannot be read, the account is taken to allow it.
        out.everywhere = !state || networks::account_allows(**state);
    }
    const auto now = hub.environment.surroundings.now();
    {
        std::lock_guard lock(hub.environment.mapping_mutex);
        const auto& m = hub.environment.mapping;
        if (m.since) {
            out.external = socket_addr_text(m.mapping.external);
            out.protocol = protocol_name(m.mapping.protocol);
            const auto held = std::chrono::duration_cast<std::chrono::seconds>(now - *m.since).count();
            // With 7200 s granted and 3000 s gone, 4200 are left. An expired mapping is still
            // shown, with 0, until the keeper replaces or clears it.
            out.seconds_left = held >= m.mapping.lifetime ? 0 : std::uint64_t(m.mapping.lifetime - held);
        } else {
            out.error = m.failure;
        }
    }
    for (const auto& n : outside::named(hub)) out.named.push_back(socket_addr_text(n.addr));
    out.network = networks::network(hub);
    return out;
}

asio::awaitable<void> keep(std::shared_ptr<daemon::Daemon> hub_ptr) {
    auto& hub = *hub_ptr;
    auto& held = hub.environment;
    {
        // Testing and setting the flag in one hold lets just one of two simultaneous starts go on.
        std::lock_guard lock(held.mapping_mutex);
        if (held.mapping.running) co_return;
        held.mapping.running = true;
    }
    const auto& around = held.surroundings;
    const auto& env = around.env;
    // This lambda is a coroutine that uses its captures by reference, so it has to be awaited
    // while keep() is still running, as each call below does.
    const auto tick = [&]() -> asio::awaitable<void> { co_await outside::tick(hub_ptr); };

    while (!stopped(hub)) {
        // Look.
        const auto port = internal_port(hub);
        std::optional<Previous> previous;
        {
            std::lock_guard lock(held.mapping_mutex);
            // A mapping made for another internal port is no use as a starting point; the next
            // request then begins afresh.
            if (held.mapping.since && port && held.mapping.mapping.internal_port == *port)
                previous = Previous{held.mapping.mapping.protocol, held.mapping.mapping.external.port};
        }

        if (!networks::routers_on(hub)) {
            // Switched off.
            std::optional<Mapping> given;
            {
                std::lock_guard lock(held.mapping_mutex);
                if (held.mapping.since) given = held.mapping.mapping;
                // Cleared before the release is awaited, so external() stops reporting the address
                // while the router is still being asked.
                held.mapping.since.reset();
            }
            if (given) {
                co_await release(around, *given, nonce_of(hub, given->internal_port));
                hub.bump();
            }
            {
                std::lock_guard lock(held.mapping_mutex);
                // Being switched off is no failure, so router() shows no error from earlier
                // attempts.
                held.mapping.failure.reset();
            }
            co_await tick();
            co_await until_routers_on(hub, around);
            continue;
        }

        // Without a port there is nothing to ask for, so the router is just looked up and no
        // datagrams are sent to find it.
        const auto router = port ? co_await networks::find_router(env) : networks::router_now(env);
        std::optional<std::string> reason;
        if (!router) {
            reason = "not asked: this device cannot tell which network it is on";
        } else if (!is_mine_now(hub)) {
            reason = "not asked: this is not a network you said is yours";
        }
        if (reason) {
            // Not asked: the mapping is forgotten, not given back, since the
            // router may be another one.
            bool had = false;
            {
                std::lock_guard lock(held.mapping_mutex);
                held.mapping.failure = *reason;
                had = held.mapping.since.has_value();
                held.mapping.since.reset();
            }
            if (had) hub.bump();
            co_await tick();
            while (!stopped(hub)) {
                co_await around.sleep(1s);
                // Any of these can change the answer, so the outer loop starts over and decides
                // again from the top.
                if (networks::router_now(env) != router || !networks::routers_on(hub) || is_mine_now(hub)) break;
            }
            continue;
        }

        // The wait that stays in force when there is no port or the request fails; a mapping
        // replaces it with its renewal time.
        Clock::duration wait = not_asked_wait;
        if (port) {
            auto outcome = co_await ask_mine(hub, *port, previous);
            if (auto* m = std::get_if<Mapping>(&outcome)) {
                wait = renewal_after(m->lifetime);
                // Read before the new mapping is stored, or the comparison below would see the new
                // address on both sides.
                const auto before = external(hub);
                log().info("the router gives {} ({})", socket_addr_text(m->external), protocol_name(m->protocol));
                {
                    std::lock_guard lock(held.mapping_mutex);
                    held.mapping.mapping = *m;
                    held.mapping.since = around.now();
                    held.mapping.failure.reset();
                }
                // A renewal that keeps the address moves no counter, so waiters on the hub's
                // changes are not woken for nothing.
                if (before != m->external) hub.bump();
            } else if (auto* f = std::get_if<Failed>(&outcome)) {
                log().debug("port from the router: {}", f->message);
                std::lock_guard lock(held.mapping_mutex);
                // Forgets the old mapping as well, so a failed renewal stops the address from
                // being reported even if some lifetime was left.
                held.mapping.since.reset();
                held.mapping.failure = f->message;
            }
            co_await tick();
        }

        // Wait.
        const auto deadline = around.now() + wait;
        while (!stopped(hub)) {
            const auto now = around.now();
            if (now >= deadline) break;
            // Sleeping in steps of at most 1 s lets a stop, a new port, another router or a
            // changed setting be noticed within about a second, though a renewal may be an hour
            // away. The deadline is fixed beforehand, so the steps do not push it back.
            co_await around.sleep(std::min<Clock::duration>(deadline - now, 1s));
            if (internal_port(hub) != port || !networks::routers_on(hub) || networks::router_now(env) != router ||
                !is_mine_now(hub))
                break;
            if (outside::due(hub)) co_await tick();
        }
    }
}

}  // namespace velkarond::portmap
