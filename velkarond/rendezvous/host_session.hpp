#pragma once
// A link session with one of a person's hosts: one the hub has, one kept
// for a relay, or a new one authenticated by the secret derived from the
// person's token for that host.

#include <expected>
#include <utility>

#include <asio/awaitable.hpp>

#include "space/relationship.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::rendezvous {

// (session, opened by this call). With `fresh` a session is always opened.
asio::awaitable<std::expected<std::pair<daemon::SessionRef, bool>, Error>> host_session(
    daemon::Daemon& hub, velkaron_space::relationship::Reach host, SocketAddr addr, bool fresh);

// Only the dial: the token's secret (wiped when done), UDP within 2 s
// unless that attempt ended in a close, then TCP within 3 s. The flag is
// true. No session is reused and no visit guard is taken.
asio::awaitable<std::expected<std::pair<daemon::SessionRef, bool>, Error>> dial_host(
    daemon::Daemon& hub, velkaron_space::relationship::Reach host, SocketAddr addr);

}  // namespace velkarond::rendezvous
