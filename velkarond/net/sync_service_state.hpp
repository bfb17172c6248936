#pragma once
// The network sync services' share of the hub: the one spread of fetch
// work, the exchanges' bookkeeping, the news waiting to be passed on, the
// ids held back by the storage clean-up, the follow-ups under way, and
// the one timing value behind every wait.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "sync/spread.hpp"
#include "velkarond/net/access.hpp"
#include "velkarond/net/exchanges.hpp"
#include "velkarond/net/news.hpp"

namespace velkarond::net {

using Spread = velkaron_sync::spread::Spread<Key32, KeyHash32>;

// Every wait of the sync services comes from here; tests divide them.
struct Timing {
    using Duration = std::chrono::steady_clock::duration;
    std::uint32_t divide = 1;
    Duration of(Duration d) const { return d / (divide ? divide : 1); }
    Duration patience_floor() const { return of(std::chrono::seconds(120)); }
    Duration resync() const { return of(std::chrono::seconds(180)); }
    Duration fetch_poll() const { return of(std::chrono::milliseconds(200)); }
    Duration gather() const { return of(std::chrono::milliseconds(30)); }
    Duration removal() const { return of(std::chrono::seconds(10)); }
};

struct SyncState {
    Timing timing;
    std::mutex spread_mutex;
    Spread spread;
    exchange::Exchanges exchanges;
    std::mutex news_mutex;
    std::map<Key32, news::News> news;
    // The notices waiting for the one under way to each (session, label),
    // under news_mutex too; an entry lives while its notice is under way.
    std::map<std::pair<const void*, Key32>, news::Waiting> telling;
    std::mutex held_back_mutex;
    std::unordered_set<Key32, KeyHash32> held_back;

    // One follow-up reconciliation per (session, label) at a time.
    std::mutex follow_up_mutex;
    std::set<std::pair<const void*, Key32>> following_up;
};

}  // namespace velkarond::net
