#pragma once
// One visit to a person's host: a session admitted by the token, shared
// with the other visits there at the time, and the deposit of envelopes.

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "space/relationship.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/peers/peer_session.hpp"
#include "velkarond/rendezvous/host_share.hpp"

namespace velkarond::mailbox {

using velkaron_space::relationship::Reach;

inline constexpr std::chrono::seconds visit_limit{30};

// The visit's session with the host: the one open there that other visits
// share, whichever token let it in (the host takes any token a request
// names), else one opened now under the visit guard and shared from then
// on. None for this device's own key, for a host the hub has a session
// with, while another visit dials the host, and when both connects fail.
asio::awaitable<std::optional<rendezvous::HostVisit>> at_host(SocketAddr addr, daemon::Daemon& hub, Reach entry);

// The ids of the envelopes the first host that took any took, in order;
// empty when none did. A host the hub has a session with takes them over
// that session.
asio::awaitable<std::vector<Id32>> leave(daemon::Daemon& hub, std::vector<Reach> entries, std::vector<Entry> envelopes);

}  // namespace velkarond::mailbox
