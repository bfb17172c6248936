#pragma once
// Timers for tasks: sleeping, deadlines on any awaitable and intervals. Every
// wait here ends at once when its task is cancelled: with operation_aborted,
// or, for the quiet sleeps (the side of a race expected to lose), by
// returning false.

#include <array>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace velkaron_platform::timer {

using Clock = std::chrono::steady_clock;

inline asio::awaitable<void> sleep_until(Clock::time_point when) {
    asio::steady_timer t(co_await asio::this_coro::executor, when);
    co_await t.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> sleep(Clock::duration d) {
    co_await sleep_until(Clock::now() + d);
}

// Sleeps until `when`: true once it came, false (and no exception) when the
// wait was cancelled first. For a branch of `race::first`, which learns of
// its task's cancellation itself.
inline asio::awaitable<bool> quiet_sleep_until(Clock::time_point when) {
    asio::steady_timer t(co_await asio::this_coro::executor, when);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

inline asio::awaitable<bool> quiet_sleep(Clock::duration d) {
    return quiet_sleep_until(Clock::now() + d);
}

// The deadline passed before the awaited work ended.
struct TimedOut {};

// Whether an outcome of awaited work only says that the work was aborted
// (its operation reports cancellation as a value), rather than what the work
// really ended with. Specialise it for a type whose operations do so; the
// error codes of sockets and streams are here.
template <class T>
struct Aborted {
    static bool is(const T&) { return false; }
};

template <>
struct Aborted<std::error_code> {
    static bool is(const std::error_code& e) {
        return e == std::errc::operation_canceled || e == asio::error::operation_aborted;
    }
};

template <class V>
struct Aborted<std::expected<V, std::error_code>> {
    static bool is(const std::expected<V, std::error_code>& r) {
        return !r && Aborted<std::error_code>::is(r.error());
    }
};

namespace detail {

// Runs `work` and keeps its outcome (value or exception) instead of passing
// it on: raced against another wait, a failed work must still count as the
// side that ended first, and the result type need not be default-
// constructible.
template <class T>
asio::awaitable<void> settle(asio::awaitable<T> work,
                             std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>& out,
                             std::exception_ptr& error) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            out.emplace(true);
        } else {
            out.emplace(co_await std::move(work));
        }
    } catch (...) {
        error = std::current_exception();
    }
}

template <class T>
using Kept = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;

// The outcome of a race: whether the work ended first, and what it ended
// with (none while it never ended), its value or its exception.
template <class T>
struct Raced {
    bool work_first = false;
    Kept<T> out;
    std::exception_ptr error;
};

// Awaits `work` or `other`, whichever ends first; the loser is cancelled and
// awaited until it has stopped. `other` may be a quiet wait: once the task
// is cancelled, the work (which always settles) counts as first, whatever
// `other` returned.
template <class T, class O>
asio::awaitable<Raced<T>> race(asio::awaitable<T> work, asio::awaitable<O> other) {
    using namespace asio::experimental::awaitable_operators;
    Raced<T> raced;
    auto r = co_await (settle(std::move(work), raced.out, raced.error) || std::move(other));
    // Read in place: awaiting a coroutine to ask would throw already.
    auto state = co_await asio::this_coro::cancellation_state;
    raced.work_first = r.index() == 0 || state.cancelled() != asio::cancellation_type::none;
    co_return raced;
}

// Awaits `work` or `other`, whichever ends first; the loser is cancelled and
// awaited until it has stopped. Returns the work's value, none when `other`
// ended first; rethrows the work's exception.
template <class T, class O>
asio::awaitable<Kept<T>> first_of(asio::awaitable<T> work, asio::awaitable<O> other) {
    auto raced = co_await race(std::move(work), std::move(other));
    if (!raced.work_first) co_return std::nullopt;
    if (raced.error) std::rethrow_exception(raced.error);
    co_return std::move(raced.out);
}

}  // namespace detail

// Awaits `work` for at most `limit`; at the deadline the work is cancelled
// (and awaited until it has stopped) and TimedOut is returned, unless the
// work completed meanwhile with a real outcome (not an aborted one, see
// `Aborted`), which is then returned: bytes read in the turn of the
// deadline are not lost. An exception of the work passes through, unless
// the deadline came first.
template <class T>
asio::awaitable<std::expected<T, TimedOut>> timeout(Clock::duration limit,
                                                    asio::awaitable<T> work) {
    // The deadline's sleep ends quietly when the work wins, as it mostly does.
    auto raced = co_await detail::race(std::move(work), quiet_sleep(limit));
    if (!raced.work_first) {
        // Ended as the deadline passed: a real value is the caller's.
        bool real = raced.out.has_value();
        if constexpr (!std::is_void_v<T>) real = real && !Aborted<T>::is(*raced.out);
        if (!real) co_return std::unexpected(TimedOut{});
    } else if (raced.error) {
        std::rethrow_exception(raced.error);
    }
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, TimedOut>{};
    } else {
        co_return std::move(*raced.out);
    }
}

// Ticks every `period`. The first tick comes at once unless asked otherwise;
// ticks missed while the task was busy are not made up: the next one is a
// period after the late one.
class Interval {
  public:
    explicit Interval(Clock::duration period, bool first_at_once = true)
        : period_(period), next_(first_at_once ? Clock::now() : Clock::now() + period) {}

    asio::awaitable<void> tick() {
        co_await sleep_until(next_);
        const auto now = Clock::now();
        next_ += period_;
        if (next_ <= now) next_ = now + period_;
    }

    // The next tick comes a whole period from now.
    void reset() { next_ = Clock::now() + period_; }

  private:
    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace velkaron_platform::timer
