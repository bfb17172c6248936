#pragma once
// Rings that reach this device: the ring rate, ringing a group call here, a
// ring kept while a one-to-one call with its caller ends, rings kept until
// their group is offered, and the steps that stop ringing again.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "link/session.hpp"
#include "velkarond/calls/mesh_types.hpp"
#include "velkarond/calls/signal.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::calls {

using velkaron_link::session::Session;

// A group ring kept until its group is offered here.
struct KeptRing {
    Session session;
    Key32 group{};
    CallId id{};
    bool named = false;
    mesh::Instant at{};
};

// The one ring waiting for the one-to-one call with its caller to end.
struct Waiting {
    Key32 group{};
    CallId id{};
    Key32 caller{};
};

// The hub's ring state, each part behind its own lock.
struct Rings {
    std::mutex times_mutex;
    std::map<Key32, std::deque<mesh::Instant>> times;
    std::mutex kept_mutex;
    std::map<Key32, KeptRing> kept;
    std::mutex waiting_mutex;
    std::optional<Waiting> waiting;
    std::uint64_t generation = 0;
};

// The ring rate: at most five rings of one person in two minutes.
bool may_ring(daemon::Daemon& hub, const Key32& person);
// The current call has this id and person and rings here.
bool again(daemon::Daemon& hub, const CallId& id, const Key32& person);
// The group call rings here now or waits for the call with its caller to
// end; no when the slot is taken.
bool ring_here(daemon::Daemon& hub, Session session, const CallId& id, const Key32& group,
               std::string name, std::optional<Key32> caller, mesh::Duration ring_time);
bool ring_now(daemon::Daemon& hub, Session session, const CallId& id, const Key32& group,
              std::string name, std::optional<Key32> caller, mesh::Duration ring_time);
void offered_ring_here(daemon::Daemon& hub, Session session, const Key32& caller, const Key32& group,
                       const CallId& id, bool named, std::string name, mesh::Duration ring_time);
// Yes when the ring was kept for later or dropped by the ring rate.
bool keep(daemon::Daemon& hub, const Session& session, const Key32& caller, const Signal& signal);
void caller_known(daemon::Daemon& hub, const CallId& id, const std::optional<Key32>& caller);
void caller_gave_up(daemon::Daemon& hub, const Session& session, const Key32& caller,
                    const Key32& group, const CallId& id);
void declined_elsewhere(daemon::Daemon& hub, const Key32& group, const CallId& id);
// Declining a group here, or giving it up: a ringing call of it ends.
void stop_ringing_in(daemon::Daemon& hub, const Key32& group, bool declined_here);
void offered_ring_still(daemon::Daemon& hub);
// A later answer of the live one-to-one call's device: only what it takes.
bool answered_again(daemon::Daemon& hub, const Session& session, const Key32& caller, const Signal& signal);
// Starts the task that rings kept rings once their group is offered.
void ring_kept(const std::shared_ptr<daemon::Daemon>& hub);

}  // namespace velkarond::calls
