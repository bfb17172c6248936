// The addresses this device tells its own devices and hosts to reach it at.

#include <algorithm>

#include "velkarond/environment/keeper.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/peers/local_ips.hpp"
#include "velkarond/rendezvous/reach_people.hpp"

namespace velkarond::rendezvous {

namespace {

bool unspecified(const SocketAddr& a) {
    const std::size_t n = a.v6 ? 16 : 4;
    return std::all_of(a.ip.begin(), a.ip.begin() + static_cast<std::ptrdiff_t>(n), [](auto b) { return b == 0; });
}

SocketAddr with_port(const asio::ip::address& ip, std::uint16_t port) {
    SocketAddr out;
    out.port = port;
    if (ip.is_v4()) {
        const auto b = ip.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.ip.begin());
    } else {
        const auto v6 = ip.to_v6();
        const auto b = v6.to_bytes();
        std::copy(b.begin(), b.end(), out.ip.begin());
        out.v6 = true;
        out.scope = v6.scope_id();
    }
    return out;
}

}  // namespace

std::vector<SocketAddr> local_addresses(daemon::Daemon& hub) {
    const auto& udp = hub.endpoint.udp_addr();
    if (!udp) return {};
    std::vector<SocketAddr> out;
    if (!unspecified(*udp)) {
        out.push_back(*udp);
    } else {
        for (const auto& ip : daemon::local_ips()) out.push_back(with_port(ip, udp->port));
    }
    if (const auto mapped = portmap::external(hub); mapped && std::ranges::find(out, *mapped) == out.end()) {
        out.push_back(*mapped);
    }
    return out;
}

}  // namespace velkarond::rendezvous
