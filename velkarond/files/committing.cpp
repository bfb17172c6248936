/*
 * Defines the two process-wide clean-up locks and the waiting behind `NamingLock`, in which one
 * mutex guards the counters and one condition variable wakes both sides.
 */
#include "velkarond/files/committing.hpp"

namespace velkarond::fs::commit {

std::mutex COMMITTING;

}  // namespace velkarond::fs::commit

namespace velkarond::cleanup {

NamingLock NAMING;

void NamingLock::lock() {
    std::unique_lock g(mutex_);
    ++passes_waiting_;
    const auto free = [&] { return !pass_ && writers_ == 0; };
    if (!changed_.wait_for(g, patience_, free)) {
        // The patience ran out: `lock_shared` now holds new writers back, so `writers_` can only
        // fall until this pass gets in.
        ++passes_due_;
        changed_.wait(g, free);
        --passes_due_;
    }
    --passes_waiting_;
    pass_ = true;
    ++marks_;
}

void NamingLock::unlock() {
    {
        std::lock_guard g(mutex_);
        pass_ = false;
        ++marks_;
    }
    changed_.notify_all();
}

std::uint64_t NamingLock::passes_waiting() {
    std::lock_guard g(mutex_);
    return passes_waiting_;
}

std::uint64_t NamingLock::passes_due() {
    std::lock_guard g(mutex_);
    return passes_due_;
}

void NamingLock::lock_shared() {
    std::unique_lock g(mutex_);
    changed_.wait(g, [&] { return !pass_ && passes_due_ == 0; });
    ++writers_;
}

void NamingLock::unlock_shared() {
    bool last = false;
    {
        std::lock_guard g(mutex_);
        // A waiting pass needs `writers_` at zero, so earlier exits wake nobody.
        last = --writers_ == 0;
    }
    if (last) changed_.notify_all();
}

}  // namespace velkarond::cleanup
