#pragma once
// Asking the router for a UDP port: the PCP MAP request, then NAT-PMP, then
// UPnP. The messages, the request-and-wait exchange with the router and the
// order of the protocols; when to ask lives with the keeper.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/udp.hpp"
#include "velkarond/environment/state.hpp"
#include "velkarond/hub/env.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::portmap {

using Nonce = std::array<std::uint8_t, 12>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t lifetime_asked = 7200;
inline constexpr std::size_t answer_buffer = 1100;
inline constexpr std::uint16_t router_port = 5351;

// ---- answers ----

struct Mapped {
    SocketAddr external;
    std::uint32_t lifetime = 0;
    std::uint16_t internal_port = 0;
    friend bool operator==(const Mapped&, const Mapped&) = default;
};
struct Unsupported {
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
struct Refused {
    std::uint16_t code = 0;
    friend bool operator==(const Refused&, const Refused&) = default;
};
// A PCP answer; none: not an answer.
using Answer = std::variant<Mapped, Unsupported, Refused>;
using Ipv4 = std::array<std::uint8_t, 4>;
using Address = std::variant<Ipv4, Refused>;
struct NatMapped {
    std::uint16_t external_port = 0;
    std::uint32_t lifetime = 0;
    friend bool operator==(const NatMapped&, const NatMapped&) = default;
};
using NatMapping = std::variant<NatMapped, Refused>;

// ---- messages ----

Bytes pcp_request(const SocketAddr& client, std::uint16_t internal_port, std::uint16_t suggested,
                  std::uint32_t lifetime, const Nonce& nonce);
std::optional<Answer> pcp_answer(std::span<const std::uint8_t> bytes, std::uint16_t internal_port,
                                 const Nonce& nonce);
Bytes natpmp_address_request();
std::optional<Address> natpmp_address(std::span<const std::uint8_t> bytes);
Bytes natpmp_map_request(std::uint16_t internal_port, std::uint16_t suggested, std::uint32_t lifetime);
std::optional<NatMapping> natpmp_mapping(std::span<const std::uint8_t> bytes, std::uint16_t internal_port);

std::string refused(std::string_view protocol, std::uint32_t code);
Nonce nonce_for(std::span<const std::uint8_t, 32> key, std::uint16_t internal_port);
// An IPv4-mapped value as the IPv4 address, else the IPv6 address (port 0).
SocketAddr unmapped(std::span<const std::uint8_t, 16> bytes);
// The first default route of a text route listing with a header line.
std::optional<Ipv4> default_gateway(std::string_view text);

// ---- the gateway ----

bool test_gateway_mistyped(const Env& env);
std::optional<SocketAddr> gateway(const Env& env);

// ---- the exchange ----

struct Silence {};

// One request sent up to 4 times (waits of 250, 500, 1000 and 2000 ms) on a
// socket connected to the router; the first answer `read` accepts, or
// silence. `read` gives none for a datagram that is not an answer.
template <class R>
using Reader = std::function<std::optional<R>(std::span<const std::uint8_t>)>;

template <class R>
asio::awaitable<std::variant<R, Silence>> ask(velkaron_platform::udp::Socket& socket,
                                              const SocketAddr& to, std::span<const std::uint8_t> request,
                                              const Reader<R>& read,
                                              std::chrono::milliseconds first_wait = std::chrono::milliseconds(250));

// A UDP socket bound to the unspecified address of the gateway's family and
// connected to the gateway, and its local address; the system's error text.
struct Connected {
    std::shared_ptr<velkaron_platform::udp::Socket> socket;
    SocketAddr local;
};
asio::awaitable<std::expected<Connected, std::string>> connect_to(const SocketAddr& to);

// ---- the asking pass ----

struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct Skipped {
    friend bool operator==(const Skipped&, const Skipped&) = default;
};
using Outcome = std::variant<Mapping, Failed, Skipped>;

asio::awaitable<Outcome> ask_router(const environment::Surroundings& around,
                                    std::optional<std::uint16_t> previous_upnp,
                                    std::uint16_t internal_port, std::uint16_t suggested,
                                    const Nonce& nonce);

}  // namespace velkarond::portmap
