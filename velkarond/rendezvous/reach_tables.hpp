#pragma once
// The tables the reaching side keeps until the hub's rendezvous state holds
// them: one lock each, never held across a wait.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::rendezvous {

struct Step {
    std::string text;
    std::uint64_t at = 0;  // Unix milliseconds
    std::uint8_t mark = 0;
};

struct ReachTables {
    using Key32 = daemon::Key32;
    using Mono = std::chrono::steady_clock::time_point;
    struct Trail {
        std::vector<Step> steps;
        std::deque<Step> nearby;
    };

    std::mutex suspects_mutex;
    std::set<Key32> suspects;
    std::mutex looking_mutex;
    std::set<Key32> looking;
    std::mutex looks_mutex;
    std::map<Key32, Mono> looks;
    std::mutex trails_mutex;
    std::map<Key32, Trail> trails;
    std::mutex meetings_mutex;
    std::set<std::pair<Key32, std::vector<std::string>>> meetings;
    std::mutex presented_mutex;
    std::map<Key32, Mono> presented;
    std::mutex last_ask_mutex;
    std::optional<Mono> last_ask;
    std::mutex host_sessions_mutex;
    std::map<Key32, std::pair<daemon::SessionRef, Key32>> host_sessions;
    std::mutex in_use_mutex;
    std::map<Key32, Mono> in_use;
    std::mutex nearby_mutex;
    std::map<std::pair<Key32, std::string>, Mono> nearby_tried;
    std::map<std::pair<Key32, std::uint8_t>, std::deque<Mono>> nearby_tries;
    std::set<std::pair<Key32, std::uint8_t>> nearby_going;
    std::deque<std::pair<Key32, std::string>> nearby_worked;
};

}  // namespace velkarond::rendezvous
