// Following's blob source: the daemon's fetch source at background
// priority, over own devices and, when named, one person's.

#include "velkarond/following/source.hpp"

#include "velkarond/fetch/fetcher.hpp"
#include "velkarond/net/blob_request.hpp"

namespace velkarond::following {

asio::awaitable<std::expected<std::vector<velkaron_sync::blob::BlobItem>, Error>> ask_blobs(
    daemon::SessionRef session, std::vector<velkaron_blob::ObjectId> ids) {
    auto reply = co_await net::blob_request(std::move(session), std::move(ids));
    if (!reply) co_return std::unexpected(reply.error());
    co_return std::move(reply->items);
}

std::unique_ptr<velkaron_blob::reader::Fetch> blob_source(const HubRef& hub, std::optional<Key32> person) {
    using velkaron_link::session::Priority;
    if (person) return std::make_unique<fetch::Fetcher>(fetch::Fetcher::from_contact(hub, Priority::Background, *person));
    return std::make_unique<fetch::Fetcher>(hub, Priority::Background);
}

}  // namespace velkarond::following
