#pragma once
// Joins the sync service to the stream server and to light holding.

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::net {

// Hands Core(1) streams and the catch-ups of the stream server to the sync
// service, takes the re-sync period from the sync timing, and lets light
// holding reconcile sets. Call once the hub has both its sync state and its
// stream services, before the first session is admitted.
void bind_sync(daemon::Daemon& hub);

}  // namespace velkarond::net
