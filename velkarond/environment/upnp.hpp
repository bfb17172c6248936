#pragma once
// The UPnP Internet Gateway Device client: one SSDP search, the device
// description read by exact substring search, and the port mapping actions
// as SOAP requests over HTTP. Only literal addresses on the local network:
// no name is resolved, and every address the router names must be its own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "velkarond/environment/state.hpp"

namespace velkarond::upnp {

using SocketAddr = velkaron_link::carrier::SocketAddr;

inline constexpr std::size_t ssdp_buffer = 2048;
inline constexpr std::size_t http_limit = 262'144;
inline constexpr int conflicts_at_most = 10;

struct Gateway {
    SocketAddr control;
    std::string path;
    std::string service;
    friend bool operator==(const Gateway&, const Gateway&) = default;
};

struct HttpAnswer {
    std::uint16_t status = 0;
    std::string body;
};

// The search; the test description address replaces it when given.
asio::awaitable<std::expected<Gateway, std::string>> find(std::optional<std::string> test_description,
                                                          std::optional<asio::ip::address> expected);
asio::awaitable<std::expected<portmap::Mapping, std::string>> map(
    const Gateway& gateway, const asio::ip::address& internal_client, std::uint16_t internal_port,
    std::uint16_t suggested, std::optional<std::uint16_t> previous, std::uint32_t lease);
// DeletePortMapping of the external port; every outcome is ignored.
asio::awaitable<void> unmap(const Gateway& gateway, std::uint16_t external_port);
asio::awaitable<std::expected<HttpAnswer, std::string>> exchange(const SocketAddr& to, std::string request);

std::string search_request();
std::string soap(const Gateway& gateway, std::string_view action,
                 const std::vector<std::pair<std::string, std::string>>& arguments);
std::string description_request(const SocketAddr& at, std::string_view path);
// Reads a whole HTTP answer: status and body.
std::expected<HttpAnswer, std::string> read_answer(std::string_view text);

std::optional<Gateway> gateway_in(std::string_view description, std::string_view address);
std::optional<std::string> location(std::string_view answer);
bool trusted_location(std::string_view address, const asio::ip::address& responder);
bool takes(std::string_view address, const asio::ip::address& responder,
           const std::optional<asio::ip::address>& expected);
std::optional<std::pair<SocketAddr, std::string>> split_url(std::string_view text);
std::optional<std::string> tag(std::string_view text, std::string_view name);
bool is_public(const asio::ip::address& address);

}  // namespace velkarond::upnp
