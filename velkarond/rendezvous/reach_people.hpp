#pragma once
// When reaches start and what this device offers to be reached itself:
// one person on demand, every contact that should be in touch, the
// contacts' host devices to keep a session with, and this device's own
// addresses.

#include <chrono>
#include <vector>

#include <asio/awaitable.hpp>

#include "crypto/hybrid.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/roster.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::rendezvous {

using daemon::Key32;

// How long reach_now waits for its reach.
inline constexpr std::chrono::seconds reach_now_limit{12};

// Reaches the person unless a look began less than 5 s ago; waits for the
// reach at most 12 s; whether any session with the person is open then.
asio::awaitable<bool> reach_now(std::shared_ptr<daemon::Daemon> hub, Key32 person, Key32 space);

// Reaches every trusted contact in use with a device not online, unless a
// look for it began within 30 s; closes host sessions nobody relays through.
asio::awaitable<void> reach_contacts(std::shared_ptr<daemon::Daemon> hub);
// Whether reach_contacts would start a reach or let a host session go now,
// read from the dial view of the same pass, without a task. A contact whose
// state is frozen may count here; reach_contacts leaves it out itself.
bool reach_contacts_due(daemon::Daemon& hub, const daemon::DialView& view);

// One device of a contact to keep a session with.
struct StandingEntry {
    Key32 device{};
    velkaron_crypto::hybrid::HybridPublicKey key;
};
// The host devices of the three most recently used trusted contacts; none
// when this account's mailboxes are served.
std::vector<StandingEntry> standing(daemon::Daemon& hub);

// The UDP listening address, or each local IP with its port, and the
// router-mapped external address.
std::vector<SocketAddr> local_addresses(daemon::Daemon& hub);

}  // namespace velkarond::rendezvous
