#pragma once
// A group call's links: opening a link's channels and starting its reader,
// offering links to the members' devices, and carrying a call for others.

#include <asio/awaitable.hpp>

#include "velkarond/calls/call.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::calls {

// The sessions of those of the keys the entry has links for.
std::vector<velkaron_link::session::Session> link_sessions(const Group& entry,
                                                           const std::vector<mesh::LinkKey>& keys);
// The sessions of every link of the entry but the one named.
std::vector<velkaron_link::session::Session> links_but(const Group& entry,
                                                       const std::optional<mesh::LinkKey>& skip);

// Starts the link's reader; nothing when the entry is gone.
void carry_link(daemon::Daemon& hub, const velkaron_link::session::Session& session,
                const Key32& key, const CallId& id, std::uint64_t generation);
// Spawns one link offer per member session not yet linked and returns.
asio::awaitable<void> relink(daemon::Daemon& hub, CallId id, Key32 group, bool force);
// A relay-only entry for a call this device does not hold, when it helps.
asio::awaitable<void> maybe_carry(daemon::Daemon& hub, CallId id, Key32 group);

}  // namespace velkarond::calls
