#pragma once
// What the outside pass asks of hosting and the mailbox: until hosting
// comes this device has no grant to itself.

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
}  // namespace velkarond::mailbox
