#pragma once
// A hub task that makes one pass after each burst of the hub's changes,
// until the hub stops. The hub is held only for a pass, so a task left
// waiting never keeps a stopped hub.

#include <chrono>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

namespace velkarond::daemon {

class Daemon;

using Pass = std::function<asio::awaitable<void>(std::shared_ptr<Daemon>)>;

// After a change, `settle()` passes before the pass, so a burst of changes
// gives one pass; changes during the settling are the pass's own.
asio::awaitable<void> after_changes(std::weak_ptr<Daemon> weak, std::function<std::chrono::milliseconds()> settle,
                                    Pass pass);

}  // namespace velkarond::daemon
