#pragma once
// A link session with one of a person's hosts: one the hub has, one that
// other visits share (a relay's kept one among them), or a new one
// authenticated by the secret derived from the person's token for that host.

#include <expected>
#include <utility>

#include <asio/awaitable.hpp>

#include "space/relationship.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/peer_session.hpp"
#include "velkarond/rendezvous/host_share.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::rendezvous {

// The hub's session with the host, the one other visits share (whichever
// token let it in: each request names its own), or one opened now under
// the visit guard and shared from then on. While another visit dials the
// host it waits up to 5 s. With `fresh` a session is always opened.
asio::awaitable<std::expected<HostVisit, Error>> host_session(daemon::Daemon& hub,
                                                              velkaron_space::relationship::Reach host,
                                                              SocketAddr addr, bool fresh);

// Only the dial: the token's secret (wiped when done), UDP within 2 s
// unless that attempt ended in a close, then TCP within 3 s. The flag is
// true. No session is reused and no visit guard is taken.
asio::awaitable<std::expected<std::pair<daemon::SessionRef, bool>, Error>> dial_host(
    daemon::Daemon& hub, velkaron_space::relationship::Reach host, SocketAddr addr);

}  // namespace velkarond::rendezvous
