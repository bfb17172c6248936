#pragma once
// Races of waits whose losers end quietly. In `a || b` the branch that loses
// is cancelled, and a wait that ends by an exception then unwinds every level
// of it: in a loop that races a period against a stop flag, that cost more
// than the loop's work. The quiet waits (`quiet_*` of the timers, notices and
// watched values) end without an exception instead, so a race of them must
// learn of its own task's cancellation itself: `first` does.

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "platform/waiters.hpp"

namespace velkaron_platform::race {

using namespace asio::experimental::awaitable_operators;

// Awaits every branch at once, as `a || b || ...`: the first to end without
// an exception gives the result (the index of the variant names it), the
// others are cancelled and awaited until they have stopped. Ends with
// operation_aborted once the task is cancelled, even where a quiet branch
// returned, since a quiet wait returns when cancelled.
template <class... A>
auto first(asio::awaitable<A>... branches) -> decltype((... || std::move(branches))) {
    auto r = co_await (... || std::move(branches));
    // Read in place: awaiting a coroutine to ask would be refused already.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) waiters::throw_aborted();
    co_return r;
}

}  // namespace velkaron_platform::race
