#pragma once
// Every ring waits a limited time for an answer; a one-to-one ring to a
// trusted contact also rings the devices that come into session meanwhile.

#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "space/account.hpp"
#include "velkarond/calls/mesh_types.hpp"
#include "velkarond/calls/signal.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::calls {

// Starts the timer of the call just put into the slot, for the ring time.
void ring_out(daemon::Daemon& hub, const CallId& id);
// The same for a given time.
void ring_out_for(daemon::Daemon& hub, mesh::Duration ring_time, const CallId& id);
// The timer: after the wait, a call of this id still not live is given up.
asio::awaitable<void> ring_out_after(mesh::Duration ring_time, std::weak_ptr<daemon::Daemon> hub, CallId id);
// Three tries, 0, 6 and 6 s apart, to reach the contact and ring the
// sessions not rung yet, while the call still rings out.
asio::awaitable<void> ring_where_found(velkaron_space::account::ContactRecord contact,
                                       std::weak_ptr<daemon::Daemon> hub, CallId id, std::vector<Key32> rung,
                                       std::optional<Formats> offered);

}  // namespace velkarond::calls
