// The addresses this device tells its own devices and hosts to reach it at.

#include <algorithm>

#include "velkarond/environment/keeper.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/local_ips.hpp"
#include "velkarond/rendezvous/reach_people.hpp"

namespace velkarond::rendezvous {

namespace {

// Gathers the addresses other devices can use to reach this one. The UDP socket's own address goes
// in when it names a specific IP; a wildcard address becomes each local IP with the socket's port.
// The mapped external address comes last, unless it is already in the list.
bool unspecified(const SocketAddr& a) {
    const std::size_t n = a.v6 ? 16 : 4;
    return std::all_of(a.ip.begin(), a.ip.begin() + static_cast<std::ptrdiff_t>(n), [](auto b) { return b == 0; });
}

}  // namespace

std::vector<SocketAddr> local_addresses(daemon::Daemon& hub) {
    const auto& udp = hub.endpoint.udp_addr();
    // Without a UDP address the list stays empty, even when a mapping exists.
    if (!udp) return {};
    std::vector<SocketAddr> out;
    if (!unspecified(*udp)) {
        out.push_back(*udp);
    } else {
        for (const auto& ip : daemon::local_ips()) out.push_back(socket_addr_of(ip, udp->port, Ipv6Scope::Kept));
    }
    if (const auto mapped = portmap::external(hub); mapped && std::ranges::find(out, *mapped) == out.end()) {
        out.push_back(*mapped);
    }
    return out;
}

}  // namespace velkarond::rendezvous
