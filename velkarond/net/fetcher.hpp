#pragma once
// Fetching in the background what an exchange found missing: one fetcher
// per (session, set) spreads the wanted ids over every peer that has them
// through the hub's spread, asks this peer for its share in batches, and
// takes in what arrives; and the shared steps of asking for, taking in and
// handing over objects.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/notify.hpp"
#include "platform/runtime.hpp"
#include "sync/set.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/net/access.hpp"
#include "velkarond/net/net_messages.hpp"
#include "velkarond/net/packed_objects.hpp"

namespace velkarond::net {

using HubRef = std::shared_ptr<daemon::Daemon>;

inline constexpr std::uint64_t FETCH_STOP = 67'108'864;
inline constexpr std::uint64_t CAPPED_IDS = 65'536;

// The wait for each message from the peer: 4 round trips, at least the floor.
Duration patience(daemon::Daemon& hub, const daemon::PeerSession& session);

bool holds_all(const velkaron_sync::set::MemSet& set, std::span<const Key32> ids);

// Asks the peer for the ids, at most 256 a want, each on a stream of its
// own; only objects asked for and not yet received are kept.
asio::awaitable<std::expected<std::vector<Bytes>, Error>> fetch_raw(HubRef hub, daemon::SessionRef session, Key32 label,
                                                                    std::vector<Key32> ids, Access access);

// Takes received objects in (on the blocking pool), passes the news on and
// starts the follow-up reconciliations, one per (session, label) at a time.
asio::awaitable<std::expected<void, Error>> ingest_from(HubRef hub, daemon::SessionRef session, Key32 label,
                                                        std::vector<Bytes> objects, Access access, bool retry);
// The same of objects kept packed, each part's made just before it goes in.
asio::awaitable<std::expected<void, Error>> ingest_from(HubRef hub, daemon::SessionRef session, Key32 label,
                                                        PackedObjects objects, Access access, bool retry);

// Hands the objects to the peer, unasked, in one message.
asio::awaitable<std::expected<void, Error>> send_objects(daemon::SessionRef session, Key32 label,
                                                         std::vector<Bytes> objects);

class Fetcher {
  public:
    struct Shared;

    static Fetcher start(HubRef hub, daemon::SessionRef session, const Key32& label, const Access& access);
    Fetcher(Fetcher&&) noexcept = default;
    Fetcher& operator=(Fetcher&&) noexcept = default;
    ~Fetcher();

    void learn(std::vector<Key32> ids);
    void end();
    asio::awaitable<std::expected<void, Error>> finish();
    bool has_worker() const { return static_cast<bool>(worker_); }

  private:
    Fetcher() = default;
    HubRef hub_;
    std::shared_ptr<Shared> shared_;
    Key32 label_{};
    Key32 peer_{};
    // This fetcher's own name in the hub's spread.
    Key32 spread_key_{};
    velkaron_platform::runtime::Task<std::expected<void, Error>> worker_;
    std::uint64_t learned_ = 0;
    bool capped_ = false;
};

}  // namespace velkarond::net
