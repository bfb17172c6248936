#pragma once
// The guardian side's long work in the main instance: the personas task,
// which keeps every guardian persona running and tends one pass after
// another, and the steps of one pass with each recovery helper of a
// guarded person: meeting it (the proposal, the person's log) and taking
// what it carried back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "identity/entry.hpp"
#include "identity/guardians.hpp"
#include "space/account.hpp"
#include "space/relationship.hpp"
#include "velkarond/guardians/guarded.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon
namespace velkarond::helper {
class Helper;
}  // namespace velkarond::helper

namespace velkarond::guardians {

// Spawns the personas task on the hub's runtime and returns at once.
void start_personas(const std::shared_ptr<daemon::Daemon>& hub);
// One cycle's start of the personas that do not run; a failure is warned
// of and the next persona started.
asio::awaitable<void> start_stopped(std::shared_ptr<daemon::Daemon> hub);
// One tending pass; never fails.
asio::awaitable<void> tend(std::shared_ptr<daemon::Daemon> hub);

asio::awaitable<void> met_helper(std::shared_ptr<daemon::Daemon> hub, std::shared_ptr<helper::Helper> persona,
                                 Guarded g, ContactRecord h);
asio::awaitable<void> take(std::shared_ptr<daemon::Daemon> hub, std::shared_ptr<helper::Helper> persona,
                           ContactRecord h, Guarded g);

// What one helper carried about the person, read from its first
// MAX_CARRIED carried nodes about them, each decoded once.
struct FromHelper {
    // The first recover entry, when made under the guarded policy.
    std::optional<Recovery> recovery;
    // The decoded entries of the person, in the nodes' order.
    std::vector<IdentityEntry> entries;
    // The decoded entries of other identities (the guardians' own logs),
    // in the nodes' order.
    std::vector<IdentityEntry> others;
    // Nodes decoded.
    std::size_t decoded = 0;
};
FromHelper read_carried(std::span<const velkaron_space::relationship::Carried> nodes, const Key32& helper,
                     const Key32& person, const Key32& policy);
// Of what was read, R and the entries its new root signed.
std::vector<const IdentityEntry*> of_recovery(const FromHelper& carried);

}  // namespace velkarond::guardians
