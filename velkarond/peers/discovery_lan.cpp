/*
 * Fits the contact library's multicast DNS announcer and browser to the Lan interface, so that
 * discovery deals in Key32, MdnsSetup and FoundService alone. The object mdns_lan makes keeps one
 * runtime handle, which serves both announcing and browsing. Either call turns a failed start into
 * its message text, and a successful one into an object the caller owns. Key derivation and tag
 * checks go straight to the library and keep no state here.
 */
#include "velkarond/peers/discovery_lan.hpp"

#include <algorithm>

#include "contact/discovery.hpp"
#include "contact/discovery_services.hpp"
#include "crypto/secret.hpp"

namespace velkarond::daemon {

namespace {

namespace dsc = velkaron_contact::discovery;
namespace mdns = velkaron_contact::mdns;

mdns::MdnsConfig config_of(const MdnsSetup& setup) {
    mdns::MdnsConfig out;
    out.group = setup.group;
    out.interface = setup.interface;
    out.port = setup.port;
    return out;
}

class MdnsBrowser final : public Lan::Browser {
  public:
    explicit MdnsBrowser(mdns::Browser browser) : browser_(std::move(browser)) {}
    asio::awaitable<std::optional<FoundService>> next() override {
        auto found = co_await browser_.recv();
        if (!found) co_return std::nullopt;
        // The port comes from the announced address and the IP from the answer's sender, so an
        // announced IP that differs from the sender's is dropped.
        co_return FoundService{std::move(found->txt), found->address.port(), found->sender};
    }

  private:
    mdns::Browser browser_;
};

class MdnsLan final : public Lan {
  public:
    explicit MdnsLan(velkaron_platform::runtime::Handle runtime) : runtime_(std::move(runtime)) {}

    std::expected<Announcer, std::string> announce(const MdnsSetup& setup, const Key32& secret,
                                                   const std::optional<Key32>& presence, std::uint16_t link_port,
                                                   PeerClock::Duration period) override {
        std::optional<dsc::KeyView> shown;
        if (presence) shown = dsc::KeyView(*presence);
        auto started = dsc::advertise_tags(runtime_, config_of(setup), secret, shown, link_port,
                                           std::chrono::duration_cast<mdns::Duration>(period));
        if (!started) return std::unexpected(started.error().message());
        // Converted to shared_ptr<void>, this keeps the deleter made for Advertiser, so dropping
        // the last copy still destroys the Advertiser properly.
        return std::make_shared<mdns::Advertiser>(std::move(*started));
    }
    std::expected<std::unique_ptr<Browser>, std::string> browse(const MdnsSetup& setup,
                                                                PeerClock::Duration period) override {
        auto started =
            dsc::browse_devices(runtime_, config_of(setup), std::chrono::duration_cast<mdns::Duration>(period));
        if (!started) return std::unexpected(started.error().message());
        return std::make_unique<MdnsBrowser>(std::move(*started));
    }
    Key32 discovery_key(const Key32& secret) override {
        const auto key = dsc::discovery_key(secret);
        Key32 out{};
        // The copy does not check its room: the key must have no more bytes than the array holds.
        std::ranges::copy(key.bytes(), out.begin());
        return out;
    }
    bool check_device_txt(const Key32& key, std::string_view txt) override { return dsc::check_device_txt(key, txt); }
    bool check_tag_txt(std::string_view prefix, const Key32& key, std::string_view txt) override {
        return dsc::check_tag_txt(prefix, key, txt);
    }

  private:
    velkaron_platform::runtime::Handle runtime_;
};

}  // namespace

std::shared_ptr<Lan> mdns_lan(velkaron_platform::runtime::Handle runtime) {
    return std::make_shared<MdnsLan>(std::move(runtime));
}

}  // namespace velkarond::daemon
