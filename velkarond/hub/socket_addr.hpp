#pragma once
// Socket addresses as the settings write them: "1.2.3.4:7171" or
// "[::1]:7171".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include "link/path.hpp"

namespace velkaron_space::grant {
struct SocketAddress;
}  // namespace velkaron_space::grant

namespace velkarond {

using velkaron_link::carrier::SocketAddr;

// An IPv4 address in dotted form or an IPv6 address in brackets (with a
// scope: an interface's number, or for a link-local address its name), a
// colon and a decimal port; nothing else.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// The usual text form: IPv6 compressed, in brackets, with its scope (a
// link-local address's as its interface's name: "[fe80::1%eth0]:7171").
std::string socket_addr_text(const SocketAddr& addr);

// Whether an IPv6 address's scope goes into the socket address or is left
// 0; `LinkLocal` keeps it only for a link-local address (fe80::/10), which
// cannot be reached again without its interface.
enum class Ipv6Scope : std::uint8_t { Kept, Dropped, LinkLocal };

// Whether the address is IPv6 link-local (fe80::/10).
bool is_link_local(const SocketAddr& addr);
// The address as it is kept to be dialled again: no flow label, and a
// scope only when it is link-local.
SocketAddr redial_form(SocketAddr addr);

// The address and port as a socket address; no flow label.
SocketAddr socket_addr_of(const asio::ip::address& ip, std::uint16_t port, Ipv6Scope scope);
// A grant's address and port as a socket address; no scope or flow label.
SocketAddr socket_addr_of(const velkaron_space::grant::SocketAddress& address);
// The IP address of a socket address, with its scope.
asio::ip::address ip_address_of(const SocketAddr& addr);

}  // namespace velkarond
