#pragma once
// What the radio delivers while it runs, and what other services ask of it:
// sightings (waiters, own devices, contacts), incoming channels (pairing or
// link traffic), dialling a sighted device, carrying a channel into the
// link, and the pairing window.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "crypto/hybrid.hpp"
#include "velkarond/bluetooth/bluetooth.hpp"

namespace velkarond::bluetooth {

// The sightings memory of one radio task.
class Last {
  public:
    // Whether to handle it: not the same bytes from the same address within 2 s.
    bool fresh(const ble::Sighting& sighting, Clock::time_point now = Clock::now());
    // Forgets what was taken 60 s ago or more.
    void prune(Clock::time_point now = Clock::now());
    std::size_t size() const { return seen_.size(); }

  private:
    struct Entry {
        std::vector<std::uint8_t> advert;
        Clock::time_point taken;
    };
    std::map<ble::BleAddr, Entry> seen_;
};

// The recognition keys of one radio task, rebuilt when the held spaces change.
struct Known {
    bool valid = false;
    std::uint64_t fingerprint = 0;
    std::optional<velkaron_crypto::secret::Secret32> discovery;
    std::vector<std::pair<Key32, velkaron_crypto::secret::Secret32>> contacts;

    void fresh(daemon::Daemon& hub);
};

// What one sighting was: the parts the radio task and the tests look at.
struct Sighted {
    bool counted = false;     // a 66-byte advertisement
    bool recognized = false;
    bool own = false;         // an own-device task started
    std::vector<Key32> contacts;  // contacts handed to rendezvous
};

// What an advertisement's bytes carry under the recognition keys: none
// unless exactly 66 bytes; each contact once, in the keys' order.
struct Recognised {
    std::optional<ble::Advert> advert;
    bool own = false;
    std::vector<Key32> contacts;
};
Recognised recognise(std::span<const std::uint8_t> bytes, const Known& known);

// The first frame of an incoming channel while the pairing window is open:
// a pairing message starts with a record's head; anything else is link
// traffic, replayed ahead of the rest as its 2-byte length and bytes.
bool is_pairing_message(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> replay_of(std::span<const std::uint8_t> message);

Sighted sighted(const std::shared_ptr<daemon::Daemon>& hub, const std::shared_ptr<ble::Radio>& radio,
                const ble::Sighting& sighting, const Known& known);
// An incoming channel: a pairing message while the window is open, else link traffic.
void take_channel(const std::shared_ptr<daemon::Daemon>& hub, ble::BleAddr from, ble::ChannelPtr channel);
// Attaches an incoming channel as a link path, within the bounds.
void link_channel(const std::shared_ptr<daemon::Daemon>& hub, ble::BleAddr from, ble::ChannelPtr channel);

// Waits for an advertisement with the pairing key of the code's channel (20 s).
asio::awaitable<std::optional<Seen>> find_pairing(std::shared_ptr<daemon::Daemon> hub,
                                                  std::uint16_t channel);
// Waits for the advertisement of whoever made the invitation (60 s).
asio::awaitable<std::optional<Seen>> find_invitation(std::shared_ptr<daemon::Daemon> hub,
                                                     std::array<std::uint8_t, 16> secret);

struct Candidate {
    Key32 device{};
    velkaron_crypto::hybrid::HybridPublicKey key;
};
using Dialled = std::expected<velkaron_link::session::Session, std::string>;

// A channel to the sighted device within 10 s.
asio::awaitable<std::expected<ble::ChannelPtr, std::string>> open_channel(const Seen& seen);
asio::awaitable<Dialled> dial(std::shared_ptr<daemon::Daemon> hub, Seen seen,
                              std::vector<Candidate> candidates);
asio::awaitable<Dialled> dial_targets(std::shared_ptr<daemon::Daemon> hub, Seen seen,
                                      std::vector<velkaron_link::endpoint::Target> targets);
// Attaches an open channel as a Bluetooth LE path, kept while used.
velkaron_link::endpoint::Attached carry(const std::shared_ptr<daemon::Daemon>& hub,
                                        ble::ChannelPtr channel, std::string label);

void show_pairing(daemon::Daemon& hub, std::uint16_t channel, PairingSender sender);
void stop_pairing(daemon::Daemon& hub);
void wait_joining(daemon::Daemon& hub, std::uint16_t channel);
// Whether an own device at the address may be dialled now (and notes it).
bool own_try(Bluetooth& state, const ble::BleAddr& from, Clock::time_point now = Clock::now());

// The number of incoming channels whose path is open.
std::uint64_t channels_in(Bluetooth& state);

}  // namespace velkarond::bluetooth
