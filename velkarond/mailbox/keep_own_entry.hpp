#pragma once
// This device's own entries in its person's reach records, kept true while
// it serves as one of the person's hosts: a token the own store still
// accepts, the addresses of its own grant; taken out once it stops.

#include <optional>
#include <span>
#include <vector>

#include "space/grant.hpp"
#include "space/relationship.hpp"
#include "velkarond/mailbox/envelope.hpp"
#include "velkarond/mailbox/store.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::mailbox {

// Brings every own entry of `entries` (the person's reach list of one
// space) up to date in place; entries of other hosts stay as they are. A
// token made here is appended to `fresh`, not registered. An empty or
// missing `addresses` leaves the entries' addresses. Whether anything
// changed.
bool kept_current(std::vector<velkaron_space::relationship::Reach>& entries, const Id32& own,
                  const std::optional<std::vector<velkaron_space::grant::Endpoint>>& addresses,
                  std::span<const Token> active, std::span<const Token> to_replace, std::span<const Token> given,
                  std::vector<Token>& fresh);

// Keeps this device's entries in every reach record of this person that
// names it. Never fails; a failed write puts its space off.
void keep_own_entry(daemon::Daemon& hub);

}  // namespace velkarond::mailbox
