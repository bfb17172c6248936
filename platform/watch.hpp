#pragma once
// A watched value: one latest value that receivers read and wait on. Each
// receiver remembers the version it saw last; `changed` returns once a newer
// one is sent. Senders and receivers are copyable handles. Every wait ends
// at once with operation_aborted when its task is cancelled; a quiet one
// returns instead.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/waiters.hpp"

namespace velkaron_platform::watch {

// Every sender is gone and no newer value is left to see.
struct Closed {};

namespace detail {

template <class T>
struct State {
    explicit State(T v) : value(std::move(v)) {}
    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    waiters::WaitList waiting;

    // Takes in a waiter that saw version `seen`, unless a newer one or the
    // end is there already.
    bool enlist(std::uint64_t seen, std::uint64_t id, waiters::Wake& w) {
        std::lock_guard lock(mutex);
        if (version != seen || senders == 0) return false;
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
    void wake_everyone() {
        std::vector<waiters::Wake> all;
        {
            std::lock_guard lock(mutex);
            all = waiting.take_all();
        }
        waiters::wake_all(all);
    }
};

}  // namespace detail

template <class T>
class Receiver {
  public:
    // A copy of the current value; does not mark it seen.
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A copy of the current value, marked seen.
    T get_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    void mark_seen() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }

    // Waits for a value newer than the last one seen and marks it seen.
    asio::awaitable<std::expected<void, Closed>> changed() {
        auto s = state_;
        for (;;) {
            if (auto now = look()) co_return *now;
            const bool cancelled = co_await waiters::suspend(
                [&](std::uint64_t id, waiters::Wake& w) { return s->enlist(seen_, id, w); },
                waiters::canceller(s));
            if (cancelled) waiters::throw_aborted();
        }
    }

    // As `changed`, but a cancellation ends the wait by returning none,
    // without an exception: for a branch of `race::first`.
    asio::awaitable<std::optional<std::expected<void, Closed>>> quiet_changed() {
        auto s = state_;
        for (;;) {
            if (auto now = look()) co_return *now;
            const auto woke = co_await waiters::suspend_quiet(
                [&](std::uint64_t id, waiters::Wake& w) { return s->enlist(seen_, id, w); },
                waiters::canceller(s));
            // Every waiter is woken: a wake-up taken here is nobody else's.
            if (woke != waiters::Woke::Woken) co_return std::nullopt;
        }
    }

    // As `wait_for`, but a cancellation ends the wait by returning none,
    // without an exception: for a branch of `race::first`.
    template <class Pred>
    asio::awaitable<std::optional<std::expected<T, Closed>>> quiet_wait_for(Pred pred) {
        if (auto now = take_if(pred)) co_return std::move(*now);
        for (;;) {
            auto r = co_await quiet_changed();
            if (!r) co_return std::nullopt;
            if (!*r) co_return std::unexpected(Closed{});
            if (auto now = take_if(pred)) co_return std::move(*now);
        }
    }

    // Waits until the value (the current one included) satisfies `pred`,
    // and returns a copy of it, marked seen.
    template <class Pred>
    asio::awaitable<std::expected<T, Closed>> wait_for(Pred pred) {
        if (auto now = take_if(pred)) co_return std::move(*now);
        for (;;) {
            auto r = co_await changed();
            if (!r) co_return std::unexpected(Closed{});
            if (auto now = take_if(pred)) co_return std::move(*now);
        }
    }

  private:
    template <class U>
    friend class Sender;
    // A newer value (marked seen) or the end, if either is there.
    std::optional<std::expected<void, Closed>> look() {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
            seen_ = state_->version;
            return std::expected<void, Closed>{};
        }
        if (state_->senders == 0) return std::unexpected(Closed{});
        return std::nullopt;
    }
    // A copy of the value, marked seen, when it satisfies `pred`.
    template <class Pred>
    std::optional<T> take_if(Pred& pred) {
        std::lock_guard lock(state_->mutex);
        if (!pred(state_->value)) return std::nullopt;
        seen_ = state_->version;
        return state_->value;
    }
    Receiver(std::shared_ptr<detail::State<T>> s, std::uint64_t seen)
        : state_(std::move(s)), seen_(seen) {}
    std::shared_ptr<detail::State<T>> state_;
    std::uint64_t seen_;
};

template <class T>
class Sender {
  public:
    explicit Sender(T initial) : state_(std::make_shared<detail::State<T>>(std::move(initial))) {}
    Sender(const Sender& o) : state_(o.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->wake_everyone();
    }

    // Stores a new value and wakes every waiting receiver.
    void send(T value) {
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            ++state_->version;
        }
        state_->wake_everyone();
    }

    // Changes the value in place (under the lock: keep `f` short) and wakes
    // the receivers when `f` returns true.
    template <class F>
    bool send_if_modified(F f) {
        bool modified;
        {
            std::lock_guard lock(state_->mutex);
            modified = f(state_->value);
            if (modified) ++state_->version;
        }
        if (modified) state_->wake_everyone();
        return modified;
    }

    template <class F>
    void send_modify(F f) {
        send_if_modified([&](T& v) {
            f(v);
            return true;
        });
    }

    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A receiver for which the current value counts as seen.
    Receiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        return Receiver<T>(state_, state_->version);
    }

  private:
    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    Sender<T> tx(std::move(initial));
    auto rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
}

}  // namespace velkaron_platform::watch
