#pragma once
// The stream server bound to the hub: its sessions, peer book, network
// conditions and object store.

#include <expected>
#include <memory>

#include "velkarond/hub/error.hpp"
#include "velkarond/net/serve.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::net {

// Makes `hub.net`: opens the object store (the folder "blobs" of the data
// directory, flushed in batches) and starts its flush once a second; the
// handlers of later services are left empty.
std::expected<void, Error> wire_serving(daemon::Daemon& hub);

// Starts the session's stream server as a task of its own.
void start_serving(daemon::Daemon& hub, const SessionRef& session, std::uint64_t serial);

// Starts one full synchronisation with the session as a task of its own.
void start_catch_up(daemon::Daemon& hub, const SessionRef& session);

}  // namespace velkarond::net
