#pragma once
// The copy checks: who should hold the person's files, the round task that
// checks each holder in turn over its open session, and one check.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "space/space.hpp"
#include "velkarond/copies/tracker.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/peers/peer_session.hpp"
#include "velkarond/sched/peer_stats.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::copies {

using HubRef = std::shared_ptr<daemon::Daemon>;

// Who should hold copies, worked out at the start of each round.
struct Plan {
    // (device key, link key): the device's key in the identity and the key
    // its sessions are known by.
    std::vector<std::pair<Key32, Key32>> holders;
    std::map<Key32, std::string> names;
    Key32 own{};
    Key32 files{};
    std::uint64_t stamp = 0;
    bool keeps_all = false;
};

// None while the files space, the identity or the account is not ready.
std::optional<Plan> plan(daemon::Daemon& hub);

// A blob request on one session: the items of its reply.
using Ask = std::function<asio::awaitable<std::expected<std::vector<BlobItem>, Error>>(daemon::SessionRef,
                                                                                        std::vector<ObjectId>)>;

// What the round task needs beyond the hub.
struct Checking {
    // The peer's scheduler statistics, which give a check its time limit;
    // all zero when unset.
    std::function<sched::PeerStats(const Key32& peer)> stats;
    // The blob request a check sends; unset: the check goes unanswered.
    Ask ask;
};

// Loads the tracker into the hub unless it has one, and spawns the round
// task, which runs until the hub stops.
void start(const HubRef& hub, Checking checking = {});

// One check of a holder within the limit: none when the session closed.
asio::awaitable<std::optional<Outcome>> check_one(Ask ask, daemon::SessionRef session, std::vector<Asked> asked,
                                                  std::chrono::steady_clock::duration limit);

// "not within 4 s, what it is expected to take".
std::string not_within(std::chrono::steady_clock::duration limit);

}  // namespace velkarond::copies
