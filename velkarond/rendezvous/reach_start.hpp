#pragma once
// What the hub starts for the reaching side: the follow-up of each admitted
// session of this person's own devices and hosts.

#include "velkarond/peers/sessions.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::rendezvous {

// Chains session_opened after the hooks' own start of a session's tasks.
void wire_reaching(daemon::Daemon& hub, daemon::SessionHooks& hooks);

}  // namespace velkarond::rendezvous
