#pragma once
// The stream server bound to the hub: its sessions, peer book, network
// conditions and object store.

#include <chrono>
#include <expected>
#include <memory>

#include "blob/store.hpp"
#include "platform/notify.hpp"
#include "platform/runtime.hpp"
#include "platform/watch.hpp"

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

// An object put in the store waits at most this long to be made durable.
inline constexpr std::chrono::seconds FLUSH_PERIOD{1};

// Makes the store's pending objects durable a period after the first of
// them, until the daemon stops; `pending` is what the store notifies as an
// object starts to wait with none before it.
asio::awaitable<void> flush_objects(std::shared_ptr<velkaron_blob::store::FsStore> store,
                                    velkaron_platform::runtime::Handle runtime,
                                    velkaron_platform::notify::Notify pending,
                                    velkaron_platform::watch::Receiver<bool> stopping);

// Starts the session's stream server as a task of its own.
void start_serving(daemon::Daemon& hub, const SessionRef& session, std::uint64_t serial);

// Starts one full synchronisation with the session as a task of its own.
void start_catch_up(daemon::Daemon& hub, const SessionRef& session);

}  // namespace velkarond::net
