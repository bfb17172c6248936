/*
 * Keeps a deadline and the delay behind it for each key, under one lock. Repeated failures
 * lengthen the delay until clear drops the entry.
 */
#include "velkarond/mailbox/put_off.hpp"

#include <cstdlib>

namespace velkarond::mailbox {

PutOffs::Duration PutOffs::put_off(const Key& key, Instant now) {
    std::lock_guard lock(mutex_);
    auto found = table_.find(key);
    Duration delay = first;
    if (found != table_.end()) {
        const Duration was = found->second.delay;
        // Delays never exceed an hour, so doubling one cannot overflow.
        if (was > Duration::max() / 2) std::abort();
        // The delays run 60, 120, 240, 480, 960, 1920 and then 3600 s, not 3840.
        delay = std::min(was * 2, most);
    }
    table_[key] = Entry{now + delay, delay};
    return delay;
}

bool PutOffs::is_put_off(const Key& key, Instant now) {
    std::lock_guard lock(mutex_);
    const auto found = table_.find(key);
    // A passed deadline leaves the entry in place, so the next failure still doubles its delay.
    return found != table_.end() && now < found->second.deadline;
}

void PutOffs::clear(const Key& key) {
    std::lock_guard lock(mutex_);
    table_.erase(key);
}

std::optional<PutOffs::Duration> PutOffs::delay(const Key& key) {
    std::lock_guard lock(mutex_);
    const auto found = table_.find(key);
    if (found == table_.end()) return std::nullopt;
    return found->second.delay;
}

}  // namespace velkarond::mailbox
