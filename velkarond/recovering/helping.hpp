#pragma once
// The recovery helper for a recovery under way: getting or starting it
// (one at a time in the process), resuming a recovery at start-up, and the
// loop that once a tick learns the person, gathers what the guardians
// carried, builds the recover entry and carries it to every guardian.

#include <expected>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/semaphore.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/recovering/choosing.hpp"

namespace velkarond::recovering {

using daemon::Daemon;
using helper::Helper;

// Held across a whole get-or-start, before the helper's own start lock.
inline velkaron_platform::semaphore::Semaphore STARTING{1};

// The running recovery helper, else one started, with its loop spawned.
asio::awaitable<std::expected<std::shared_ptr<Helper>, Error>> helper(std::shared_ptr<Daemon> hub);
// At the hub's start: removes a helper directory left over and, on a
// device without an identity and with a recovery under way, starts the
// helper in a task of its own.
void resume(std::shared_ptr<Daemon> hub);

// A guardian relationship: the guardian's identity and the space shared.
struct Relationship {
    Key32 guardian{};
    Key32 space{};
    friend bool operator==(const Relationship&, const Relationship&) = default;
};
// The hub's contacts that help recover the person (or came in before the
// person was known), in the order of the contact records.
std::vector<Relationship> relationships(Daemon& hub, const Key32& person);

struct Gathered {
    std::vector<Bytes> carried;
    std::vector<Proposal> proposals;
};
// What each guardian carried about the person and proposed, from the
// relationship spaces the hub holds in full.
Gathered gathered(Daemon& hub, const Key32& person);

// One round of the loop over the main hub and the helper.
asio::awaitable<std::expected<void, Error>> carry_round(std::shared_ptr<Daemon> hub, std::shared_ptr<Helper> helper);
// The loop: a round each tick while the hub's slot holds this helper and
// a recovery is recorded.
asio::awaitable<void> carry_loop(std::weak_ptr<Daemon> hub, std::weak_ptr<Helper> helper);

// Tests hold a round between its load and its save of recovering.json.
void set_round_hook(std::function<void()> hook);

}  // namespace velkarond::recovering
