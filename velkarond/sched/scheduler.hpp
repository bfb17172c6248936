#pragma once
// The request scheduler of one blob fetch: which wanted object ids are asked
// of which peer device, and when. It spreads requests of at most 16 ids over
// the peers by their estimated time to drain, gives each a deadline, asks
// again elsewhere what a failed or slow request did not bring, and gives up
// ids that no usable peer may have. It does no input or output and takes no
// locks; the owner feeds it peers, wants, answers and the clock.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velkarond/sched/peer_stats.hpp"
#include "velkarond/sched/saved_stats.hpp"

namespace velkarond::sched {

using Id = Key32;
using Rank = Key32;

inline constexpr std::size_t MAX_IDS = 16;

// One peer device as the scheduler sees it.
struct PeerState {
    std::optional<Instant> last_change;
    // When the peer last answered a request without each id.
    std::unordered_map<Id, Instant, KeyHash> lacked;
    PeerStats stats;
    std::uint64_t requests_out = 0;
    std::uint64_t late = 0;
    std::uint64_t ids_out = 0;
    double bytes_out = 0.0;
    double busy_time = 0.0;
    std::uint64_t busy_bytes = 0;
    std::uint32_t failures = 0;
    bool active = true;

    // The peer answered without the id less than 30 s before now.
    bool lacks(const Id& id, Instant now) const;
};

// What the owner sends.
struct Request {
    std::vector<Id> ids;
    std::uint64_t number = 0;
    Key32 peer{};
    bool slow = false;
};

// A request that is out.
struct Outstanding {
    std::vector<Id> ids;
    Instant issued{};
    Instant deadline{};
    Key32 peer{};
    double expected = 0.0;
    std::uint64_t ids_then = 0;
    std::uint32_t overdue = 0;
    bool slow = false;
    bool late = false;
};

class Scheduler {
  public:
    Scheduler() = default;

    void set_peers(std::span<const std::pair<Key32, PeerStats>> peers);
    void push(const Id& id);
    void push_ranked(const Id& id, const Rank& rank);
    // The requests to send now, in the order they were issued.
    std::vector<Request> poll(Instant now);
    // Issues a request to a known peer; an unknown peer is a program error.
    Request issue(const Key32& peer, std::vector<Id> ids, Instant now, bool slow);
    // The ids of the request that arrived and were still wanted.
    std::vector<Id> reply(std::uint64_t number, std::span<const Id> received, std::uint64_t bytes, Instant now);
    void failed(std::uint64_t number, Instant now);
    std::optional<Outstanding> finish(std::uint64_t number, Instant now);
    void cancel(std::uint64_t number, Instant now) { (void)finish(number, now); }
    // Requests none of whose ids is still wanted.
    std::vector<std::uint64_t> moot() const;
    void drop_unreachable(Instant now);
    std::optional<Instant> next_deadline() const;
    std::optional<PeerStats> stats(const Key32& peer) const;
    // The ids given up since the last call, taken.
    std::vector<Id> take_unreachable() { return std::exchange(unreachable_, {}); }

    std::size_t wanted() const { return wanted_.size(); }
    bool is_wanted(const Id& id) const { return wanted_.contains(id); }
    std::size_t requests_out() const { return requests_.size(); }
    const PeerState* peer(const Key32& key) const;
    const Outstanding* request(std::uint64_t number) const;
    // Requests that are not late, over all peers.
    std::size_t healthy() const;
    const std::deque<Id>& retry() const { return retry_; }

  private:
    bool has_room(const PeerState& p) const;
    // Seconds to drain what is out to the peer and `amount` more bytes.
    static double drain(const PeerState& p, double amount);
    void duplicate(std::uint64_t number, Instant now, std::vector<Request>& out);
    // One round of the issue loop; false when nothing was issued.
    bool issue_round(Instant now, std::vector<Request>& out);
    void give_up_all();

    std::vector<Key32> order_;
    std::deque<Id> retry_;
    std::vector<Id> unreachable_;
    std::unordered_map<Key32, PeerState, KeyHash> peers_;
    std::unordered_map<Id, std::uint32_t, KeyHash> wanted_;
    std::map<std::uint64_t, Outstanding> requests_;
    std::map<std::pair<Rank, std::uint64_t>, Id> ranked_;
    std::uint64_t seq_ = 0;
    std::uint64_t next_request_ = 0;
};

}  // namespace velkarond::sched
