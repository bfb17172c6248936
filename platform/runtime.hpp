#pragma once
// The asynchronous runtime: an io_context run by N threads, tasks spawned as
// coroutines, and the runtime's blocking pool. One thread runs the loop
// while it keeps up; the others join it while it has work without a pause,
// or once one step of a task has held every thread in it for a while.
//
// Every task runs on a strand of its own, so one task never runs on two
// threads at once and its cancellation is delivered in order with its own
// steps. A `Task` is the join handle; dropping it leaves the task running.

#include <asio.hpp>
#include <condition_variable>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/loop_watch.hpp"
#include "platform/watched_executor.hpp"
#include "platform/waiters.hpp"

namespace velkaron_platform::runtime {

using Executor = asio::any_io_executor;

// Why a task gave no result.
struct TaskError {
    enum class Kind {
        Cancelled,  // aborted, or dropped unrun because its runtime stopped
        Failed,     // ended by an exception
    } kind;
    std::string message;
    std::exception_ptr exception;  // with Failed
};

namespace detail {

class Registry;

// The part of a task's state that does not depend on its result type.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
  public:
    explicit TaskCore(TaskStrand s) : strand(std::move(s)) {}
    virtual ~TaskCore() = default;

    // Asks the task to stop: its current or next wait ends with
    // operation_aborted. Safe from any thread; nothing once it has finished.
    void abort();
    bool is_finished() const { return finished.load(std::memory_order_acquire); }

    TaskStrand strand;
    asio::cancellation_signal signal;  // touched only on `strand`
    std::atomic<bool> finished{false};
    std::atomic<bool> abort_requested{false};
    std::mutex mutex;
    waiters::WaitList joiners;
    std::weak_ptr<Registry> registry;
    std::uint64_t registry_id = 0;

    void cancel(std::uint64_t id);

  protected:
    // Called with `mutex` held by the subclass; wakes joiners after.
    void mark_finished_and_wake(std::unique_lock<std::mutex>& lock);
};

template <class T>
class TaskState : public TaskCore {
  public:
    using Outcome = std::expected<T, TaskError>;
    using TaskCore::TaskCore;

    void finish(Outcome o) {
        std::unique_lock lock(mutex);
        if (outcome) return;
        outcome.emplace(std::move(o));
        mark_finished_and_wake(lock);
    }
    void finish_exception(std::exception_ptr e);

    std::optional<Outcome> outcome;
};

std::string describe(std::exception_ptr e);
bool is_aborted(std::exception_ptr e);

template <class T>
void TaskState<T>::finish_exception(std::exception_ptr e) {
    if (abort_requested.load() && is_aborted(e)) {
        finish(
            std::unexpected(TaskError{TaskError::Kind::Cancelled, "the task was cancelled", {}}));
    } else {
        finish(std::unexpected(TaskError{TaskError::Kind::Failed, describe(e), e}));
    }
}

// Lives in the task's coroutine frame: a frame destroyed before the task
// finished (its runtime stopped) reports the task as cancelled.
template <class T>
struct FinishGuard {
    std::shared_ptr<TaskState<T>> state;
    explicit FinishGuard(std::shared_ptr<TaskState<T>> s) : state(std::move(s)) {}
    FinishGuard(FinishGuard&& o) noexcept : state(std::move(o.state)) {}
    FinishGuard(const FinishGuard&) = delete;
    ~FinishGuard() {
        if (state) {
            state->finish(std::unexpected(
                TaskError{TaskError::Kind::Cancelled, "the task's runtime stopped", {}}));
        }
    }
};

// The live tasks of one runtime, so that shutdown can abort them.
class Registry {
  public:
    // Takes in a task about to be spawned: its id, or 0 once the registry is
    // closed (the task must not run). The task counts as arming until its
    // spawner calls `armed`.
    std::uint64_t add(std::weak_ptr<TaskCore> t);
    void armed();
    void remove(std::uint64_t id);
    std::vector<std::shared_ptr<TaskCore>> live() const;
    // Refuses every later task, waits until the tasks taken in are armed (a
    // spawn is brief: it never waits), and answers the live ones. A task
    // spawned beside a shutdown is either answered here, with a cancellation
    // slot for its abort to reach, or refused; a flag read before adding
    // would let one in between, never aborted.
    std::vector<std::shared_ptr<TaskCore>> close();
    std::size_t size() const;

  private:
    std::vector<std::shared_ptr<TaskCore>> live_locked() const;

    mutable std::mutex mutex_;
    std::condition_variable all_armed_;
    bool closed_ = false;
    std::size_t arming_ = 0;
    std::uint64_t next_ = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<TaskCore>> tasks_;
};

struct Core;

}  // namespace detail

// A handle that stops one task without knowing its result type.
class AbortHandle {
  public:
    AbortHandle() = default;
    explicit AbortHandle(std::weak_ptr<detail::TaskCore> t) : task_(std::move(t)) {}
    void abort() const {
        if (auto t = task_.lock()) t->abort();
    }
    // True when the task has ended (or the handle refers to no task).
    bool is_finished() const {
        auto t = task_.lock();
        return !t || t->is_finished();
    }

  private:
    std::weak_ptr<detail::TaskCore> task_;
};

template <class T>
class Task {
  public:
    using Outcome = std::expected<T, TaskError>;

    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

    // Waits for the task's end. Safe from any task of any runtime; only one
    // caller may take a non-copyable result.
    asio::awaitable<Outcome> join() {
        auto s = state_;
        for (;;) {
            {
                std::lock_guard lock(s->mutex);
                if (s->outcome) co_return std::move(*s->outcome);
            }
            const bool cancelled = co_await waiters::suspend(
                [&](std::uint64_t id, waiters::Wake& w) {
                    std::lock_guard lock(s->mutex);
                    if (s->outcome) return false;
                    s->joiners.add(id, std::move(w));
                    return true;
                },
                waiters::canceller(std::static_pointer_cast<detail::TaskCore>(s)));
            if (cancelled) waiters::throw_aborted();
        }
    }

    void abort() const {
        if (state_) state_->abort();
    }
    bool is_finished() const { return !state_ || state_->is_finished(); }
    AbortHandle abort_handle() const { return AbortHandle(state_); }
    explicit operator bool() const { return state_ != nullptr; }

  private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// A cheap, copyable handle to spawn work on a runtime.
class Handle {
  public:
    Handle() = default;

    // Starts `f()` (a callable returning an awaitable) as a task. The callable
    // is kept alive until the task ends, so its captures are safe to use, and
    // is dropped before the task counts as finished.
    template <class F>
    auto spawn(F f) -> Task<typename std::invoke_result_t<F&>::value_type>;

    template <class T>
    Task<T> spawn(asio::awaitable<T> a) {
        return spawn([a = std::move(a)]() mutable { return std::move(a); });
    }

    // Runs a blocking function on the runtime's blocking pool.
    template <class F>
    asio::awaitable<std::expected<std::invoke_result_t<F>, blocking_pool::Failure>> spawn_blocking(
        F f);

    // Runs `a` to its end from a thread that is not one of the runtime's
    // own, and returns its value or rethrows its exception.
    template <class T>
    T block_on(asio::awaitable<T> a);

    asio::io_context& context() const;
    Executor executor() const;
    // A new strand of the runtime, for work that must not run in parallel.
    detail::TaskStrand make_strand() const;
    explicit operator bool() const { return core_ != nullptr; }

  private:
    friend class Runtime;
    friend std::optional<Handle> current();
    explicit Handle(std::shared_ptr<detail::Core> c) : core_(std::move(c)) {}
    std::shared_ptr<detail::Core> core_;
};

namespace detail {

// The loop threads beyond the first, resting outside the loop while one
// thread keeps up with its work. Asio wakes a thread idle in the loop for
// each handler posted while another runs, so with all of them in it one
// timer of an idle runtime woke several threads.
class Spread {
  public:
    // Wakes one resting thread, if any.
    void want();
    // A resting thread waits here: true once wanted, false once closed.
    bool rest();
    // A thread that rest() let in goes back to rest.
    void leave() { joined_.fetch_sub(1, std::memory_order_relaxed); }
    // The threads in the loop beside the first.
    std::size_t joined() const { return joined_.load(std::memory_order_relaxed); }
    void close();

  private:
    std::mutex mutex_;
    std::condition_variable woken_;
    std::atomic<std::size_t> resting_{0};
    std::atomic<std::size_t> joined_{0};
    std::size_t wanted_ = 0;
    bool closed_ = false;
};

struct Core {
    Core(std::size_t threads, const std::string& name);
    asio::io_context context;
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    blocking_pool::BlockingPool blocking;
    Spread spread;
    // With more than one thread; stopped once they are gone.
    std::unique_ptr<LoopWatch> watch;
};

// The callable and its captures are dropped before the task is marked finished, so
// whoever sees the task end also sees what it held released.
template <class T, class F>
asio::awaitable<void> run_task(FinishGuard<T> guard, std::optional<F> f) {
    auto state = guard.state;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await (*f)();
            f.reset();
            state->finish({});
        } else {
            auto result = co_await (*f)();
            f.reset();
            state->finish(std::move(result));
        }
    } catch (...) {
        f.reset();
        state->finish_exception(std::current_exception());
    }
}

}  // namespace detail

// Owns the threads. Destroying the runtime shuts it down (2 s for tasks to
// end after they are aborted).
class Runtime {
  public:
    explicit Runtime(std::size_t threads, std::string thread_name = "velkaron");
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Handle handle() const { return Handle(core_); }

    // Aborts every task, waits up to `timeout` for them to end, then stops
    // the threads and the blocking pool. Tasks spawned afterwards never run.
    void shutdown(std::chrono::milliseconds timeout);

    std::size_t thread_count() const { return threads_.size(); }
    // The tasks spawned and not yet finished: what a shutdown would abort.
    std::size_t live_tasks() const { return core_->registry->size(); }

  private:
    std::shared_ptr<detail::Core> core_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::mutex shutdown_mutex_;
    std::shared_ptr<std::atomic<std::size_t>> running_ =
        std::make_shared<std::atomic<std::size_t>>(0);
};

// The runtime whose thread calls this, if any.
std::optional<Handle> current();

template <class F>
auto Handle::spawn(F f) -> Task<typename std::invoke_result_t<F&>::value_type> {
    using T = typename std::invoke_result_t<F&>::value_type;
    auto state = std::make_shared<detail::TaskState<T>>(make_strand());
    // Taken in before it is spawned, so that a shutdown finds it, and armed
    // once `co_spawn` has bound its cancellation slot: the shutdown aborts it
    // only then. (From one of the runtime's threads the task may run, even to
    // its end, inside `co_spawn`.)
    detail::Registry& registry = *core_->registry;
    state->registry_id = registry.add(state);
    if (state->registry_id == 0) {
        state->finish(std::unexpected(
            TaskError{TaskError::Kind::Cancelled, "the task's runtime stopped", {}}));
        return Task<T>(std::move(state));
    }
    struct Arming {
        detail::Registry& registry;
        ~Arming() { registry.armed(); }
    } arming{registry};
    state->registry = core_->registry;
    auto slot = state->signal.slot();
    auto strand = state->strand;
    asio::co_spawn(
        strand,
        [guard = detail::FinishGuard<T>(state), f = std::optional<F>(std::move(f))]() mutable {
            return detail::run_task<T>(std::move(guard), std::move(f));
        },
        asio::bind_cancellation_slot(slot, asio::detached));
    return Task<T>(std::move(state));
}

template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, blocking_pool::Failure>>
Handle::spawn_blocking(F f) {
    return core_->blocking.run(std::move(f));
}

template <class T>
T Handle::block_on(asio::awaitable<T> a) {
    // The value travels through a promise of our own: the result type need
    // not be default-constructible.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(
        make_strand(),
        [promise, a = std::move(a)]() mutable -> asio::awaitable<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(a);
                    promise->set_value();
                } else {
                    promise->set_value(co_await std::move(a));
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        },
        asio::detached);
    return future.get();
}

}  // namespace velkaron_platform::runtime
