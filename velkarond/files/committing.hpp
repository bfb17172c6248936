#pragma once
// The process-wide locks that keep a clean-up pass from deleting objects a
// writer has stored but not yet named.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velkarond::fs::commit {

// Held by the committer for a whole commit, and by every clean-up pass
// right after the clean-up lock, for the part of the pass that judges and
// deletes.
extern std::mutex COMMITTING;

}  // namespace velkarond::fs::commit

namespace velkarond::cleanup {

// Shared by writers, exclusive for a pass. Unlike std::shared_mutex a hold
// may end on another thread than the one that took it, as a coroutine's
// does. Writers go first, but only for a while: once a pass has waited
// `patience`, new writers wait behind it, so that writes that keep
// overlapping cannot hold off every pass for ever. A writer therefore never
// takes a second hold while it has one (an operation inside another keeps
// the outer hold, as sharing several files does).
class NamingLock {
  public:
    static constexpr std::chrono::milliseconds PATIENCE{1000};
    explicit NamingLock(std::chrono::milliseconds patience = PATIENCE) : patience_(patience) {}
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();
    // How many passes wait for the writers to finish.
    std::uint64_t passes_waiting();
    // How many of them have waited their patience, and so hold off new writers.
    std::uint64_t passes_due();
    // Moves on when a pass takes the lock and again when it lets go: a mark
    // read even and found again later says no pass ran in between, so what
    // a writer stored meanwhile without a hold is still there.
    std::uint64_t pass_mark() const { return marks_.load(); }

  private:
    std::chrono::milliseconds patience_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t writers_ = 0;
    std::uint64_t passes_waiting_ = 0;
    // Passes that have waited their patience: new writers wait behind them.
    std::uint64_t passes_due_ = 0;
    bool pass_ = false;
    std::atomic<std::uint64_t> marks_{0};
};

// Held shared by every other writer (write, put, copies, share attachments,
// restore's fetch) from its first stored object until the entry naming it is
// written; a pass holds it exclusively right after `COMMITTING` and lets it go
// with `COMMITTING`.
extern NamingLock NAMING;

// A writer's hold on `NAMING`; movable, released once on drop.
class Naming {
  public:
    Naming() = default;
    explicit Naming(NamingLock& lock) : lock_(&lock) { lock_->lock_shared(); }
    Naming(Naming&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
    Naming& operator=(Naming&& o) noexcept {
        if (this != &o) {
            release();
            lock_ = o.lock_;
            o.lock_ = nullptr;
        }
        return *this;
    }
    Naming(const Naming&) = delete;
    Naming& operator=(const Naming&) = delete;
    ~Naming() { release(); }
    void release() {
        if (lock_) lock_->unlock_shared();
        lock_ = nullptr;
    }
    bool holds() const { return lock_ != nullptr; }

  private:
    NamingLock* lock_ = nullptr;
};
// Blocks while a pass holds it: call on the blocking pool.
inline Naming naming() { return Naming(NAMING); }

}  // namespace velkarond::cleanup
