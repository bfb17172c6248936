#pragma once
// Pulling from members' hosts: for a person with no host of their own, each
// shared space and each member's identity log, reconciled over a session
// opened with the member's token.

#include <vector>

#include <asio/awaitable.hpp>

#include "velkarond/mailbox/envelope.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::mailbox {

// True when the pull succeeded with at least one member's host.
asio::awaitable<bool> pull_from_members(daemon::Daemon& hub, Id32 space, std::vector<Id32> members);
// The same for the space's present members, at most once a minute after a
// pull that reached a host.
asio::awaitable<bool> pull_for(daemon::Daemon& hub, Id32 space);
// The main loop's pull step; nothing for a person with hosts of their own.
asio::awaitable<void> pull_all(daemon::Daemon& hub);

}  // namespace velkarond::mailbox
