#pragma once
// The receiving side of a Core(1) stream: the first message read under the
// limit of the peer's kind, then answered by its op and the peer's access.

#include <expected>

#include <asio/awaitable.hpp>

#include "velkarond/net/fetcher.hpp"

namespace velkarond::net {

// The Core(1) handler for the stream dispatcher: the peer's kind is the
// one the dispatcher worked out for this stream.
asio::awaitable<std::expected<void, Error>> serve_sync(HubRef hub, daemon::SessionRef session, daemon::PeerKind kind,
                                                       Stream stream);

// The same, with the first message already read.
asio::awaitable<std::expected<void, Error>> serve_sync_first(HubRef hub, daemon::SessionRef session,
                                                             daemon::PeerKind kind, Stream stream,
                                                             velkaron_encoding::value::Value first);

// `ingest_from` with its retry flag set.
asio::awaitable<std::expected<void, Error>> ingest(std::vector<Bytes> objects, HubRef hub, daemon::SessionRef session,
                                                   Key32 label, Access access);

}  // namespace velkarond::net
