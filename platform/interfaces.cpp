#include "platform/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace velkaron_platform::interfaces {

std::vector<Ipv4Interface> ipv4_interfaces() {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return {};
    std::vector<Ipv4Interface> out;
    for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr) continue;
        Ipv4Interface row;
        row.name = i->ifa_name;
        row.index = ::if_nametoindex(i->ifa_name);
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        row.address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
        row.up = (i->ifa_flags & IFF_UP) != 0;
        row.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        row.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
        out.push_back(std::move(row));
    }
    ::freeifaddrs(all);
    return out;
}

std::vector<Ipv4Interface> multicast_interfaces() {
    std::vector<Ipv4Interface> out;
    for (auto& row : ipv4_interfaces()) {
        if (!row.up || row.loopback || !row.multicast || row.index == 0) continue;
        if (std::ranges::any_of(out, [&](const Ipv4Interface& o) { return o.index == row.index; })) continue;
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace velkaron_platform::interfaces
