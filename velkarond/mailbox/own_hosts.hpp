#pragma once
// This person's own hosts and the addresses at which reach entries are
// tried, shared by the mailbox's loop and rendezvous.

#include <utility>
#include <vector>

#include "space/relationship.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/mailbox/envelope.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::mailbox {

// The link keys of this person's mailbox hosts, in the core's order.
std::vector<Id32> all_hosts(daemon::Daemon& hub);

// For each of the first 4 entries, the socket addresses of those of its
// first 4 endpoint records that give one: at most 16 whatever a member
// writes in its list.
std::vector<std::pair<velkaron_space::relationship::Reach, SocketAddr>> addresses(
    const std::vector<velkaron_space::relationship::Reach>& entries);

}  // namespace velkarond::mailbox
