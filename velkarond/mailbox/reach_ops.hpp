#pragma once
// What the rest of the daemon asks of this person's reach records: a yes
// or no to hosts in a space, naming the hosts, taking one host out, meeting
// a contact, and giving up tokens nobody should use any more.
//
// say_reach, share_reach, take_out_host and on_meeting hold the reach lock
// from start to end; host_by_name, take_out_removed, revoke_refused and
// unmeet do not take it.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "velkarond/hub/error.hpp"
#include "velkarond/mailbox/reach.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::mailbox {

// What share_reach did, in the order the contact settings show them:
// "named", "no host", "waiting".
enum class ShareOutcome : std::uint8_t { Named = 0, NoHost = 1, Waiting = 2 };

// With no: the no is recorded in the account and the space's list is set
// empty (false). With yes: the yes is recorded for the space's chain and
// the hosts that give a token are named; true when such a list was written.
asio::awaitable<std::expected<bool, Error>> say_reach(daemon::Daemon& hub, Id32 space, bool yes);

// Records the yes and adds the hosts missing from the list; when none gives
// a token yet, the yes is kept for the reach writer to finish (waiting).
asio::awaitable<std::expected<ShareOutcome, Error>> share_reach(daemon::Daemon& hub, Id32 space);

// Records that the space is not to use the host and takes its entries out
// of the list; false when the list did not name it.
asio::awaitable<std::expected<bool, Error>> take_out_host(daemon::Daemon& hub, Id32 space, Id32 host);

// The link key of this person's mailbox host whose device name (white space
// around it and letter case ignored) or device key's first 4 or more hex
// digits the text gives; the first in the core's order wins.
std::expected<Id32, Error> host_by_name(daemon::Daemon& hub, std::string_view name);

// Names the usable hosts in a new relationship space; the entries whose
// token this call made, for unmeet to take back.
asio::awaitable<std::expected<std::vector<Reach>, Error>> on_meeting(daemon::Daemon& hub, Id32 space);

// Takes back the tokens on_meeting made, when the space it met in is given up.
asio::awaitable<void> unmeet(daemon::Daemon& hub, std::vector<Reach> fresh);

// Takes a removed device out of every reach list of this person that names
// it; a list set meanwhile is left as it is, with a warning.
void take_out_removed(daemon::Daemon& hub, const Id32& removed);

// Revokes the own store's tokens given in the relationship spaces of
// contacts marked refused.
void revoke_refused(daemon::Daemon& hub);

}  // namespace velkarond::mailbox
