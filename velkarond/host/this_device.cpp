/*
 * Decides whether a host text means this machine by asking the kernel: a throwaway UDP socket is
 * bound to each candidate address, and success counts as yes. Literal addresses go straight to
 * that test, while names are resolved first and one matching address is enough.
 */
#include "velkarond/host/this_device.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/resolved.hpp"

namespace velkarond::host {

bool is_this_address(const asio::ip::address& ip) {
    if (ip.is_loopback()) return true;
    sockaddr_storage at{};
    socklen_t size = 0;
    if (ip.is_v4()) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
        v4->sin_family = AF_INET;
        const auto bytes = ip.to_v4().to_bytes();
        // to_bytes gives network order, which the socket address also wants, so no byte swap is
        // needed. The port stays 0 from the zeroed storage, so the kernel picks a free one.
        std::memcpy(&v4->sin_addr, bytes.data(), bytes.size());
        size = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&at);
        v6->sin6_family = AF_INET6;
        const auto bytes = ip.to_v6().to_bytes();
        std::memcpy(&v6->sin6_addr, bytes.data(), bytes.size());
        v6->sin6_scope_id = ip.to_v6().scope_id();
        size = sizeof *v6;
    }
    const int fd = ::socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), size) == 0;
    ::close(fd);
    return bound;
}

asio::awaitable<bool> is_this_device(std::string host) {
    std::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    if (!ec) co_return is_this_address(ip);
    // The lookup is given a port as well, so a dummy 0 is added; brackets keep the colons of a
    // host apart from it.
    const std::string text = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":0";
    const auto found = co_await resolved::lookup(text);
    if (!found) co_return false;
    for (const auto& addr : *found) {
        if (is_this_address(ip_address_of(addr))) co_return true;
    }
    co_return false;
}

}  // namespace velkarond::host
