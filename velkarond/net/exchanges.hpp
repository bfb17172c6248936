#pragma once
// The shared memory of every exchange: their numbers, the pushes under
// way and the ids held back for them, the flow that sizes the fetcher's
// requests to each peer, and the devices that run older software (kept in
// the file old-software). Beside it, the small choices an exchange makes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/notify.hpp"
#include "sync/message.hpp"
#include "velkarond/net/access.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::exchange {

using net::Access;
using net::Bytes;
using net::Key32;
using velkaron_sync::message::Stripe;
using Duration = std::chrono::steady_clock::duration;

struct Flow {
    std::uint64_t batch = 8;
    std::uint64_t depth = 1;
    double rate = 0.0;
};

class Exchanges {
  public:
    void load(const std::filesystem::path& path);
    void save();
    std::uint64_t number();
    void push_begins(const Key32& label, const Key32& device, const Stripe& stripe);
    void push_ended(const Key32& label, const Key32& device);
    std::vector<Key32> now_or_later(const Key32& label, std::uint64_t number, std::vector<Key32> ids);
    std::pair<std::vector<Key32>, bool> ready(std::uint64_t number);
    void forget(std::uint64_t number);
    bool old_software(const Key32& device);
    void note_old(const Key32& device);
    void note_new(const Key32& device);
    std::pair<std::uint64_t, std::uint64_t> flow(const Key32& device, std::uint64_t cap);
    void answered(const Key32& device, bool ok, std::uint64_t bytes, Duration elapsed, Duration round_trip,
                  std::uint64_t cap);

    // Take before `ready`, wait on it after: a push that ends between the
    // two still wakes the waiter.
    velkaron_platform::notify::NotifyAll::Listener ticket() { return ended_.listen(); }

  private:
    struct Deferred {
        Key32 label{};
        std::vector<std::pair<Key32, Key32>> held;  // (id, pusher)
    };
    velkaron_platform::notify::NotifyAll ended_;
    std::mutex mutex_;
    std::map<Key32, std::map<Key32, Stripe>> pushing_;
    std::unordered_map<std::uint64_t, Deferred> deferred_;
    std::set<Key32> old_devices_;
    std::map<Key32, Flow> flows_;
    std::uint64_t count_ = 0;
    // Held across a whole save, so two saves never interleave and the file
    // ends holding the latest set.
    std::mutex path_mutex_;
    std::optional<std::filesystem::path> path_;
};

// Whether the id falls in the stripe.
inline bool in_stripe(const Key32& id, const Stripe& s) { return s.of && id[0] % s.of == s.index; }

}  // namespace velkarond::exchange

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::exchange {

// The first round's size in bytes: the congestion window within 16 KiB to
// 256 KiB, else 64 KiB.
double tuning(const daemon::PeerSession& session);
// The link's congestion window and smoothed round trip, when it reports them.
std::optional<std::uint64_t> window_of(const daemon::PeerSession& session);
Duration round_trip_of(const daemon::PeerSession& session);
Stripe stripe_for(daemon::Daemon& hub, const daemon::PeerSession& session, const Key32& label,
                  const daemon::PeerKind& kind);
std::vector<Key32> sharing(daemon::Daemon& hub, const Key32& label);
std::vector<Key32> to_ask(daemon::Daemon& hub, const daemon::PeerSession& session, const Key32& label,
                          const Access& access, std::span<const Key32> ids);
std::vector<Key32> minus(std::span<const Key32> first, std::span<const Key32> second);
std::vector<std::pair<std::optional<Key32>, std::uint64_t>> sized(daemon::Daemon& hub, const Key32& label,
                                                                  const Access& access,
                                                                  std::span<const Bytes> objects);
bool pushes(daemon::Daemon& hub);

}  // namespace velkarond::exchange
