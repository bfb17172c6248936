#pragma once
// Building blocks shared by the waiting primitives: a list of suspended
// coroutines and the one way a coroutine suspends on such a list.
//
// A waiter is only ever woken: it re-checks the primitive's state itself once
// it runs again. A waiter that is cancelled after its wake-up was sent passes
// the wake-up on (the primitive's `forward`), so no wake-up is lost and no
// item is taken by a task that is going away.

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace velkaron_platform::waiters {

// Resumes one suspended coroutine; called at most once, never under a lock.
using Wake = std::move_only_function<void(std::error_code)>;

inline std::uint64_t next_waiter_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// Wraps a completion handler so that completing it queues it on the
// handler's own executor: the waker never runs the waiter's code on its own
// stack. Deferred, a wake from one of the loop's threads runs on that thread
// once its current step ends, rather than waking another thread for it; the
// loop hands queued work on to idle threads itself when there is more.
template <class Handler>
Wake make_wake(Handler&& handler) {
    return [h = std::forward<Handler>(handler)](std::error_code ec) mutable {
        auto ex = asio::get_associated_executor(h);
        asio::defer(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    };
}

// Not thread-safe: the owning primitive guards it with its own mutex.
class WaitList {
  public:
    void add(std::uint64_t id, Wake wake) { entries_.push_back({id, std::move(wake)}); }

    std::optional<Wake> remove(std::uint64_t id) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == id) {
                Wake w = std::move(it->wake);
                entries_.erase(it);
                return w;
            }
        }
        return std::nullopt;
    }

    std::optional<Wake> pop() {
        if (entries_.empty()) return std::nullopt;
        Wake w = std::move(entries_.front().wake);
        entries_.pop_front();
        return w;
    }

    std::vector<Wake> take_all() {
        std::vector<Wake> out;
        out.reserve(entries_.size());
        for (auto& e : entries_) out.push_back(std::move(e.wake));
        entries_.clear();
        return out;
    }

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        std::uint64_t id;
        Wake wake;
    };
    std::deque<Entry> entries_;
};

inline void wake_all(std::vector<Wake>& wakes) {
    for (auto& w : wakes) w(std::error_code{});
}

inline void wake(std::optional<Wake>& w) {
    if (w) (*w)(std::error_code{});
}

// Starts one suspension with `token` as its completion token. `enlist(id,
// wake)` runs in the initiating thread and returns true when it registered
// the wake-up, false when the state is already ready (the coroutine then
// resumes at once). `cancel(id)` is called from the cancellation slot; it
// must remove the waiter and, when found, wake it with operation_aborted.
template <class Token, class Enlist, class Cancel>
auto enlisted(Enlist& enlist, Cancel& cancel, Token token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [&enlist, &cancel](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            const std::uint64_t id = next_waiter_id();
            // The slot is armed before the waiter becomes visible to wakers:
            // once enlisted, the coroutine may resume on another thread.
            if (slot.is_connected()) {
                slot.assign([cancel, id](asio::cancellation_type) mutable { cancel(id); });
            }
            Wake w = make_wake(std::move(handler));
            if (!enlist(id, w)) w(std::error_code{});
        },
        token);
}

// Suspends until woken (see `enlisted`); a cancellation before any wake-up
// resumes the coroutine with an exception.
// Returns true when the task was asked to stop although it was woken: the
// caller then hands the wake-up on and throws (throw_aborted).
template <class Enlist, class Cancel>
asio::awaitable<bool> suspend(Enlist enlist, Cancel cancel) {
    co_await enlisted(enlist, cancel, asio::use_awaitable);
    // Read in place: awaiting another awaitable here would already throw
    // for a cancelled task, before the caller could pass the wake-up on.
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// How a quiet suspension ended.
enum class Woke {
    Woken,      // look at the state again
    Passed,     // woken, but the task was asked to stop: hand the wake-up on
    Cancelled,  // cancelled before any wake-up came
};

// Suspends as `suspend` does, but a cancellation ends it without an
// exception: for a wait that is expected to lose a race, where unwinding
// every level of it cost more than the wait itself.
template <class Enlist, class Cancel>
asio::awaitable<Woke> suspend_quiet(Enlist enlist, Cancel cancel) {
    std::error_code ec;
    co_await enlisted(enlist, cancel, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Woke::Cancelled;
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none ? Woke::Passed : Woke::Woken;
}

[[noreturn]] inline void throw_aborted() {
    throw std::system_error(asio::error::operation_aborted);
}

// The cancellation handler of a primitive whose state is `S`: it holds only a
// weak reference, so a pending cancellation never keeps the state alive.
template <class S>
auto canceller(const std::shared_ptr<S>& state) {
    return [weak = std::weak_ptr<S>(state)](std::uint64_t id) {
        if (auto s = weak.lock()) s->cancel(id);
    };
}

}  // namespace velkaron_platform::waiters
