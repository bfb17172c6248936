#pragma once
// The groups task: after every change it fetches, from each contact's live
// sessions, the group spaces that contact offered and the identity logs it
// would offer, each label at most once in 10 s.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "velkarond/groups/refs.hpp"

namespace velkarond::groups {

// One label to reconcile with one contact: an offered group's id or the
// set label of an identity log.
struct OfferedFetch {
    Key32 label{};
    Key32 contact{};
    bool operator==(const OfferedFetch&) const = default;
};

// When each label was last asked for.
class LastAsked {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds AGAIN{10};

    // Whether to ask for the label now; when so, now is stored for it.
    // Entries 10 s old or more are dropped, being as good as none.
    bool ask(const Key32& label, Clock::time_point now = Clock::now());
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::map<Key32, Clock::time_point> at_;
};

// What one pass fetches, the core locked: for each contact not refused,
// its offers not declined whose group is not open here, then the logs it
// would offer that are not held here.
std::vector<OfferedFetch> offered_fetches(const core::Core& core);

// One pass over the work list; the items that were asked.
asio::awaitable<std::vector<OfferedFetch>> fetch_offered(std::shared_ptr<daemon::Daemon> hub,
                                                           std::shared_ptr<LastAsked> asked);

// Spawns the task on the hub's runtime and returns at once.
void start(const std::shared_ptr<daemon::Daemon>& hub);

}  // namespace velkarond::groups
