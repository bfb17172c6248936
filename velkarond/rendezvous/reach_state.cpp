// The reaching side's operations on its tables.

#include "velkarond/rendezvous/reach_state.hpp"

#include <algorithm>
#include <memory>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/rendezvous/reach_side.hpp"

namespace velkarond::rendezvous::state {

namespace {

using std::chrono::steady_clock;

std::uint64_t unix_ms() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Runs `leave` when the last copy is dropped.
template <class F>
std::shared_ptr<void> guard(F leave) {
    return std::shared_ptr<void>(nullptr, [leave = std::move(leave)](void*) mutable { leave(); });
}

std::vector<std::string> texts(const std::vector<SocketAddr>& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses) out.push_back(socket_addr_text(a));
    return out;
}

}  // namespace

bool suspected(daemon::Daemon& hub, const Key32& link) {
    auto& t = tables_of(hub);
    std::lock_guard lock(t.suspects_mutex);
    return t.suspects.contains(link);
}

std::optional<std::shared_ptr<void>> begin_looking(daemon::Daemon& hub, const Key32& person) {
    auto& t = tables_of(hub);
    {
        std::lock_guard lock(t.looking_mutex);
        if (!t.looking.insert(person).second) return std::nullopt;
    }
    return guard([weak = hub.weak_from_this(), person] {
        if (auto h = weak.lock()) {
            std::lock_guard lock(tables_of(*h).looking_mutex);
            tables_of(*h).looking.erase(person);
        }
    });
}

void looks_now(daemon::Daemon& hub, const Key32& person) {
    std::lock_guard lock(tables_of(hub).looks_mutex);
    tables_of(hub).looks[person] = steady_clock::now();
}

std::optional<steady_clock::duration> look_age(daemon::Daemon& hub, const Key32& person) {
    std::lock_guard lock(tables_of(hub).looks_mutex);
    const auto it = tables_of(hub).looks.find(person);
    if (it == tables_of(hub).looks.end()) return std::nullopt;
    return std::max(steady_clock::duration::zero(), steady_clock::now() - it->second);
}

void look_begins(daemon::Daemon& hub, const Key32& person, const std::string& text) {
    std::lock_guard lock(tables_of(hub).trails_mutex);
    tables_of(hub).trails[person].steps = {Step{text, unix_ms(), mark::note}};
}

void step(daemon::Daemon& hub, const Key32& person, std::uint8_t m, const std::string& text) {
    std::lock_guard lock(tables_of(hub).trails_mutex);
    auto& steps = tables_of(hub).trails[person].steps;
    if (steps.size() < 40) steps.push_back(Step{text, unix_ms(), m});
}

void nearby_step(daemon::Daemon& hub, const Key32& person, std::uint8_t m, const std::string& text) {
    std::lock_guard lock(tables_of(hub).trails_mutex);
    auto& nearby = tables_of(hub).trails[person].nearby;
    nearby.push_back(Step{text, unix_ms(), m});
    while (nearby.size() > 20) nearby.pop_front();
}

std::optional<std::shared_ptr<void>> begin_meeting(daemon::Daemon& hub, const Key32& device,
                                                   const std::vector<SocketAddr>& addresses) {
    auto entry = std::pair{device, texts(addresses)};
    {
        std::lock_guard lock(tables_of(hub).meetings_mutex);
        if (!tables_of(hub).meetings.insert(entry).second) return std::nullopt;
    }
    return guard([weak = hub.weak_from_this(), entry = std::move(entry)] {
        if (auto h = weak.lock()) {
            std::lock_guard lock(tables_of(*h).meetings_mutex);
            tables_of(*h).meetings.erase(entry);
        }
    });
}

std::optional<Mono> presented_at(daemon::Daemon& hub, const Key32& helper) {
    std::lock_guard lock(tables_of(hub).presented_mutex);
    const auto it = tables_of(hub).presented.find(helper);
    if (it == tables_of(hub).presented.end()) return std::nullopt;
    return it->second;
}

void presented_now(daemon::Daemon& hub, const Key32& helper) {
    std::lock_guard lock(tables_of(hub).presented_mutex);
    tables_of(hub).presented[helper] = steady_clock::now();
}

bool ask_due(daemon::Daemon& hub, steady_clock::duration interval) {
    std::lock_guard lock(tables_of(hub).last_ask_mutex);
    const auto now = steady_clock::now();
    auto& last = tables_of(hub).last_ask;
    if (last && now - *last < interval) return false;
    last = now;
    return true;
}

std::optional<daemon::SessionRef> host_session_of(daemon::Daemon& hub, const Key32& host) {
    std::lock_guard lock(tables_of(hub).host_sessions_mutex);
    const auto it = tables_of(hub).host_sessions.find(host);
    if (it == tables_of(hub).host_sessions.end()) return std::nullopt;
    return it->second.first;
}

void keep_host_session(daemon::Daemon& hub, const Key32& host, daemon::SessionRef session, const Key32& person) {
    std::lock_guard lock(tables_of(hub).host_sessions_mutex);
    tables_of(hub).host_sessions[host] = {std::move(session), person};
}

std::vector<HostKept> host_sessions(daemon::Daemon& hub) {
    std::lock_guard lock(tables_of(hub).host_sessions_mutex);
    std::vector<HostKept> out;
    for (const auto& [host, kept] : tables_of(hub).host_sessions) out.push_back({host, kept.first, kept.second});
    return out;
}

void drop_host_session(daemon::Daemon& hub, const Key32& host) {
    std::lock_guard lock(tables_of(hub).host_sessions_mutex);
    tables_of(hub).host_sessions.erase(host);
}

bool in_use(daemon::Daemon& hub, const Key32& person) {
    std::lock_guard lock(tables_of(hub).in_use_mutex);
    const auto it = tables_of(hub).in_use.find(person);
    return it != tables_of(hub).in_use.end() && steady_clock::now() - it->second < std::chrono::seconds(600);
}

std::map<Key32, Mono> used_at(daemon::Daemon& hub) {
    std::lock_guard lock(tables_of(hub).in_use_mutex);
    return tables_of(hub).in_use;
}

bool may_try_nearby(daemon::Daemon& hub, const Key32& person, std::uint8_t medium, const std::string& place,
                    bool free) {
    using namespace std::chrono_literals;
    auto& t = tables_of(hub);
    std::lock_guard lock(t.nearby_mutex);
    const auto now = steady_clock::now();
    const auto at = std::pair{person, place};
    if (const auto it = t.nearby_tried.find(at); it != t.nearby_tried.end() && now - it->second < 10s) return false;
    if (!free) {
        std::erase_if(t.nearby_tries, [&](const auto& e) { return e.second.empty() || now - e.second.back() >= 60s; });
        auto& queue = t.nearby_tries[{person, medium}];
        while (!queue.empty() && now - queue.front() >= 60s) queue.pop_front();
        if (queue.size() >= 3) return false;
        queue.push_back(now);
    }
    std::erase_if(t.nearby_tried, [&](const auto& e) { return now - e.second >= 10s; });
    t.nearby_tried[at] = now;
    return true;
}

std::optional<std::shared_ptr<void>> begin_nearby(daemon::Daemon& hub, const Key32& person, std::uint8_t medium) {
    {
        std::lock_guard lock(tables_of(hub).nearby_mutex);
        if (!tables_of(hub).nearby_going.insert({person, medium}).second) return std::nullopt;
    }
    return guard([weak = hub.weak_from_this(), person, medium] {
        if (auto h = weak.lock()) {
            std::lock_guard lock(tables_of(*h).nearby_mutex);
            tables_of(*h).nearby_going.erase({person, medium});
        }
    });
}

bool nearby_worked(daemon::Daemon& hub, const Key32& person, const std::string& place) {
    std::lock_guard lock(tables_of(hub).nearby_mutex);
    return std::ranges::find(tables_of(hub).nearby_worked, std::pair{person, place}) !=
           tables_of(hub).nearby_worked.end();
}

void nearby_worked_add(daemon::Daemon& hub, const Key32& person, const std::string& place) {
    std::lock_guard lock(tables_of(hub).nearby_mutex);
    auto& worked = tables_of(hub).nearby_worked;
    if (std::ranges::find(worked, std::pair{person, place}) != worked.end()) return;
    worked.emplace_back(person, place);
    while (worked.size() > 64) worked.pop_front();
}

}  // namespace velkarond::rendezvous::state
