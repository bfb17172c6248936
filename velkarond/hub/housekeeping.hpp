#pragma once
// One housekeeping pass: brings what depends on the account, the settings
// and the network into line with them. Passes may overlap.

#include <memory>

#include <asio/awaitable.hpp>

namespace velkarond::daemon {

class Daemon;

// Failures are logged; nothing is given back.
asio::awaitable<void> housekeeping_pass(std::shared_ptr<Daemon> hub);

}  // namespace velkarond::daemon
