#pragma once
// Keeping a contact's held copies in step: after new objects of the
// relationship space with a contact, the held copies this device keeps for
// them are reconciled with their devices in session as a contact, or, when
// only an invitation session joins them, a session as contacts is dialled
// in its place (one dial a device at a time, `DIALING`).

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include <asio/awaitable.hpp>

#include "velkarond/guardians/one_task.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::guardians {

using Key32 = std::array<std::uint8_t, 32>;

// The devices (link keys) a `replace_session` task is dialling.
extern std::mutex DIALING_MUTEX;
extern std::set<Key32> DIALING;

// The reconciling tasks of held copies: one per hub, contact and space.
OneTask& held_tasks();

// Spawns what the space's new objects call for and returns at once.
void held_named(const std::shared_ptr<daemon::Daemon>& hub, const Key32& space);

// For each of these people whose held copy this device takes but holds
// nothing of yet, `held_named` of their relationship again: a give that
// arrived before the node naming the copy was taken for nothing, and
// nothing new of the relationship need follow to ask again.
void held_missing(const std::shared_ptr<daemon::Daemon>& hub, const std::set<Key32>& people);

// Dials the device of the invitation session again as a contact's and
// hands the new session to the hub's admission; failures are logged.
asio::awaitable<void> replace_session(std::shared_ptr<daemon::Daemon> hub, Key32 contact,
                                      daemon::SessionRef session);

}  // namespace velkarond::guardians
