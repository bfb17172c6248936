#pragma once
// What the outside pass asks of hosting and the mailbox: until hosting
// comes this device has no grant to itself, and its own entry is not kept.

#include <optional>

#include "space/grant.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::host {
// This device's grant to itself as its person's host; none while it is not.
std::optional<velkaron_space::grant::Grant> own_grant(daemon::Daemon& hub);
}  // namespace velkarond::host

namespace velkarond::mailbox {
// Admits or dismisses the tokens of this device's own mailbox store
// (the mailbox's hub wiring).
void open(daemon::Daemon& hub);
void close(daemon::Daemon& hub);
// Brings this device's entry among its person's hosts up to date.
void keep_own_entry(daemon::Daemon& hub);
}  // namespace velkarond::mailbox
