#pragma once
// Threads for blocking work (file system, name lookups, joining threads), so
// that it never holds up the runtime's threads. The pool grows on demand up
// to its limit and shrinks again when the work is gone; a task awaits the
// function's result.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/waiters.hpp"

namespace velkaron_platform::blocking_pool {

// Why awaited work gave no result.
struct Failure {
    enum class Kind {
        Failed,     // the function threw
        Cancelled,  // it never ran: the pool stopped first
    } kind;
    std::string message;
};

class BlockingPool {
  public:
    // A thread idle for `idle_limit` ends: a burst of work leaves no thread
    // behind it, each holding its stack and the allocator's cache of the
    // blocks it freed, which a fresh start would not hold.
    static constexpr std::chrono::milliseconds IDLE_LIMIT{10'000};
    // The last thread stays idle this long instead: jobs that come back
    // every few tens of seconds find it, rather than each making a thread
    // and ending it again.
    static constexpr std::chrono::milliseconds LAST_IDLE_LIMIT{90'000};

    explicit BlockingPool(std::size_t max_threads = 64, std::string thread_name = "velkaron-block",
                          std::chrono::milliseconds idle_limit = IDLE_LIMIT,
                          std::chrono::milliseconds last_idle_limit = LAST_IDLE_LIMIT);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job`; false (and `job` dropped unrun) once the pool has stopped.
    bool submit(std::move_only_function<void()> job);

    // Runs `f` on a pool thread and waits for its result. Cancelling the
    // waiting task ends the wait at once; `f` still runs to its end and its
    // result is dropped.
    template <class F>
    asio::awaitable<std::expected<std::invoke_result_t<F>, Failure>> run(F f);

    // Stops taking work, drops what has not started and waits up to `timeout`
    // for running work; threads still busy after that are left to finish
    // alone.
    void shutdown(std::chrono::milliseconds timeout);

    std::size_t thread_count() const;

    struct Shared;  // internal

  private:
    std::shared_ptr<Shared> shared_;
};

namespace detail {

template <class R>
struct Pending {
    std::mutex mutex;
    std::optional<std::expected<R, Failure>> result;
    std::optional<waiters::Wake> waiter;
    std::uint64_t waiter_id = 0;

    void finish(std::expected<R, Failure> r) {
        std::optional<waiters::Wake> w;
        {
            std::lock_guard lock(mutex);
            if (result) return;
            result.emplace(std::move(r));
            w = std::move(waiter);
            waiter.reset();
        }
        waiters::wake(w);
    }
    void cancel(std::uint64_t id) {
        std::optional<waiters::Wake> w;
        {
            std::lock_guard lock(mutex);
            if (waiter_id != id || !waiter) return;
            w = std::move(waiter);
            waiter.reset();
        }
        (*w)(asio::error::operation_aborted);
    }
};

std::string describe(std::exception_ptr e);

// Reports Cancelled when the job is dropped without running.
template <class R>
struct JobGuard {
    std::shared_ptr<Pending<R>> pending;
    JobGuard(std::shared_ptr<Pending<R>> p) : pending(std::move(p)) {}
    JobGuard(JobGuard&&) = default;
    ~JobGuard() {
        if (pending) {
            pending->finish(std::unexpected(Failure{
                Failure::Kind::Cancelled, "the blocking pool stopped before the work ran"}));
        }
    }
};

}  // namespace detail

template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, Failure>> BlockingPool::run(F f) {
    using R = std::invoke_result_t<F>;
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto p = std::make_shared<detail::Pending<Stored>>();
    submit([guard = detail::JobGuard<Stored>(p), f = std::move(f)]() mutable {
        auto pending = std::move(guard.pending);
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                pending->finish(std::monostate{});
            } else {
                pending->finish(f());
            }
        } catch (...) {
            pending->finish(std::unexpected(
                Failure{Failure::Kind::Failed, detail::describe(std::current_exception())}));
        }
    });
    for (;;) {
        {
            std::lock_guard lock(p->mutex);
            if (p->result) {
                auto r = std::move(*p->result);
                if (!r) co_return std::unexpected(std::move(r.error()));
                if constexpr (std::is_void_v<R>) {
                    co_return std::expected<void, Failure>{};
                } else {
                    co_return std::move(*r);
                }
            }
        }
        const bool cancelled = co_await waiters::suspend(
            [&](std::uint64_t id, waiters::Wake& w) {
                std::lock_guard lock(p->mutex);
                if (p->result) return false;
                p->waiter = std::move(w);
                p->waiter_id = id;
                return true;
            },
            waiters::canceller(p));
        if (cancelled) waiters::throw_aborted();
    }
}

}  // namespace velkaron_platform::blocking_pool
