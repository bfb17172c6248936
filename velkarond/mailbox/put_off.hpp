#pragma once
// The back-off of failing reach writes, keyed by space (or any 32-byte
// key): 60 s after the first failure, doubling up to an hour. Kept in
// memory only; the caller passes the time.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace velkarond::mailbox {

class PutOffs {
  public:
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    using Key = std::array<std::uint8_t, 32>;

    static constexpr Duration first = std::chrono::seconds(60);
    static constexpr Duration most = std::chrono::seconds(3600);

    // The new delay.
    Duration put_off(const Key& key, Instant now);
    bool is_put_off(const Key& key, Instant now);
    void clear(const Key& key);
    std::optional<Duration> delay(const Key& key);

  private:
    struct Entry {
        Instant deadline;
        Duration delay;
    };
    std::mutex mutex_;
    std::map<Key, Entry> table_;
};

}  // namespace velkarond::mailbox
