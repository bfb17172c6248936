#pragma once
// LAN discovery: announcing this device with tags only the person's own
// devices and trusted contacts recognise, browsing for the same service,
// and dialling own devices found on the local link.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "velkarond/peers/sessions.hpp"

namespace velkarond::daemon {

// The multicast DNS setup: group, interface to join and send on, port.
struct MdnsSetup {
    asio::ip::address_v4 group = asio::ip::make_address_v4("224.0.0.251");
    asio::ip::address_v4 interface = asio::ip::address_v4::any();
    std::uint16_t port = 5353;
    bool operator==(const MdnsSetup&) const = default;
};

// One service found: its TXT strings, the port it announces and the IP
// address the answer came from.
struct FoundService {
    std::vector<std::string> txt;
    std::uint16_t port = 0;
    asio::ip::address from;
};

// The multicast DNS side of discovery and its tag checks.
class Lan {
  public:
    class Browser {
      public:
        virtual ~Browser() = default;
        // The next service found; none when browsing has ended.
        virtual asio::awaitable<std::optional<FoundService>> next() = 0;
    };
    using Announcer = std::shared_ptr<void>;  // dropping it stops the announcements

    virtual ~Lan() = default;
    virtual std::expected<Announcer, std::string> announce(const MdnsSetup& setup, const Key32& secret,
                                                           const std::optional<Key32>& presence,
                                                           std::uint16_t link_port,
                                                           PeerClock::Duration period) = 0;
    virtual std::expected<std::unique_ptr<Browser>, std::string> browse(const MdnsSetup& setup,
                                                                        PeerClock::Duration period) = 0;
    virtual Key32 discovery_key(const Key32& secret) = 0;
    virtual bool check_device_txt(const Key32& key, std::string_view txt) = 0;
    virtual bool check_tag_txt(std::string_view prefix, const Key32& key, std::string_view txt) = 0;
};

// What discovery reads of the settings, the core and the network.
struct DiscoveryInputs {
    bool discovery = true;        // the `discovery` setting
    bool no_discovery = false;    // this run's flag
    std::uint16_t mdns_port = 5353;
    std::optional<std::uint16_t> run_mdns_port;
    std::optional<std::string> test_interface;  // VELKARON_TEST_MDNS_INTERFACE
    std::optional<SocketAddr> listening;
    std::string listen;  // the `listen` setting, for the warning
};

// The mDNS setup for these inputs; none when discovery is off or the
// device listens on no address that has an IPv4 interface.
std::optional<MdnsSetup> mdns_config(const DiscoveryInputs& in);

// The contact-tagged sightings per answering address: at most 8 checks in
// the 10 s from an address's first sighting, and at most `cap` addresses
// at a time (a new one is ignored while full).
class Sightings {
  public:
    explicit Sightings(std::size_t cap = 1024) : cap_(cap) {}
    // Whether this sighting may be checked.
    bool admit(const asio::ip::address& from, PeerClock::Mono now);
    std::size_t size() const { return seen_.size(); }

  private:
    struct Seen {
        std::uint32_t count = 0;
        PeerClock::Mono first{};
    };
    std::size_t cap_;
    std::map<asio::ip::address, Seen> seen_;
};

// The core's part of discovery, each call under one hold of the core lock.
struct DiscoveryCore {
    std::function<std::optional<Key32>()> discovery_secret;
    std::function<std::optional<Key32>()> presence_secret;
    // The held-spaces fingerprint and, for it, each contact's person id with
    // a key their "c=" tags are checked under (the presence key of one of
    // the presence values they gave).
    std::function<std::uint64_t()> fingerprint;
    std::function<std::vector<std::pair<Key32, Key32>>()> presence_values;
    std::function<bool(const asio::ip::address&)> on_local_link;
    // Whether the links, addresses or routes changed since it was last
    // asked; what the tables said of an address is kept until then. Unset,
    // it is looked up again every tick.
    std::function<bool()> links_moved;
    // A contact's device found nearby: starts rendezvous's nearby-contact
    // task and returns at once.
    std::function<void(const Key32& person, const SocketAddr& at)> found_near;
};

class Discovery : public std::enable_shared_from_this<Discovery> {
  public:
    Discovery(std::shared_ptr<Sessions> sessions, std::shared_ptr<Lan> lan, DiscoveryCore core,
              std::function<DiscoveryInputs()> inputs, velkaron_platform::watch::Receiver<bool> stopping);
    // The secret, its key and the contacts' presence keys are wiped.
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // Starts the discovery task once per hub, when the settings allow it
    // and the account has a discovery secret.
    void start_discovery();
    // Dials the own devices at an address where one was found.
    asio::awaitable<void> discovered(SocketAddr at);
    // Handles one found service; the task handles them one at a time.
    asio::awaitable<void> found(const FoundService& service);

  private:
    asio::awaitable<void> task(Key32 secret, MdnsSetup setup, std::uint16_t link_port);
    std::optional<std::string> open(const MdnsSetup& setup, std::uint16_t link_port);
    // Replaces the announced presence secret, wiping the one held.
    void hold_presence(std::optional<Key32> presence);
    // Wipes the cached presence keys and empties the cache.
    void forget_presence_keys();
    // The 2 s tick, tick after tick: returns once one finds a secret to
    // announce anew (adopted by then, and `announce_due_` set), and
    // otherwise only when cancelled, quietly (a branch of race::first).
    asio::awaitable<void> ticks(PeerClock::Mono& next_tick);
    // Reads the secrets and adopts those that changed; true when the
    // announcement must be made again.
    bool adopt_secrets();
    // As adopt_secrets, but only once the core's state moved since the
    // last look: the secrets follow from it alone, and reading them walks
    // the account and every contact's space.
    bool adopt_secrets_if_moved();
    // Whether an answering address is on a local link, and whether it is
    // one of this device's own; each looked up once until the tables change.
    bool on_local_link(const asio::ip::address& from);
    bool own_address(const asio::ip::address& from);
    // Forgets what the tables said when they changed since.
    void forget_if_moved();

    std::shared_ptr<Sessions> sessions_;
    std::shared_ptr<Lan> lan_;
    DiscoveryCore core_;
    std::function<DiscoveryInputs()> inputs_;
    velkaron_platform::watch::Receiver<bool> stopping_;

    // The task's own state.
    Key32 secret_{};
    Key32 key_{};
    std::optional<Key32> presence_;
    Lan::Announcer announcer_;
    std::unique_ptr<Lan::Browser> browser_;
    Sightings sightings_;
    std::uint64_t cached_fingerprint_ = ~std::uint64_t{0};
    std::vector<std::pair<Key32, Key32>> cached_presence_;
    // The core's fingerprint when a tick last read the secrets.
    std::optional<std::uint64_t> secrets_fingerprint_;
    // A tick adopted a secret that is not announced yet: set with the
    // adoption, so that it holds whichever branch of the wait won.
    bool announce_due_ = false;
    // What the tables said of the addresses heard since they last changed
    // (or since the last tick, when their changes cannot be heard): an
    // announcement comes on every interface and its answers in bursts, and
    // each look-up dumps the kernel's tables.
    std::map<asio::ip::address, bool> local_link_;
    std::map<asio::ip::address, bool> own_address_;
};

}  // namespace velkarond::daemon
