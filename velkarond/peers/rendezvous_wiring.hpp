#pragma once
// Binds the sessions' rendezvous hooks to the hub's rendezvous state, known
// devices and neighbours.

namespace velkarond::daemon {

class Daemon;

// After the rendezvous state is loaded and before the first dial. Extra
// instances (the recovery helper, personas) are left unbound: they dial
// their own devices only and start no rendezvous task from their dials.
void bind_rendezvous(Daemon& hub);

}  // namespace velkarond::daemon
