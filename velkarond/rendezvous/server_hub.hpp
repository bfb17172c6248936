#pragma once
// The rendezvous handlers bound to the hub: its sessions, peer book, core
// and link endpoint. The asking side's meetings and punches, hosting and
// the mailbox join when they are built.

#include <memory>

#include "velkarond/rendezvous/server.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::rendezvous {

// The hub's side of the server, for `Server` and for the parts that extend
// it.
ServerHub server_hub(daemon::Daemon& hub);

// Makes the server, gives it to the stream server and lets it hear of every
// closed session. Call once, after the stream server is wired.
std::shared_ptr<Server> bind_server(daemon::Daemon& hub);

}  // namespace velkarond::rendezvous
