#pragma once
// One blob request on a Core(2) stream of a session: the ids asked in one
// message, the sending side shut, and the one reply read back under a bound
// that follows from the number of ids asked.

#include <cstddef>
#include <expected>
#include <vector>

#include <asio/awaitable.hpp>

#include "link/session.hpp"
#include "sync/blob.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::net {

// The largest object is a 256 KiB chunk with its 16-byte tag; each item
// carries it with its id and framing in 262,224 bytes, and the reply's own
// framing takes at most 64 more. An index node is smaller than a chunk.
inline constexpr std::size_t BLOB_REPLY_BASE = 64;
inline constexpr std::size_t BLOB_REPLY_ITEM = 262'224;

// The most bytes an honest reply to `asked` ids takes.
constexpr std::size_t blob_reply_limit(std::size_t asked) { return BLOB_REPLY_BASE + asked * BLOB_REPLY_ITEM; }

// Asks the session's peer for the objects and returns its reply, unverified
// (`BlobReply::verified` keeps what hashes to its id). Fails when no stream
// opens, the request cannot be sent, the stream ends with "no reply", the
// reply is larger than the bound or does not decode. No time limit of its
// own: callers race it against theirs.
asio::awaitable<std::expected<velkaron_sync::blob::BlobReply, Error>> blob_request(
    daemon::SessionRef session, std::vector<velkaron_sync::blob::Id> ids,
    velkaron_link::session::Priority priority = velkaron_link::session::Priority::Background);

}  // namespace velkarond::net
