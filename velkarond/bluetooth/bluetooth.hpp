#pragma once
// The daemon's Bluetooth LE service: from the user's mode it decides when
// the radio runs; while it runs it listens, scans and advertises the tags
// by which own devices, trusted contacts and devices being paired know this
// one, and keeps a status for the control interface. Sightings, incoming
// channels, dialling and the pairing window are in sightings.hpp.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contact/ble.hpp"
#include "contact/pairing_run.hpp"
#include "interface/table/daemon.hpp"
#include "link/endpoint.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "velkarond/bluetooth/mode.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::bluetooth {

namespace ble = velkaron_contact::ble;
using Clock = std::chrono::steady_clock;
using Key32 = std::array<std::uint8_t, 32>;

// The one sentence of a build without a radio.
inline constexpr std::string_view not_built = "Bluetooth is not built for this system yet";

// Bounds against a hostile radio or peer.
inline constexpr std::size_t max_sightings = 512;       // remembered addresses
inline constexpr std::uint64_t sightings_a_second = 50; // fresh ones handed on
inline constexpr std::size_t watcher_queue = 4;
inline constexpr std::size_t max_incoming = 16;
inline constexpr std::size_t incoming_per_address = 2;
inline constexpr auto first_frame_within = std::chrono::seconds(10);
inline constexpr std::size_t own_tries_a_minute = 3;
inline constexpr auto own_try_gap = std::chrono::seconds(10);

// What the radio said of itself.
struct Availability {
    enum class Kind : std::uint8_t { NotAsked, Available, NotAvailable };
    Kind kind = Kind::NotAsked;
    ble::NotAvailable why;  // for NotAvailable
    bool operator==(const Availability& o) const {
        return kind == o.kind && (kind != Kind::NotAvailable || why.text == o.why.text);
    }
};

// The status behind its lock.
struct Shown {
    std::optional<std::string> radio;
    std::optional<std::string> error;
    Availability availability;
    std::optional<std::uint16_t> psm;  // present while on
    bool on = false;
    bool operator==(const Shown&) const = default;
};

// At most `limit` takes in each one-second period.
class Budget {
  public:
    explicit Budget(std::uint64_t limit, Clock::time_point now = Clock::now())
        : began_(now), limit_(limit) {}
    bool take(Clock::time_point now = Clock::now());

  private:
    Clock::time_point began_;
    std::uint64_t count_ = 0;
    std::uint64_t limit_;
};

// While held, a radio in mode open runs: the control server holds one per
// watch stream asked with `window`.
class Window {
  public:
    explicit Window(std::shared_ptr<daemon::Daemon> hub);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

  private:
    std::shared_ptr<daemon::Daemon> hub_;
};

// A sight: which radio saw whom, and on which channel the sender listens.
struct Seen {
    std::shared_ptr<ble::Radio> radio;
    ble::BleAddr from;
    std::uint16_t psm = 0;
};

// An incoming pairing channel with its first message.
using PairingSender = velkaron_platform::channel::Sender<velkaron_contact::pairing::IncomingPairing>;

// What other services give the Bluetooth service; each may stay unset.
struct Hooks {
    // A contact's device met over Bluetooth: rendezvous takes it on.
    std::function<void(const Key32& person, const Seen& seen)> found_near;
    // The 16-byte secrets of this account's outstanding invitations whose
    // device key is this device's.
    std::function<std::vector<std::array<std::uint8_t, 16>>()> invitations;
};

// The service's periods; tests shorten them.
struct Timing {
    Clock::duration tick = std::chrono::seconds(2);
    Clock::duration refresh = std::chrono::seconds(30);
    Clock::duration refresh_pairing = std::chrono::seconds(10);
    Clock::duration supervise = std::chrono::seconds(5);
    Clock::duration retry = std::chrono::seconds(5);
};

class Bluetooth {
  public:
    // Installs a radio in place of any installed one.
    void use_radio(std::shared_ptr<ble::Radio> radio);
    bool is_on() const;

    Hooks hooks;
    Timing timing;

    // ---- the service's own parts, each behind its lock ----
    mutable std::mutex status_mutex;
    Shown status;
    mutable std::mutex radio_mutex;
    std::shared_ptr<ble::Radio> installed;
    std::shared_ptr<ble::Radio> in_use;
    std::atomic<std::uint64_t> seen{0};
    std::atomic<std::uint64_t> recognized{0};
    std::atomic<bool> started{false};
    // The first failure for want of a radio is a warning, later ones debug.
    // Advertisements a tick put on the air in place of the last.
    std::atomic<std::uint64_t> adverts_made{0};

    // ---- sightings, channels and dialling ----
    struct PairingWindow {
        std::uint16_t channel = 0;
        PairingSender sender;
    };
    std::mutex pairing_mutex;
    std::optional<PairingWindow> pairing_window;
    std::optional<std::uint16_t> joining;

    struct Watcher {
        velkaron_crypto::secret::Secret32 key;
        velkaron_platform::channel::Sender<Seen> queue;
    };
    std::mutex watchers_mutex;
    std::vector<Watcher> watchers;

    struct Incoming {
        Clock::time_point attached;
        velkaron_link::endpoint::Attached path;
        ble::BleAddr from;
    };
    std::mutex incoming_mutex;
    std::vector<Incoming> incoming;

    std::mutex tries_mutex;
    std::map<ble::BleAddr, Clock::time_point> tried;
    std::mutex recent_mutex;
    std::vector<Clock::time_point> recent_tries;

    std::mutex dialling_mutex;
    std::set<Key32> dialling;

    // The supervisor's radio task.
    std::mutex task_mutex;
    velkaron_platform::runtime::Task<void> radio_task;
};

// ---- the service ----
Mode mode(daemon::Daemon& hub);
// Saves the mode, starts the service, wakes it; the status. A failed save
// puts the earlier text back and changes nothing else.
std::expected<velkaron_interface::table::BluetoothShown, Error> set(
    const std::shared_ptr<daemon::Daemon>& hub, Mode mode);
// Starts the service once; housekeeping calls it on every pass.
void start(const std::shared_ptr<daemon::Daemon>& hub);
// The installed radio, or the sentence of a build without one.
std::expected<std::shared_ptr<ble::Radio>, std::string> radio(daemon::Daemon& hub);
bool is_running(daemon::Daemon& hub);
bool wanted(daemon::Daemon& hub);
std::unique_ptr<Window> window(const std::shared_ptr<daemon::Daemon>& hub);
// The (type, key) pairs to advertise now.
ble::Keys keys(daemon::Daemon& hub);
bool same(const ble::Keys& a, const ble::Keys& b);
void off(daemon::Daemon& hub);
// One change to the status; the hub hears of it when it changed anything.
void show(daemon::Daemon& hub, const std::function<void(Shown&)>& change);
velkaron_interface::table::BluetoothShown shown(daemon::Daemon& hub);
// Refreshes the availability while the radio is not on, then `shown`.
asio::awaitable<velkaron_interface::table::BluetoothShown> check(std::shared_ptr<daemon::Daemon> hub);

// The status record of the hub, for the status reply.
velkaron_interface::table::BluetoothShown status_of(daemon::Daemon& hub);

// The hub's Bluetooth state.
Bluetooth& state(const daemon::Daemon& hub);

// One run of the radio, until it fails (the text) or is aborted; exposed
// for the service's tests.
asio::awaitable<std::expected<void, std::string>> run(std::shared_ptr<daemon::Daemon> hub);

}  // namespace velkarond::bluetooth
