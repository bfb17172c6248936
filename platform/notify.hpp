#pragma once
// Wake-up signals between tasks. Both types are cheap handles: copies share
// one signal, and every operation is safe from any thread. Every wait ends
// at once with operation_aborted when its task is cancelled; a quiet one
// returns instead.

#include <memory>
#include <mutex>

#include "platform/waiters.hpp"

namespace velkaron_platform::notify {

// A wake-up for one waiter. A notification that finds nobody waiting is kept
// as a single permit, so the next wait returns at once; several such
// notifications collapse into one.
class Notify {
  public:
    Notify() : state_(std::make_shared<State>()) {}

    void notify_one() {
        std::optional<waiters::Wake> w;
        {
            std::lock_guard lock(state_->mutex);
            state_->permit = true;
            w = state_->waiting.pop();
        }
        waiters::wake(w);
    }

    // Takes the permit without waiting; true when there was one.
    bool try_take() {
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->permit, false);
    }

    asio::awaitable<void> notified() {
        auto s = state_;
        for (;;) {
            if (try_take()) co_return;
            const bool cancelled = co_await waiters::suspend(
                [&](std::uint64_t id, waiters::Wake& w) { return s->enlist(id, w); },
                waiters::canceller(s));
            if (cancelled) {
                s->forward();
                waiters::throw_aborted();
            }
        }
    }

    // As `notified`, but a cancellation ends the wait by returning false,
    // without an exception: for a branch of `race::first`.
    asio::awaitable<bool> quiet_notified() {
        auto s = state_;
        for (;;) {
            if (try_take()) co_return true;
            const auto woke = co_await waiters::suspend_quiet(
                [&](std::uint64_t id, waiters::Wake& w) { return s->enlist(id, w); },
                waiters::canceller(s));
            if (woke == waiters::Woke::Passed) s->forward();
            if (woke != waiters::Woke::Woken) co_return false;
        }
    }

  private:
    struct State {
        std::mutex mutex;
        bool permit = false;
        waiters::WaitList waiting;

        // Takes a waiter in, unless a permit waits already.
        bool enlist(std::uint64_t id, waiters::Wake& w) {
            std::lock_guard lock(mutex);
            if (permit) return false;
            waiting.add(id, std::move(w));
            return true;
        }
        void cancel(std::uint64_t id) {
            std::optional<waiters::Wake> w;
            {
                std::lock_guard lock(mutex);
                w = waiting.remove(id);
            }
            if (w) (*w)(asio::error::operation_aborted);
        }
        // A woken waiter that is going away hands the permit to the next one.
        void forward() {
            std::optional<waiters::Wake> w;
            {
                std::lock_guard lock(mutex);
                if (permit) w = waiting.pop();
            }
            waiters::wake(w);
        }
    };
    std::shared_ptr<State> state_;
};

// A wake-up for every task waiting at the moment of the notification; no
// permit is kept. To miss no change, a task takes a `Listener` before it
// looks at the state it waits on, then waits on that listener: a
// notification sent after `listen` always ends the wait.
class NotifyAll {
    struct State;

  public:
    NotifyAll() : state_(std::make_shared<State>()) {}

    class Listener {
      public:
        asio::awaitable<void> wait() {
            auto s = state_;
            const std::uint64_t seen = generation_;
            for (;;) {
                {
                    std::lock_guard lock(s->mutex);
                    if (s->generation != seen) co_return;
                }
                const bool cancelled = co_await waiters::suspend(
                    [&](std::uint64_t id, waiters::Wake& w) {
                        std::lock_guard lock(s->mutex);
                        if (s->generation != seen) return false;
                        s->waiting.add(id, std::move(w));
                        return true;
                    },
                    waiters::canceller(s));
                if (cancelled) waiters::throw_aborted();
            }
        }

        // True when a notification was sent since `listen`.
        bool notified() const {
            std::lock_guard lock(state_->mutex);
            return state_->generation != generation_;
        }

      private:
        friend class NotifyAll;
        Listener(std::shared_ptr<State> s, std::uint64_t g)
            : state_(std::move(s)), generation_(g) {}
        std::shared_ptr<State> state_;
        std::uint64_t generation_;
    };

    Listener listen() const {
        std::lock_guard lock(state_->mutex);
        return Listener(state_, state_->generation);
    }

    void notify_all() {
        std::vector<waiters::Wake> all;
        {
            std::lock_guard lock(state_->mutex);
            ++state_->generation;
            all = state_->waiting.take_all();
        }
        waiters::wake_all(all);
    }

    // Waits for the next notification after this call.
    asio::awaitable<void> notified() const { co_await listen().wait(); }

  private:
    struct State {
        mutable std::mutex mutex;
        std::uint64_t generation = 0;
        waiters::WaitList waiting;

        void cancel(std::uint64_t id) {
            std::optional<waiters::Wake> w;
            {
                std::lock_guard lock(mutex);
                w = waiting.remove(id);
            }
            if (w) (*w)(asio::error::operation_aborted);
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace velkaron_platform::notify
