#pragma once
// Catching up with a session: every set shared with the peer reconciled in
// turn. The stream server runs one per session at a time.

#include <asio/awaitable.hpp>

#include "velkarond/net/fetcher.hpp"

namespace velkarond::net {

// Never fails.
asio::awaitable<void> sync_all(HubRef hub, daemon::SessionRef session);

// The labels reconciled with a peer of that kind, in order.
std::vector<Key32> labels_for(daemon::Daemon& hub, const daemon::PeerKind& kind);

}  // namespace velkarond::net
