#pragma once
// The known-devices table of a hub: the paths to contacts' devices, the
// probes awaiting answers, the limits on answering probes, the probe keys,
// and the keepalives' anchors. Created empty with the hub and never saved;
// each part has a lock of its own, held for a few operations and never
// across a wait.

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "contact/discovery.hpp"
#include "interface/table/contacts.hpp"
#include "velkarond/known/hooks.hpp"
#include "velkarond/known/path.hpp"

namespace velkarond::known {

using velkaron_contact::discovery::Probe;

// The keys probes are made and checked with.
struct Keys {
    using Key = velkaron_contact::discovery::Key;
    std::vector<std::pair<Key32, Key>> contacts;  // (identity, presence key)
    std::optional<Key> discovery;
    std::optional<Key> presence;
    std::uint64_t version = 0;
    std::uint64_t counter = 0;
    bool built = false;
};

// A probe sent and awaiting answers.
struct Sent {
    Mono at{};
    std::vector<SocketAddr> addrs;
    Key32 identity{};
    Probe probe{};
    std::optional<Key32> device;
    // The senders whose answer was acted on: each answers once.
    std::vector<SocketAddr> answered_from;
};

// Per sender IP address, the answers given in the current window, for at
// most `cap` addresses; when a new one comes in full, the address whose
// window began earliest goes.
class AskLimit {
  public:
    static constexpr std::size_t cap = 4096;
    static constexpr std::uint32_t per_window = 10;
    static constexpr Duration window = std::chrono::seconds(60);

    // Counts one matching probe from the address; true when it may be answered.
    bool count(const SocketAddr& from, Mono now);
    std::size_t size() const { return entries_.size(); }

  private:
    using Ip = std::pair<bool, std::array<std::uint8_t, 16>>;
    struct Entry {
        Mono began{};
        std::uint32_t count = 0;
    };
    std::map<Ip, Entry> entries_;
    std::set<std::pair<Mono, Ip>> by_start_;
};

// The nonces of the probes answered, at most `cap`, none older than 600 s.
class NonceLimit {
  public:
    static constexpr std::size_t cap = 4096;
    static constexpr Duration kept = std::chrono::seconds(600);

    // True when the nonce was not answered yet; it is then remembered.
    bool first(std::uint64_t nonce, Mono now);
    std::size_t size() const { return queue_.size(); }

  private:
    void drop_front();
    std::deque<std::pair<std::uint64_t, Mono>> queue_;
    std::unordered_map<std::uint64_t, std::uint32_t> count_;
};

class Known {
  public:
    Known() = default;
    Known(const Known&) = delete;
    Known& operator=(const Known&) = delete;

    // ---- paths, each under the lock of `paths` ----
    std::vector<std::pair<Key32, Path>> of(const Key32& identity);
    std::optional<Path> path(const Key32& device);
    void confirm(const Key32& device, const Key32& identity, const SocketAddr& addr, Mono now,
                 std::uint64_t wall_ms, Duration every);
    void heard(const Key32& device, Mono now, Duration every);
    // Every path due now; the next pass may dial; keepalives rest 15 s.
    void woke(Mono now);
    std::optional<velkaron_interface::table::KnownPath> shown(const Key32& device, Mono now,
                                                              std::uint64_t wall_ms);
    bool anchored() const { return anchored_.load(); }

    // Bound by rendezvous, discovery and hosting when they join the hub;
    // set before `start`.
    Hooks hooks;

    // ---- the parts, for this module's passes ----
    std::mutex paths_mutex;
    std::map<Key32, Path> paths;
    std::mutex sent_mutex;
    std::deque<Sent> sent;
    std::mutex answered_mutex;
    NonceLimit answered;
    std::mutex asked_mutex;
    AskLimit asked;
    std::mutex sweep_mutex;
    std::optional<Mono> last_sweep;
    std::mutex quiet_mutex;
    std::optional<Mono> quiet_until;
    std::mutex keys_mutex;
    Keys keys;
    std::mutex anchors_mutex;
    std::set<Key32> anchors;
    std::atomic<bool> woke_flag{false};
    std::atomic<bool> anchored_{false};
    std::atomic<bool> started{false};
};

// The hub's table, empty.
std::shared_ptr<Known> make_known();

// Drops the probes sent 5 whole seconds ago or earlier; under `sent_mutex`.
void drop_old_sent(std::deque<Sent>& sent, Mono now);

}  // namespace velkarond::known
