#pragma once
// Fetching wanted blob objects (chunks and index nodes) from the peer
// devices connected now: this person's other devices and, when asked, one
// other person's. A scheduler decides what to ask of whom; each request
// runs as a task of its own on a Core(2) stream under the patience limit;
// replies are verified, and the owner takes events: objects that arrived,
// and ids given up. Nothing is stored here; one task owns a fetch.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/runtime.hpp"
#include "sync/blob.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/peers/peer_session.hpp"
#include "velkarond/sched/scheduler.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::net {

using BlobId = velkaron_sync::blob::Id;
using BlobBytes = std::vector<std::uint8_t>;

// Objects that arrived, each verified against its id.
struct Fetched {
    std::vector<std::pair<BlobId, BlobBytes>> objects;
};
// Ids that no usable peer may have.
struct GivenUp {
    std::vector<BlobId> ids;
};
using BlobEvent = std::variant<Fetched, GivenUp>;

// The outcome of one request task: what `verified_asked` keeps of the
// reply. `abnormal` marks a task that ended without running to its end; it
// counts as a failed request.
struct BlobDone {
    std::uint64_t number = 0;
    sched::Key32 peer{};
    std::expected<std::vector<std::pair<BlobId, BlobBytes>>, Error> outcome;
    bool abnormal = false;
};

// The items of a reply that hash to their id and were asked, in reply
// order, each id once: a peer cannot pad its reply into the statistics nor
// hand one object out twice. Request tasks run it, so the task that owns a
// fetch hashes nothing.
std::vector<std::pair<BlobId, BlobBytes>> verified_asked(velkaron_sync::blob::BlobReply reply,
                                                         const std::vector<BlobId>& ids);

class BlobFetch {
  public:
    struct Inbox;

    BlobFetch(std::shared_ptr<daemon::Daemon> hub, velkaron_link::session::Priority priority);
    // Stops the request tasks still running.
    ~BlobFetch();
    BlobFetch(const BlobFetch&) = delete;
    BlobFetch& operator=(const BlobFetch&) = delete;

    // Asks that person's devices too.
    void with_person(const sched::Key32& person) { person_ = person; }
    void push(const BlobId& id) { sched_.push(id); }
    void push_ranked(const BlobId& id, const sched::Rank& rank) { sched_.push_ranked(id, rank); }

    // The next event; none exactly when no work is left, or the daemon
    // stops.
    asio::awaitable<std::optional<BlobEvent>> next();

    // Ids pushed and neither delivered nor given up.
    std::size_t wanted() const { return sched_.wanted(); }
    // Ids wanted, requests out, request tasks running or events not taken.
    bool has_work() const {
        return sched_.wanted() > 0 || sched_.requests_out() > 0 || !running_.empty() || !events_.empty();
    }
    const sched::Scheduler& scheduler() const { return sched_; }

  private:
    void refresh(sched::Instant now);
    void start_requests();
    void start_task(sched::Request request, const daemon::SessionRef& session);
    void done(BlobDone d);
    BlobEvent pop();

    std::shared_ptr<daemon::Daemon> hub_;
    velkaron_link::session::Priority priority_;
    std::optional<sched::Key32> person_;
    sched::Scheduler sched_;
    std::deque<BlobEvent> events_;
    std::optional<sched::Instant> refreshed_;
    std::unordered_map<sched::Key32, daemon::SessionRef, sched::KeyHash> sessions_;
    std::unordered_map<std::uint64_t, velkaron_platform::runtime::AbortHandle> running_;
    std::shared_ptr<Inbox> inbox_;
};

}  // namespace velkarond::net
