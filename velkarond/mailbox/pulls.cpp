/*
 * Works out the pull period and the main loop's tick, and keeps the start time of the last pull
 * for each space. begin notes a start under the lock; reached_none erases it again.
 */
#include "velkarond/mailbox/pulls.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

namespace velkarond::mailbox {

std::chrono::seconds pull_every(const Env& env) {
    const auto text = env.text("VELKARON_TEST_PULL_SECS");
    if (!text) return pull_default;
    std::string_view t = *text;
    if (t.starts_with('+')) t.remove_prefix(1);
    std::uint64_t secs = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
    // The whole text must be digits: "+5" gives 5, while "5s", "-5" and "++5" give the default.
    if (t.empty() || ec != std::errc{} || end != t.data() + t.size() || secs == 0) return pull_default;
    // The most whole seconds the steady clock's duration holds.
    constexpr auto most = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::duration::max());
    if (secs > static_cast<std::uint64_t>(most.count())) return most;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

std::chrono::seconds main_tick(std::chrono::seconds every) { return every < main_tick_most ? every : main_tick_most; }

bool PullTable::begin(const Id32& space, Instant now) {
    std::lock_guard lock(mutex_);
    const auto found = started_.find(space);
    // A pull begun at 100 s refuses others until 160 s. A refusal leaves the noted time alone, so
    // repeated tries do not lengthen the wait.
    if (found != started_.end() && now >= found->second && now - found->second < pull_hold_off) return false;
    started_[space] = now;
    return true;
}

void PullTable::reached_none(const Id32& space) {
    std::lock_guard lock(mutex_);
    started_.erase(space);
}

}  // namespace velkarond::mailbox
