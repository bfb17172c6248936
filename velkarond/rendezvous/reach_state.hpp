#pragma once
// The reaching side's few operations on the hub's rendezvous state: each
// takes the one table lock it needs and never waits. Before the state is
// loaded they answer as an empty state would.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/peer_session.hpp"
#include "velkarond/rendezvous/reach_links.hpp"
#include "velkarond/rendezvous/state.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::rendezvous {

// What reaching asks of the services beside it; the hub's state must be
// loaded.
Links& links_of(daemon::Daemon& hub);

namespace state {

bool suspected(daemon::Daemon& hub, const Key32& link);

// Joins `looking`; none when a look for the key runs already. The guard
// leaves it when dropped.
std::optional<Looking> begin_looking(daemon::Daemon& hub, const Key32& person);
// Sets the key's entry in `looks` to now.
void looks_now(daemon::Daemon& hub, const Key32& person);
// How long ago the last look began, if ever.
std::optional<Duration> look_age(daemon::Daemon& hub, const Key32& person);

void look_begins(daemon::Daemon& hub, const Key32& person, const std::string& text);
void step(daemon::Daemon& hub, const Key32& person, std::uint8_t mark, const std::string& text);
void nearby_step(daemon::Daemon& hub, const Key32& person, std::uint8_t mark, const std::string& text);

// Joins `meetings`; none when the same meeting runs already.
std::optional<std::shared_ptr<void>> begin_meeting(daemon::Daemon& hub, const Key32& device,
                                                   const std::vector<SocketAddr>& addresses);

// `presented`: when this device last presented to the helper.
std::optional<Mono> presented_at(daemon::Daemon& hub, const Key32& helper);
void presented_now(daemon::Daemon& hub, const Key32& helper);
// `last_ask`: sets it to now and answers true unless it is younger than the
// interval.
bool ask_due(daemon::Daemon& hub, Duration interval);
// When the last asking pass began, leaving it as it is.
std::optional<Mono> asked_at(daemon::Daemon& hub);

// `host_sessions`.
std::optional<daemon::SessionRef> host_session_of(daemon::Daemon& hub, const Key32& host);
// The kept visit stays a user of its session until it is dropped; one is
// kept per host and person.
void keep_host_session(daemon::Daemon& hub, const Key32& host, HostVisit visit, const Key32& person);
// Entries (host, session, person).
struct HostKept {
    Key32 host{};
    daemon::SessionRef session;
    Key32 person{};
};
std::vector<HostKept> host_sessions(daemon::Daemon& hub);
// Lets go of the visit kept for the person: the session closes with the
// reason unless another visit, or the relay to another person, still uses it.
void drop_host_session(daemon::Daemon& hub, const Key32& host, const Key32& person, std::string_view reason = "done");

// In-use marks.
bool in_use(daemon::Daemon& hub, const Key32& person);
std::map<Key32, Mono> used_at(daemon::Daemon& hub);

// Nearby attempts.
bool may_try_nearby(daemon::Daemon& hub, const Key32& person, std::uint8_t medium, const std::string& place,
                    bool free);
std::optional<std::shared_ptr<void>> begin_nearby(daemon::Daemon& hub, const Key32& person, std::uint8_t medium);
bool nearby_worked(daemon::Daemon& hub, const Key32& person, const std::string& place);
void nearby_worked_add(daemon::Daemon& hub, const Key32& person, const std::string& place);

}  // namespace state

}  // namespace velkarond::rendezvous
