#pragma once
// Work whose outcome comes after a deadline's cancellation was asked for:
// it is deaf to cancellation, waits until a given time and only then awaits
// the real operation, as an operation does that completes in the same turn
// as the deadline.

#include <asio.hpp>

#include "platform/timer.hpp"

namespace velkaron_platform::deaf {

template <class T>
asio::awaitable<T> after(timer::Clock::time_point until, asio::awaitable<T> work) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer wait(co_await asio::this_coro::executor, until);
    co_await wait.async_wait(asio::use_awaitable);
    co_return co_await std::move(work);
}

}  // namespace velkaron_platform::deaf
