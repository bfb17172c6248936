#pragma once
// The housekeeping pass's steps for this device as its own host: an older
// self-signed grant moved into the device node, the mailbox field written
// where the grant lacks it, and the endpoints following a moved port.

#include <expected>

#include <asio/awaitable.hpp>

#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::host {

asio::awaitable<std::expected<void, Error>> migrate_own_grant(daemon::Daemon& hub);
asio::awaitable<std::expected<void, Error>> refresh(daemon::Daemon& hub);
asio::awaitable<std::expected<void, Error>> follow_port(daemon::Daemon& hub);

}  // namespace velkarond::host
