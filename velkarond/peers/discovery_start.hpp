#pragma once
// The hub's LAN discovery: built with the hub on its settings, core and
// endpoint, started from housekeeping; own devices found go to the
// sessions, contacts' devices to rendezvous.

#include "velkarond/peers/discovery.hpp"

namespace velkarond::daemon {

class Daemon;

// What discovery reads of the hub's settings, environment and endpoint.
DiscoveryInputs discovery_inputs(Daemon& hub);

// Makes the hub's discovery and points `sessions->start_discovery` at it;
// after the sessions are wired.
void wire_discovery(Daemon& hub);

}  // namespace velkarond::daemon
