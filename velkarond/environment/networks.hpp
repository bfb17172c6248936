#pragma once
// Where the device is: the IPv4 routes and neighbours, the default gateway
// and the router's hardware address that names the network, the subnets on
// the local link and the sweep list; the user's marks of networks in the
// account space, and the switch that lets the daemon ask routers for ports.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "interface/table/daemon.hpp"
#include "space/state.hpp"
#include "velkarond/hub/env.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::networks {

using Ipv4 = std::array<std::uint8_t, 4>;
using Mac = std::array<std::uint8_t, 6>;

struct Route {
    Ipv4 destination{};
    std::uint32_t metric = 0;
    std::uint8_t prefix_len = 0;
    bool has_gateway = false;
    Ipv4 next_hop{};
    friend bool operator==(const Route&, const Route&) = default;
};

struct NeighbourEntry {
    Ipv4 ip{};
    Mac mac{};
    friend bool operator==(const NeighbourEntry&, const NeighbourEntry&) = default;
};

struct Subnet {
    Ipv4 network{};
    Ipv4 mask{};
    friend bool operator==(const Subnet&, const Subnet&) = default;
};

// The system's tables, read afresh on every call; none when they cannot be
// read. Netlink when a socket opens, else the kernel's text tables.
namespace system {
std::optional<std::vector<Route>> routes();
std::optional<std::vector<NeighbourEntry>> neighbours();
}  // namespace system

// The default route with the lowest metric, the first on equal metrics.
std::optional<Ipv4> default_route(const std::vector<Route>& routes);
std::optional<Ipv4> gateway_ip();

// VELKARON_TEST_ROUTER_MAC: not set (none), or set, when it reads or not.
struct TestRouter {
    std::optional<Mac> mac;  // none: set to something that does not read
};
std::optional<TestRouter> test_router(const Env& env = Env::system());

// The router's hardware address: the test override alone when set, else the
// gateway's usable neighbour entry. Sends nothing.
std::optional<Mac> router_now(const Env& env = Env::system());
std::optional<Mac> router_in(const std::optional<Ipv4>& gateway,
                             const std::optional<std::vector<NeighbourEntry>>& neighbours);

std::optional<Mac> parse_router(std::string_view text);
std::string router_text(const Mac& mac);

std::vector<Subnet> subnets_of(const std::vector<Route>& routes);
std::optional<std::vector<Subnet>> link_subnets();
inline std::optional<std::vector<Subnet>> subnets() { return link_subnets(); }

std::vector<Ipv4> sweep_range(const Ipv4& own, const std::vector<Subnet>& subnets);

bool on_local_link(const asio::ip::address& address, const Env& env = Env::system());
// The same test over given subnets (none: the table could not be read).
bool on_local_link_in(const asio::ip::address& address,
                      const std::optional<std::vector<Subnet>>& subnets, const Env& env);

// The kernel's text tables, for systems without rows.
// /proc/net/arp: the hardware address of a complete entry for `ip`.
std::optional<Mac> arp_lookup(std::string_view text, const Ipv4& ip);
// /proc/net/route: the subnets of the routes without a gateway.
std::vector<Subnet> on_link_subnets(std::string_view text);

// ---- the account's marks and the asking switch ----

struct Mark {
    bool known = false;
    bool mine = false;
    std::optional<std::string> name;
    friend bool operator==(const Mark&, const Mark&) = default;
};

// The account setting "ask routers" (on until a device turns it off).
bool account_allows(const velkaron_space::state::State& account);

std::vector<core::SpaceOp> mark_ops(const velkaron_space::state::State& account, const Mac& mac,
                                    bool mine, const std::optional<std::string>& name);
Mark marked(const velkaron_space::state::State& account, const Mac& mac);

bool routers_on(daemon::Daemon& hub);
std::expected<void, Error> set_routers(daemon::Daemon& hub, bool on, bool here_only);
std::expected<velkaron_interface::table::Network, Error> mark(daemon::Daemon& hub, bool mine,
                                                             std::optional<std::string> name);

struct Current {
    Mac router{};
    Mark mark;
};
std::optional<Current> current(daemon::Daemon& hub);
bool on_mine(daemon::Daemon& hub);
velkaron_interface::table::Network network(daemon::Daemon& hub);
// After the user changed the switch or a mark: the keeper started, or the
// outside pass run, and the change counter raised.
void changed(daemon::Daemon& hub);

// The account space's state under the held core lock, or the refusal.
std::expected<const velkaron_space::state::State*, Error> account_state(const core::Core& core);

}  // namespace velkarond::networks
