// Following's blob source: blob requests of at most 16 ids to each own
// device in session, then to the person's sessions, until every id came;
// each request waits as long as the session's patience.

#include "velkarond/following/source.hpp"

#include <set>

#include "link/session.hpp"
#include "platform/timer.hpp"
#include "sync/blob.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/blob_request.hpp"
#include "velkarond/net/fetcher.hpp"

namespace velkarond::following {

namespace {

using velkaron_blob::ObjectId;
using velkaron_sync::blob::BlobReply;
using velkaron_sync::blob::BlobRequest;
using Items = std::vector<std::pair<ObjectId, Bytes>>;

inline constexpr std::size_t BATCH = 16;

class SessionsFetch final : public velkaron_blob::reader::Fetch {
  public:
    SessionsFetch(std::weak_ptr<daemon::Daemon> hub, std::optional<Key32> person)
        : hub_(std::move(hub)), person_(person) {}

    std::expected<Items, velkaron_blob::error::IoError> fetch(std::span<const ObjectId> ids) override {
        auto hub = hub_.lock();
        if (!hub || !hub->sessions) return Items{};
        auto sessions = hub->sessions->own_sessions();
        if (person_) {
            for (auto& s : hub->sessions->sessions_of(*person_)) sessions.push_back(std::move(s));
        }
        std::set<ObjectId> left(ids.begin(), ids.end());
        Items out;
        for (const auto& session : sessions) {
            const auto wait = net::patience(*hub, *session);
            std::vector<ObjectId> batch;
            const auto flush = [&] {
                auto asked = net::blob_request(session, batch);
                auto timed = hub->runtime.block_on(velkaron_platform::timer::timeout(wait, std::move(asked)));
                batch.clear();
                if (!timed || !*timed) return false;
                for (auto& [id, bytes] : BlobReply::verified(std::move(**timed))) {
                    if (left.erase(id) > 0) out.emplace_back(id, std::move(bytes));
                }
                return true;
            };
            const std::vector<ObjectId> wanted(left.begin(), left.end());
            for (const auto& id : wanted) {
                batch.push_back(id);
                if (batch.size() == BATCH && !flush()) break;
            }
            if (!batch.empty()) (void)flush();
            if (left.empty()) break;
        }
        return out;
    }

  private:
    std::weak_ptr<daemon::Daemon> hub_;
    std::optional<Key32> person_;
};

}  // namespace

asio::awaitable<std::expected<std::vector<velkaron_sync::blob::BlobItem>, Error>> ask_blobs(
    daemon::SessionRef session, std::vector<ObjectId> ids) {
    auto reply = co_await net::blob_request(std::move(session), std::move(ids));
    if (!reply) co_return std::unexpected(reply.error());
    co_return std::move(reply->items);
}

std::unique_ptr<velkaron_blob::reader::Fetch> blob_source(const HubRef& hub, std::optional<Key32> person) {
    return std::make_unique<SessionsFetch>(hub, person);
}

}  // namespace velkarond::following
