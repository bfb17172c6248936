#pragma once
// Small services used when a contact exchange ends.

#include <string_view>

#include "velkarond/contacts/records.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::contacts {

// Logs that the person was reached again and tells the client (Reached).
void reached(daemon::Daemon& hub, const Key32& id, std::string_view name);
// Tells peers the space's heads.
void catch_up(daemon::Daemon& hub, const Key32& space);
// A session over UDP with a proved peer: its address goes into the peer book.
void remember(daemon::Daemon& hub, const daemon::PeerSession& session);

}  // namespace velkarond::contacts
