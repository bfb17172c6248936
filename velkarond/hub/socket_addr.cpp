/*
 * Converts socket addresses between text, asio addresses, a grant's address variant and
 * `SocketAddr`. An IPv4 address fills the first four bytes of `ip` and leaves `v6` false, while an
 * IPv6 address fills all sixteen, so code that reads `ip` must look at `v6` first. Parsing reports
 * bad input as an empty result, and the other conversions have no failure result of their own.
 * Scopes are the delicate part: text keeps them, while `socket_addr_of` and `redial_form` may
 * reduce them to 0.
 */
#include "velkarond/hub/socket_addr.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <variant>

#include "space/grant.hpp"

namespace velkarond {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Five digits at most cannot overflow `unsigned`, so the result of `from_chars` needs no
    // check. Leading zeros pass: "00080" gives 80, while "65536" gets as far as the range test and
    // is refused there.
    if (text.empty() || text.size() > 5) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    // The last colon splits off the port: "[::1]:7171" gives "[::1]" and "7171". A bare "::1"
    // splits into ":" and "1", and its host is then refused for the colon left in it.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    SocketAddr out;
    out.port = *port;
    std::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        out.v6 = true;
        const auto bytes = v6.to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.ip.begin());
        out.scope = v6.scope_id();
        return out;
    }
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    const auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    const auto bytes = v4.to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.ip.begin());
    return out;
}

std::string socket_addr_text(const SocketAddr& addr) {
    if (!addr.v6) {
        asio::ip::address_v4::bytes_type b{};
        std::copy_n(addr.ip.begin(), 4, b.begin());
        return asio::ip::address_v4(b).to_string() + ":" + std::to_string(addr.port);
    }
    asio::ip::address_v6::bytes_type b{};
    std::copy(addr.ip.begin(), addr.ip.end(), b.begin());
    return "[" + asio::ip::address_v6(b, addr.scope).to_string() + "]:" +
           std::to_string(addr.port);
}

SocketAddr socket_addr_of(const asio::ip::address& ip, std::uint16_t port, Ipv6Scope scope) {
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
        // Under `LinkLocal`, fe80::1 with scope 3 keeps the 3, while 2001:db8::1 ends with 0.
        if (scope == Ipv6Scope::Kept || (scope == Ipv6Scope::LinkLocal && v6.is_link_local()))
            out.scope = static_cast<std::uint32_t>(v6.scope_id());
    }
    return out;
}

bool is_link_local(const SocketAddr& addr) {
    // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
    return addr.v6 && addr.ip[0] == 0xfe && (addr.ip[1] & 0xc0) == 0x80;
}

SocketAddr redial_form(SocketAddr addr) {
    addr.flow = 0;
    // `addr` is a copy, so the caller's address keeps its flow label and scope.
    if (!is_link_local(addr)) addr.scope = 0;
    return addr;
}

SocketAddr socket_addr_of(const velkaron_space::grant::SocketAddress& address) {
    SocketAddr out;
    out.port = address.port;
    if (const auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&address.ip)) {
        std::copy(v4->begin(), v4->end(), out.ip.begin());
    } else {
        out.ip = std::get<std::array<std::uint8_t, 16>>(address.ip);
        out.v6 = true;
    }
    return out;
}

asio::ip::address ip_address_of(const SocketAddr& addr) {
    if (!addr.v6) {
        asio::ip::address_v4::bytes_type b{};
        std::copy_n(addr.ip.begin(), 4, b.begin());
        return asio::ip::address_v4(b);
    }
    asio::ip::address_v6::bytes_type b{};
    std::copy_n(addr.ip.begin(), 16, b.begin());
    return asio::ip::address_v6(b, addr.scope);
}

}  // namespace velkarond
