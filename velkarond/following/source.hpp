#pragma once
// Where following reads blobs from: this person's own devices, or those
// and the devices of one other person, at background priority.

#include <memory>
#include <optional>

#include "blob/reader.hpp"
#include "sync/blob.hpp"
#include "velkarond/peers/peer_session.hpp"
#include "velkarond/following/following.hpp"

namespace velkarond::following {

std::unique_ptr<velkaron_blob::reader::Fetch> blob_source(const HubRef& hub, std::optional<Key32> person);

// One blob request on a Core(2) stream of the session: the reply's items.
asio::awaitable<std::expected<std::vector<velkaron_sync::blob::BlobItem>, Error>> ask_blobs(
    daemon::SessionRef session, std::vector<velkaron_blob::ObjectId> ids);

}  // namespace velkarond::following
