#pragma once
// Multi-producer queues between tasks: bounded (senders wait for room) and
// unbounded (sending never waits). Senders are copyable; the receiver is one
// move-only handle. The queue closes when the receiver closes it or is
// dropped (sends then fail and hand the value back), and ends for the
// receiver once every sender is gone and the queue is drained.
//
// A receive or send that is cancelled, also while racing a timeout or another
// wait, never takes or delivers an item.

#include <cassert>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/waiters.hpp"

namespace velkaron_platform::channel {

// The value of a send that could not be made, handed back to the caller.
template <class T>
struct SendError {
    T value;
};

template <class T>
struct TrySendError {
    enum class Kind { Full, Closed } kind;
    T value;
};

enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
struct State {
    explicit State(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool closed = false;  // the receiver closed the queue or is gone
    waiters::WaitList receivers;
    waiters::WaitList senders_waiting;

    bool ended() const { return closed || senders == 0; }

    // Takes a receiver in, unless there is something to receive already.
    bool enlist_receiver(std::uint64_t id, waiters::Wake& w) {
        std::lock_guard lock(mutex);
        if (!queue.empty() || ended()) return false;
        receivers.add(id, std::move(w));
        return true;
    }

    void cancel(std::uint64_t id) {
        std::optional<waiters::Wake> w;
        {
            std::lock_guard lock(mutex);
            w = receivers.remove(id);
            if (!w) w = senders_waiting.remove(id);
        }
        if (w) (*w)(asio::error::operation_aborted);
    }

    // Wake-ups handed on by a woken waiter that is going away.
    void forward_receive() {
        std::optional<waiters::Wake> w;
        {
            std::lock_guard lock(mutex);
            if (!queue.empty() || ended()) w = receivers.pop();
        }
        waiters::wake(w);
    }
    void forward_send() {
        std::optional<waiters::Wake> w;
        {
            std::lock_guard lock(mutex);
            if (queue.size() < capacity || closed) w = senders_waiting.pop();
        }
        waiters::wake(w);
    }

    // Under the lock: queues the value when there is room; wakes a receiver.
    std::optional<waiters::Wake> push_locked(T&& value) {
        queue.push_back(std::move(value));
        return receivers.pop();
    }

    std::expected<void, TrySendError<T>> try_send(T value) {
        std::optional<waiters::Wake> w;
        {
            std::lock_guard lock(mutex);
            if (closed) {
                return std::unexpected(
                    TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
            }
            if (queue.size() >= capacity) {
                return std::unexpected(
                    TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
            }
            w = push_locked(std::move(value));
        }
        waiters::wake(w);
        return {};
    }

    std::expected<T, TryRecvError> try_recv() {
        std::optional<waiters::Wake> w;
        std::optional<T> out;
        {
            std::lock_guard lock(mutex);
            if (queue.empty()) {
                return std::unexpected(ended() ? TryRecvError::Closed : TryRecvError::Empty);
            }
            out.emplace(std::move(queue.front()));
            queue.pop_front();
            w = senders_waiting.pop();
        }
        waiters::wake(w);
        return std::move(*out);
    }

    void close() {
        std::vector<waiters::Wake> all;
        {
            std::lock_guard lock(mutex);
            closed = true;
            all = senders_waiting.take_all();
            auto more = receivers.take_all();
            for (auto& m : more) all.push_back(std::move(m));
        }
        waiters::wake_all(all);
    }

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }
    void drop_sender() {
        std::vector<waiters::Wake> all;
        {
            std::lock_guard lock(mutex);
            if (--senders == 0) all = receivers.take_all();
        }
        waiters::wake_all(all);
    }
    void drop_receiver() {
        std::deque<T> drained;
        std::vector<waiters::Wake> all;
        {
            std::lock_guard lock(mutex);
            closed = true;
            drained.swap(queue);
            all = senders_waiting.take_all();
        }
        waiters::wake_all(all);
    }
};

// Shared sender bookkeeping of both channel kinds.
template <class T>
class SenderBase {
  public:
    SenderBase(const SenderBase& o) : state_(o.state_) {
        if (state_) state_->add_sender();
    }
    SenderBase(SenderBase&& o) noexcept : state_(std::move(o.state_)) {}
    SenderBase& operator=(SenderBase o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~SenderBase() {
        if (state_) state_->drop_sender();
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

  protected:
    explicit SenderBase(std::shared_ptr<State<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<State<T>> state_;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class UnboundedSender;

template <class T>
class Receiver {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item; none once the queue is closed or every sender is gone
    // and nothing is left.
    asio::awaitable<std::optional<T>> recv() {
        auto s = state_;
        for (;;) {
            auto r = s->try_recv();
            if (r) co_return std::move(*r);
            if (r.error() == TryRecvError::Closed) co_return std::nullopt;
            const bool cancelled = co_await waiters::suspend(
                [&](std::uint64_t id, waiters::Wake& w) { return s->enlist_receiver(id, w); },
                waiters::canceller(s));
            if (cancelled) {
                s->forward_receive();
                waiters::throw_aborted();
            }
        }
    }

    // As `recv`, but a cancellation ends the wait by returning none (the
    // outer optional), without an exception: for a branch of race::first.
    asio::awaitable<std::optional<std::optional<T>>> quiet_recv() {
        auto s = state_;
        for (;;) {
            auto r = s->try_recv();
            if (r) co_return std::optional<T>(std::move(*r));
            if (r.error() == TryRecvError::Closed) co_return std::optional<T>();
            const auto woke = co_await waiters::suspend_quiet(
                [&](std::uint64_t id, waiters::Wake& w) { return s->enlist_receiver(id, w); },
                waiters::canceller(s));
            if (woke == waiters::Woke::Passed) s->forward_receive();
            if (woke != waiters::Woke::Woken) co_return std::nullopt;
        }
    }

    std::expected<T, TryRecvError> try_recv() { return state_->try_recv(); }

    // Refuses further sends; what is queued can still be received.
    void close() { state_->close(); }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t);
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded();
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}
    void release() {
        if (state_) state_->drop_receiver();
        state_.reset();
    }
    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Sender : public detail::SenderBase<T> {
  public:
    // Waits for room; fails, handing the value back, when the queue is closed.
    asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
        auto s = this->state_;
        for (;;) {
            auto r = s->try_send(std::move(value));
            if (r) co_return std::expected<void, SendError<T>>{};
            value = std::move(r.error().value);
            if (r.error().kind == TrySendError<T>::Kind::Closed) {
                co_return std::unexpected(SendError<T>{std::move(value)});
            }
            const bool cancelled = co_await waiters::suspend(
                [&](std::uint64_t id, waiters::Wake& w) {
                    std::lock_guard lock(s->mutex);
                    if (s->closed || s->queue.size() < s->capacity) return false;
                    s->senders_waiting.add(id, std::move(w));
                    return true;
                },
                waiters::canceller(s));
            if (cancelled) {
                s->forward_send();
                waiters::throw_aborted();
            }
        }
    }

    // Sends without waiting: fails with Full or Closed and hands the value back.
    std::expected<void, TrySendError<T>> try_send(T value) {
        return this->state_->try_send(std::move(value));
    }

    std::size_t capacity() const { return this->state_->capacity; }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t);
    using detail::SenderBase<T>::SenderBase;
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
  public:
    // Never waits; fails, handing the value back, when the queue is closed.
    std::expected<void, SendError<T>> send(T value) {
        auto r = this->state_->try_send(std::move(value));
        if (r) return {};
        return std::unexpected(SendError<T>{std::move(r.error().value)});
    }

  private:
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded();
    using detail::SenderBase<T>::SenderBase;
};

// A queue that holds at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    assert(capacity > 0);
    auto s = std::make_shared<detail::State<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded() {
    auto s = std::make_shared<detail::State<T>>(std::numeric_limits<std::size_t>::max());
    return {UnboundedSender<T>(s), Receiver<T>(s)};
}

}  // namespace velkaron_platform::channel
