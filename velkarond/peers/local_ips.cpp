#include "velkarond/peers/local_ips.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/interfaces.hpp"

namespace velkarond::daemon {

std::vector<asio::ip::address> local_ips() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    std::vector<asio::ip::address> out;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in doc{};  // 192.0.2.1:9, a documentation address
    doc.sin_family = AF_INET;
    doc.sin_port = htons(9);
    doc.sin_addr.s_addr = htonl(0xc0000201);
    // Connecting a UDP socket only chooses the route; nothing is sent.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&doc), sizeof doc) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
        out.emplace_back(asio::ip::address_v4(ntohl(local.sin_addr.s_addr)));
    }
    ::close(fd);
    if (!out.empty()) return out;
    // No default route (two computers on a cable, a network without a
    // gateway): every up interface's own address, so that a device on one
    // of those links has one it can use.
    for (const auto& i : velkaron_platform::interfaces::ipv4_interfaces()) {
        if (!i.up || i.loopback) continue;
        const asio::ip::address ip(i.address);
        if (std::ranges::find(out, ip) == out.end()) out.push_back(ip);
    }
    return out;
}

bool is_local_ip(const asio::ip::address& ip) {
    if (ip.is_v4() && ip.to_v4().to_bytes()[0] == 127) return true;
    if (ip.is_v6() && ip.to_v6() == asio::ip::address_v6::loopback()) return true;
    for (const auto& local : local_ips()) {
        if (local == ip) return true;
    }
    return false;
}

}  // namespace velkarond::daemon

namespace velkarond::outside {

namespace {

bool in(std::uint32_t ip, std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (ip & mask) == net;
}

bool v4_outside(const asio::ip::address_v4& address) {
    const std::uint32_t ip = address.to_uint();
    struct Range {
        std::uint32_t net;
        int bits;
    };
    static constexpr std::array<Range, 11> inside{{
        {0x00000000, 8},   // "this network"
        {0x0a000000, 8},   // private
        {0x64400000, 10},  // shared (carrier-grade NAT)
        {0x7f000000, 8},   // loopback
        {0xa9fe0000, 16},  // link-local
        {0xac100000, 12},  // private
        {0xc0000000, 24},  // protocol assignments
        {0xc0a80000, 16},  // private
        {0xc6120000, 15},  // benchmarking
        {0xe0000000, 4},   // multicast
        {0xf0000000, 4},   // reserved, broadcast included
    }};
    for (const Range& r : inside) {
        if (in(ip, r.net, r.bits)) return false;
    }
    return true;
}

}  // namespace

bool is_outside(const asio::ip::address& ip) {
    if (ip.is_v4()) return v4_outside(ip.to_v4());
    const auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) return v4_outside(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    if (v6.is_unspecified() || v6.is_loopback()) return false;
    const auto b = v6.to_bytes();
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) return false;  // 64:ff9b::/32, translation
    if ((b[0] & 0xfe) == 0xfc) return false;                                         // fc00::/7, unique local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                         // fe80::/10, link-local
    if (b[0] == 0xff) return false;                                                  // ff00::/8, multicast
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
    return true;
}

}  // namespace velkarond::outside
