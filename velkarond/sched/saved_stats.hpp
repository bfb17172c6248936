#pragma once
// The statistics of every peer device that blob requests went to, kept by
// the hub for the life of the process behind a lock of their own: each
// fetch starts from them and writes back after every request, and the copy
// checks take their time limits from them.

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blob/store.hpp"
#include "velkarond/sched/peer_stats.hpp"

namespace velkarond::sched {

using Key32 = std::array<std::uint8_t, 32>;

using KeyHash = velkaron_blob::store::IdHash;

class SavedStats {
  public:
    // The device's saved statistics; all zero when none are saved.
    PeerStats of(const Key32& device) const {
        std::lock_guard g(mutex_);
        const auto it = saved_.find(device);
        return it == saved_.end() ? PeerStats{} : it->second;
    }
    // Each device's saved statistics, under one hold of the lock.
    std::vector<std::pair<Key32, PeerStats>> of_all(const std::vector<Key32>& devices) const {
        std::vector<std::pair<Key32, PeerStats>> out;
        out.reserve(devices.size());
        std::lock_guard g(mutex_);
        for (const auto& d : devices) {
            const auto it = saved_.find(d);
            out.emplace_back(d, it == saved_.end() ? PeerStats{} : it->second);
        }
        return out;
    }
    // Stores the latest statistics of a device after one request; its
    // `bytes` grow by what that request brought, across fetches.
    void store(const Key32& device, PeerStats latest, std::uint64_t request_bytes) {
        std::lock_guard g(mutex_);
        auto& kept = saved_[device];
        const std::uint64_t before = kept.bytes;
        latest.bytes = request_bytes > UINT64_MAX - before ? UINT64_MAX : before + request_bytes;
        kept = latest;
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<Key32, PeerStats, KeyHash> saved_;
};

}  // namespace velkarond::sched
