#pragma once
// Starting and joining group calls: whom a start rings, how this device
// takes part, and the move to another call of the same group.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "space/account.hpp"
#include "velkarond/calls/call.hpp"
#include "velkarond/groups/refs.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::calls {

using velkaron_link::session::Session;
using velkaron_space::account::ContactRecord;

asio::awaitable<std::expected<void, Error>> start_group(std::shared_ptr<daemon::Daemon> hub,
                                                        groups::Ref group,
                                                        std::optional<std::vector<groups::Ref>> ring);
// One ringing task per contact; returns at once.
void ring_some(const std::shared_ptr<daemon::Daemon>& hub, const Key32& group, const CallId& id,
               std::vector<ContactRecord> contacts);
void rang_on(daemon::Daemon& hub, const CallId& id, const Session& session);
// The slot holds this group call and it does not ring here.
bool still_mine(daemon::Daemon& hub, const Key32& group, const CallId& id);
// Makes this device a participant of the entry, made when missing.
void take_part(const std::shared_ptr<daemon::Daemon>& hub, const CallId& id, const Key32& group,
               bool ringing_first);
// Moves this device's calling group call to another id of the group.
asio::awaitable<void> switch_to(std::shared_ptr<daemon::Daemon> hub, CallId id);
// The current call's id when it is a group call that does not ring here.
std::optional<CallId> group_call(daemon::Daemon& hub);
// This device's participant id.
mesh::Id own_id(const daemon::Daemon& hub);

}  // namespace velkarond::calls
