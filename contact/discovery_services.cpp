/*
 * Connects discovery tags to the multicast DNS tasks for two services: one that devices announce
 * with tags made from keys, and one for pairing that carries a plain channel number. Secrets
 * passed in are first turned into keys by discovery_key or presence_key, and both announcing and
 * matching work on those derived keys. The announcers hand mdns::advertise a callback that returns
 * a ServiceInfo, so what it captures decides what stays fixed between announcements. On the
 * searching side, DeviceBrowser::matches leaves the receiving loop to its caller, while
 * find_pairing runs its own loop under a time limit.
 */
#include "contact/discovery_services.hpp"

#include <algorithm>
#include <memory>

#include "crypto/random.hpp"
#include "platform/timer.hpp"

namespace velkaron_contact::discovery {

namespace timer = velkaron_platform::timer;

// Expects keys that are already derived, not the secrets; advertise_tags does that step. The
// result has one TXT string, or two when a presence key is given.
mdns::ServiceInfo device_info(KeyView discovery, std::optional<KeyView> presence,
                              std::uint16_t port) {
    mdns::ServiceInfo info;
    info.service = std::string(device_service);
    // Each tag draws its own 8 random bytes, so the two tags of one announcement do not share a
    // nonce.
    info.txt.push_back(tag_txt(device_prefix, discovery,
                               velkaron_crypto::random::random_bytes<8>()));
    if (presence) {
        info.txt.push_back(tag_txt(presence_prefix, *presence,
                                   velkaron_crypto::random::random_bytes<8>()));
    }
    info.instance = random_label();
    info.host = random_label();
    info.port = port;
    return info;
}

std::expected<mdns::Advertiser, std::error_code> advertise_tags(
    velkaron_platform::runtime::Handle rt, const MdnsConfig& config, KeyView discovery_secret,
    std::optional<KeyView> presence_secret, std::uint16_t port, Duration interval) {
    // The keys live, and are wiped, with the task.
    auto keys = std::make_shared<std::pair<Key, std::optional<Key>>>(
        discovery_key(discovery_secret),
        presence_secret ? std::optional(presence_key(*presence_secret)) : std::nullopt);
    // device_info runs inside the callback; calling it out here instead would freeze the labels
    // and nonces for the advertiser's whole life.
    return mdns::advertise(rt, config, interval, [keys, port] {
        std::optional<KeyView> presence;
        // The view points into the shared pair, which the captured pointer keeps alive during the
        // call.
        if (keys->second) presence = keys->second->bytes();
        return device_info(keys->first.bytes(), presence, port);
    });
}

std::expected<mdns::Advertiser, std::error_code> advertise_device(
    velkaron_platform::runtime::Handle rt, const MdnsConfig& config, KeyView discovery_secret,
    std::uint16_t port, Duration interval) {
    return advertise_tags(rt, config, discovery_secret, std::nullopt, port, interval);
}

std::expected<mdns::Browser, std::error_code> browse_devices(velkaron_platform::runtime::Handle rt,
                                                             const MdnsConfig& config,
                                                             Duration interval) {
    return mdns::browse(rt, config, std::string(device_service), interval);
}

std::expected<DeviceBrowser, std::error_code> DeviceBrowser::start(
    velkaron_platform::runtime::Handle rt, const MdnsConfig& config,
    std::span<const velkaron_crypto::secret::Secret32> discovery_secrets, Duration interval) {
    auto browser = browse_devices(rt, config, interval);
    if (!browser) return std::unexpected(browser.error());
    std::vector<Key> keys;
    for (const auto& s : discovery_secrets) keys.push_back(discovery_key(s.bytes()));
    return DeviceBrowser{std::move(*browser), std::move(keys)};
}

// Tries each TXT string under each key, so the work grows with the product of both counts. Without
// keys nothing matches.
bool DeviceBrowser::matches(const mdns::Found& found) const {
    for (const auto& t : found.txt) {
        for (const auto& k : keys) {
            if (check_device_txt(k.bytes(), t)) return true;
        }
    }
    return false;
}

std::expected<mdns::Advertiser, std::error_code> advertise_pairing(
    velkaron_platform::runtime::Handle rt, const MdnsConfig& config, std::uint16_t channel,
    std::uint16_t port, Duration interval) {
    mdns::ServiceInfo info;
    info.service = std::string(pairing_service);
    info.instance = random_label();
    info.host = random_label();
    info.txt.push_back(pairing_txt(channel));
    info.port = port;
    // Returns a copy of the one captured info, so the labels drawn above repeat in each
    // announcement.
    return mdns::advertise(rt, config, interval, [info] { return info; });
}

asio::awaitable<std::optional<asio::ip::udp::endpoint>> find_pairing(
    velkaron_platform::runtime::Handle rt, std::optional<MdnsConfig> config,
    std::uint16_t channel) {
    if (!config) co_return std::nullopt;
    auto browser = mdns::browse(rt, *config, std::string(pairing_service), find_pairing_interval);
    if (!browser) co_return std::nullopt;
    const std::string wanted = pairing_txt(channel);
    // The lambda refers to browser and wanted in the outer coroutine's frame, so search must not
    // run on after find_pairing has returned.
    auto search = [&]() -> asio::awaitable<std::optional<asio::ip::udp::endpoint>> {
        for (;;) {
            auto found = co_await browser->recv();
            if (!found) co_return std::nullopt;
            if (std::ranges::find(found->txt, wanted) != found->txt.end()) {
                co_return found->address;
            }
        }
    };
    // The result has two layers: the outer is empty when the limit passes, the inner when the
    // browser ended without a match.
    auto r = co_await timer::timeout(find_pairing_limit, search());
    if (!r) co_return std::nullopt;
    co_return *r;
}

}  // namespace velkaron_contact::discovery
