#pragma once
// How a call leaves the one-call slot: the user ends it, its ring times
// out, or a new outgoing call takes its place; and how a group call's entry
// is left.

#include <asio/awaitable.hpp>

#include "velkarond/calls/call.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::calls {

// Ends the current call, whatever its state; never fails.
asio::awaitable<void> end(std::shared_ptr<daemon::Daemon> hub);
// The shared steps of ending and of a ring timing out.
asio::awaitable<void> gave_up(std::shared_ptr<daemon::Daemon> hub, bool may_carry, bool timed_out);
// The same for a call already taken out of the slot.
asio::awaitable<void> gave_up_taken(std::shared_ptr<daemon::Daemon> hub, Call call, bool may_carry,
                                    bool timed_out);
// A call replaced in the slot by a new outgoing call.
asio::awaitable<void> give_way(std::shared_ptr<daemon::Daemon> hub, Call call);
// This account's other devices are told a group ring was declined here.
asio::awaitable<void> declined_here(std::shared_ptr<daemon::Daemon> hub, Key32 key, CallId id);
// Removes the group-call entry and tells its links; nothing without one.
asio::awaitable<void> leave(std::shared_ptr<daemon::Daemon> hub, CallId id);
// The same for an entry already taken out of the table: its counters kept
// for a later entry of the call, its tasks stopped, its links told.
asio::awaitable<void> left(std::shared_ptr<daemon::Daemon> hub, CallId id, Group entry);

}  // namespace velkarond::calls
