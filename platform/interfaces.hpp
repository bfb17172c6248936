#pragma once
// The IPv4 addresses of this host's network interfaces, as the system lists
// them now, with what each interface can do.

#include <asio/ip/address_v4.hpp>
#include <string>
#include <vector>

namespace velkaron_platform::interfaces {

struct Ipv4Interface {
    std::string name;
    unsigned index = 0;
    asio::ip::address_v4 address;
    bool up = false;
    bool loopback = false;
    bool multicast = false;
};

// One row per IPv4 address, in the system's order; empty when the list
// cannot be read.
std::vector<Ipv4Interface> ipv4_interfaces();

// The interfaces multicast can leave by, each once with its first address:
// up, multicast-capable and not loopback.
std::vector<Ipv4Interface> multicast_interfaces();

}  // namespace velkaron_platform::interfaces
