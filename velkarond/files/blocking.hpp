#pragma once
// Blocking file work of the folder view on the hub's blocking pool.

#include <type_traits>

#include <asio/awaitable.hpp>

#include "velkarond/files/folder_view/folder_view.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::onefolder {

// Runs `f`, which gives a Result, on the blocking pool; a task that did not
// end well is an error of its own. Callers pass a named closure: g++ can
// destroy a closure made inside a co_await expression twice.
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(Hub& hub, F f) {
    auto task = hub.runtime.spawn_blocking(std::move(f));
    auto done = co_await std::move(task);
    if (!done) co_return std::unexpected(Error("the work stopped: " + done.error().message));
    co_return std::move(*done);
}

}  // namespace velkarond::onefolder
