#pragma once
// One visit to a person's host: a session admitted by the token, and the
// deposit of envelopes there, at most one visit per host at a time.

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "space/relationship.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::mailbox {

using velkaron_space::relationship::Reach;

inline constexpr std::chrono::seconds visit_limit{30};

// None for this device's own key, for a host with a session of any kind
// open, and when both connects fail.
asio::awaitable<std::optional<daemon::SessionRef>> at_host(SocketAddr addr, daemon::Daemon& hub, Reach entry);

// The ids of the envelopes the first host that took any took, in order;
// empty when none did.
asio::awaitable<std::vector<Id32>> leave(daemon::Daemon& hub, std::vector<Reach> entries, std::vector<Entry> envelopes);

}  // namespace velkarond::mailbox
