#pragma once
// What the hub starts for the reaching side: the follow-up of each admitted
// session of this person's own devices and hosts, and its bindings to the
// known devices.

#include "velkarond/peers/sessions.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::rendezvous {

// Chains session_opened after the hooks' own start of a session's tasks.
void wire_reaching(daemon::Daemon& hub, daemon::SessionHooks& hooks);

// Binds reaching's links to the known devices, and the known devices'
// hooks to the rendezvous state; after the state is loaded and before the
// known devices start. Hosting's links stay empty until it joins.
void bind_reaching(daemon::Daemon& hub);

}  // namespace velkarond::rendezvous
