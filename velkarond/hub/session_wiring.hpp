#pragma once
// The hub's sessions with peers, built with the hub and bound to its core,
// endpoint, settings and tasks; the loops that feed them.

#include <memory>

#include <asio/awaitable.hpp>

#include "velkarond/peers/session_deps.hpp"

namespace velkarond::daemon {

class Daemon;

// The peer book, remembered names, unreadable peers, peer directory and
// device names of the hub, as the sessions call them.
SessionDeps session_deps(Daemon& hub);

// Builds `hub.sessions`; the hub must be shared already.
void wire_sessions(Daemon& hub);

// Takes one newly opened session at a time from the endpoint and admits it.
asio::awaitable<void> accepted_sessions(std::shared_ptr<Daemon> hub);

}  // namespace velkarond::daemon
