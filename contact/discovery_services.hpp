#pragma once
// The multicast DNS services of discovery: the device service with its
// tags, the pairing service with its channel, and the search for it.
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>
#include <vector>

#include "contact/discovery.hpp"
#include "contact/mdns_tasks.hpp"

namespace velkaron_contact::discovery {

using mdns::Duration;
using mdns::MdnsConfig;

// How long the typing device looks for the showing one, and how often it asks.
inline constexpr auto find_pairing_limit = std::chrono::seconds(20);
inline constexpr auto find_pairing_interval = std::chrono::milliseconds(500);

// What one device announcement says: fresh labels and tag nonces each call.
mdns::ServiceInfo device_info(KeyView discovery, std::optional<KeyView> presence,
                              std::uint16_t port);

std::expected<mdns::Advertiser, std::error_code> advertise_tags(
    velkaron_platform::runtime::Handle rt, const MdnsConfig& config, KeyView discovery_secret,
    std::optional<KeyView> presence_secret, std::uint16_t port, Duration interval);
std::expected<mdns::Advertiser, std::error_code> advertise_device(
    velkaron_platform::runtime::Handle rt, const MdnsConfig& config, KeyView discovery_secret,
    std::uint16_t port, Duration interval);
std::expected<mdns::Browser, std::error_code> browse_devices(velkaron_platform::runtime::Handle rt,
                                                             const MdnsConfig& config,
                                                             Duration interval);

// A browser of the device service with the discovery keys of some accounts.
struct DeviceBrowser {
    mdns::Browser browser;
    std::vector<Key> keys;

    static std::expected<DeviceBrowser, std::error_code> start(
        velkaron_platform::runtime::Handle rt, const MdnsConfig& config,
        std::span<const velkaron_crypto::secret::Secret32> discovery_secrets, Duration interval);
    // Whether a TXT string of the instance is a device tag under one of the keys.
    bool matches(const mdns::Found& found) const;
};

// The pairing service: two labels drawn once, one TXT string "c=<channel>".
std::expected<mdns::Advertiser, std::error_code> advertise_pairing(
    velkaron_platform::runtime::Handle rt, const MdnsConfig& config, std::uint16_t channel,
    std::uint16_t port, Duration interval);

// The address of the device announcing the pairing service for `channel`, or
// none: without settings, when the socket cannot be opened, or after 20 s.
asio::awaitable<std::optional<asio::ip::udp::endpoint>> find_pairing(
    velkaron_platform::runtime::Handle rt, std::optional<MdnsConfig> config,
    std::uint16_t channel);

}  // namespace velkaron_contact::discovery
