#pragma once
// The task that keeps a port on the router: asks when this network is the
// user's, renews at half the lifetime, gives the port back when asking is
// switched off, forgets it on another network, and refuses a port where
// another of the person's devices is reached.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "interface/table/daemon.hpp"
#include "velkarond/environment/networks.hpp"
#include "velkarond/environment/portmap.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::portmap {

inline constexpr std::chrono::seconds not_asked_wait{1800};

// The task body; only the first instance of a hub runs, later ones end at once.
asio::awaitable<void> keep(std::shared_ptr<daemon::Daemon> hub);
void start_keeper(daemon::Daemon& hub);
bool keeper_running(daemon::Daemon& hub);

asio::awaitable<void> release(const environment::Surroundings& around, Mapping mapping, Nonce nonce);
std::optional<SocketAddr> external(daemon::Daemon& hub);
velkaron_interface::table::Router router(daemon::Daemon& hub);
inline std::expected<void, Error> set_on(daemon::Daemon& hub, bool on, bool here_only) {
    return networks::set_routers(hub, on, here_only);
}
std::optional<std::string> reached_there(daemon::Daemon& hub, const SocketAddr& address);
std::string forwarded_elsewhere(std::uint16_t port, std::string_view device);

// The wait after a mapping: half the lifetime, at least 60 s.
std::chrono::seconds renewal_after(std::uint32_t lifetime);
// The suggestion of the second pass, from the nonce: 1024 to 65534.
std::uint16_t derived_port(const Nonce& nonce);
// The UDP port to forward: the link's UDP port unless bound to loopback.
std::optional<std::uint16_t> internal_port(daemon::Daemon& hub);

}  // namespace velkarond::portmap

namespace velkarond::networks {
// The router's identity, poking the gateway when the neighbour table does
// not know it yet.
asio::awaitable<std::optional<Mac>> find_router(const Env& env);
}  // namespace velkarond::networks
