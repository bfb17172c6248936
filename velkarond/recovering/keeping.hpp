#pragma once
// Keeping the recovery helper for the guardians who have not heard of the
// recovered device, handing the recovery's end over to them, and bringing
// a guardian's relationship space into agreement after a carrying round.

#include <expected>
#include <memory>

#include <asio/awaitable.hpp>

#include "velkarond/hub/error.hpp"

#include "velkarond/recovering/under.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::recovering {

// Spawns the keep task on the hub's runtime and returns at once.
void keep(std::shared_ptr<daemon::Daemon> hub);

// Run inside the helper: true when a device of the persona now holds
// every entry of the space. Never fails; trouble is logged.
asio::awaitable<bool> hand_over(std::shared_ptr<daemon::Daemon> helper_hub, Key32 persona, Key32 space);

// Run inside the helper once a recovery is finished: cancels its
// outstanding invitations and drops every copy the guardians gave back.
asio::awaitable<std::expected<void, Error>> restrict(std::shared_ptr<daemon::Daemon> helper_hub);

// Brings the space into agreement with every device of the person in
// session with the hub; spawned detached inside the helper.
void sync_with(std::shared_ptr<daemon::Daemon> hub, Key32 person, Key32 space);

// When nobody is left to tell: drops the hand-over and, unless a recovery
// is under way again, stops the helper, waits for it and removes its
// directory. Giving up on the last guardian ends the same way.
asio::awaitable<void> drop_kept(std::shared_ptr<daemon::Daemon> hub);

}  // namespace velkarond::recovering
