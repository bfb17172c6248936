#pragma once
// Socket addresses as the settings write them: "1.2.3.4:7171" or
// "[::1]:7171".

#include <optional>
#include <string>
#include <string_view>

#include "link/path.hpp"

namespace velkarond {

using velkaron_link::carrier::SocketAddr;

// An IPv4 address in dotted form or an IPv6 address in brackets (a numeric
// scope allowed), a colon and a decimal port; nothing else.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// The usual text form: IPv6 compressed, in brackets, with its scope.
std::string socket_addr_text(const SocketAddr& addr);

}  // namespace velkarond
