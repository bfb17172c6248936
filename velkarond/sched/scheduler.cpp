// The request scheduler.

#include "velkarond/sched/scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

namespace velkarond::sched {

namespace {

constexpr auto LACK_MEMORY = std::chrono::seconds(30);
constexpr auto FASTER_AFTER = std::chrono::milliseconds(250);
constexpr std::size_t LACKS_KEPT = 100'000;
constexpr std::size_t MOST_HEALTHY = 24;
constexpr std::size_t DUPLICATE_HEALTHY = 35;
constexpr std::uint64_t MOST_LATE = 11;
constexpr double UNKNOWN_REQUEST = 1'048'576.0;
constexpr double UNKNOWN_THROUGHPUT = 1'000'000.0;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

void lacked_at(PeerState& p, const Id& id, Instant now) {
    p.lacked[id] = now;
    if (p.lacked.size() <= LACKS_KEPT) return;
    std::erase_if(p.lacked, [&](const auto& e) { return now - e.second >= LACK_MEMORY; });
}

// The total order of drain times: finite values as numbers.
bool faster(double a, double b) {
    return std::strong_order(a, b) < 0;
}

}  // namespace

bool PeerState::lacks(const Id& id, Instant now) const {
    const auto it = lacked.find(id);
    return it != lacked.end() && now - it->second < LACK_MEMORY;
}

const PeerState* Scheduler::peer(const Key32& key) const {
    const auto it = peers_.find(key);
    return it == peers_.end() ? nullptr : &it->second;
}

const Outstanding* Scheduler::request(std::uint64_t number) const {
    const auto it = requests_.find(number);
    return it == requests_.end() ? nullptr : &it->second;
}

std::size_t Scheduler::healthy() const {
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [](const auto& r) { return !r.second.late; }));
}

bool Scheduler::has_room(const PeerState& p) const {
    return p.active && p.late <= MOST_LATE && p.requests_out - std::min(p.late, p.requests_out) < p.stats.window();
}

double Scheduler::drain(const PeerState& p, double amount) {
    const double rate =
        p.stats.throughput <= 0.0 || p.stats.replies == 0 ? UNKNOWN_THROUGHPUT : p.stats.throughput;
    return (p.bytes_out + amount) / rate;
}

void Scheduler::set_peers(std::span<const std::pair<Key32, PeerStats>> peers) {
    std::unordered_set<Key32, KeyHash> listed;
    for (const auto& [key, _] : peers) listed.insert(key);
    for (auto& [key, state] : peers_) {
        if (!listed.contains(key)) state.active = false;
    }
    for (const auto& [key, stats] : peers) {
        auto it = peers_.find(key);
        if (it == peers_.end()) {
            PeerState s;
            s.stats = stats;
            peers_.emplace(key, std::move(s));
            order_.push_back(key);
        } else if (!it->second.active) {
            auto& s = it->second;
            s.lacked.clear();
            s.last_change.reset();
            s.stats = stats;
            s.busy_time = 0.0;
            s.busy_bytes = 0;
            s.failures = 0;
            s.active = true;
        }
    }
}

void Scheduler::push(const Id& id) { push_ranked(id, Rank{}); }

void Scheduler::push_ranked(const Id& id, const Rank& rank) {
    if (!wanted_.emplace(id, 0).second) return;
    ranked_.emplace(std::pair{rank, seq_}, id);
    ++seq_;
}

Request Scheduler::issue(const Key32& peer, std::vector<Id> ids, Instant now, bool slow) {
    const auto it = peers_.find(peer);
    if (it == peers_.end()) {
        std::fputs("peer\n", stderr);
        std::abort();
    }
    auto& p = it->second;
    const double per_request = p.stats.replies > 0 ? p.stats.reply_bytes : UNKNOWN_REQUEST;
    if (p.requests_out > 0 && p.last_change) p.busy_time += seconds(now - *p.last_change);
    p.last_change = now;
    p.requests_out += 1;
    p.ids_out += ids.size();
    Outstanding r;
    r.issued = now;
    r.deadline = now + p.stats.expect(p.ids_out);
    r.peer = peer;
    r.expected = per_request * static_cast<double>(ids.size()) * 0.0625;
    r.ids_then = p.ids_out;
    r.slow = slow;
    p.bytes_out += r.expected;
    for (const auto& id : ids) {
        if (auto w = wanted_.find(id); w != wanted_.end()) ++w->second;
    }
    const std::uint64_t number = next_request_++;
    r.ids = ids;
    requests_.emplace(number, std::move(r));
    return Request{std::move(ids), number, peer, slow};
}

std::optional<Outstanding> Scheduler::finish(std::uint64_t number, Instant now) {
    const auto it = requests_.find(number);
    if (it == requests_.end()) return std::nullopt;
    Outstanding r = std::move(it->second);
    requests_.erase(it);
    if (auto pit = peers_.find(r.peer); pit != peers_.end()) {
        auto& p = pit->second;
        if (p.requests_out > 0 && p.last_change) p.busy_time += seconds(now - *p.last_change);
        p.last_change = now;
        if (p.requests_out > 0) p.requests_out -= 1;
        if (r.late && p.late > 0) p.late -= 1;
        p.ids_out = p.ids_out >= r.ids.size() ? p.ids_out - r.ids.size() : 0;
        p.bytes_out = p.bytes_out >= r.expected ? p.bytes_out - r.expected : 0.0;
    }
    for (const auto& id : r.ids) {
        if (auto w = wanted_.find(id); w != wanted_.end() && w->second > 0) --w->second;
    }
    return r;
}

std::vector<Id> Scheduler::reply(std::uint64_t number, std::span<const Id> received, std::uint64_t bytes,
                                 Instant now) {
    auto done = finish(number, now);
    if (!done) return {};
    const std::unordered_set<Id, KeyHash> got(received.begin(), received.end());
    if (auto pit = peers_.find(done->peer); pit != peers_.end()) {
        auto& p = pit->second;
        auto& s = p.stats;
        p.failures = 0;
        const double w = seconds(now - done->issued);
        const double b = static_cast<double>(bytes);
        if (s.replies > 0) {
            s.rtt += (w - s.rtt) * 0.25;
            s.reply_bytes += (b - s.reply_bytes) * 0.25;
            const double m = s.min_rtt * 1.02;
            s.min_rtt = std::isnan(m) || w < m ? w : m;
        } else {
            s.throughput = b / std::max(w, 0.0001);
            s.rtt = w;
            s.min_rtt = w;
            s.reply_bytes = b;
        }
        s.replies += 1;
        s.bytes += bytes;
        const double u = w / static_cast<double>(std::max<std::uint64_t>(done->ids_then, 1));
        if (s.unit_rtt <= 0.0) {
            s.unit_rtt = u;
            s.unit_var = u * 0.5;
        } else {
            const double old = s.unit_rtt;
            s.unit_rtt = 0.875 * s.unit_rtt + 0.125 * u;
            s.unit_var = 0.75 * s.unit_var + 0.25 * std::abs(old - u);
        }
        s.fails = 0;
        p.busy_bytes += bytes;
        if (s.replies > 1 && p.busy_time >= std::max(s.rtt, 0.25)) {
            s.throughput += (static_cast<double>(p.busy_bytes) / p.busy_time - s.throughput) * 0.25;
            p.busy_time = 0.0;
            p.busy_bytes = 0;
        }
        for (const auto& id : done->ids) {
            if (!got.contains(id)) lacked_at(p, id, now);
        }
    }
    std::vector<Id> accepted;
    for (const auto& id : done->ids) {
        if (got.contains(id)) {
            if (wanted_.erase(id) > 0) accepted.push_back(id);
        } else if (auto w = wanted_.find(id); w != wanted_.end() && w->second == 0) {
            retry_.push_front(id);
        }
    }
    return accepted;
}

void Scheduler::failed(std::uint64_t number, Instant now) {
    auto done = finish(number, now);
    if (!done) return;
    if (auto pit = peers_.find(done->peer); pit != peers_.end()) {
        auto& p = pit->second;
        p.failures += 1;
        if (p.stats.replies > 0) {
            p.stats.throughput *= 0.5;
            const double e = seconds(now - done->issued);
            if (p.stats.rtt < e) p.stats.rtt += (e - p.stats.rtt) * 0.25;
        }
        if (p.failures > 2) p.active = false;
    }
    for (auto it = done->ids.rbegin(); it != done->ids.rend(); ++it) {
        if (auto w = wanted_.find(*it); w != wanted_.end() && w->second == 0) retry_.push_front(*it);
    }
}

std::vector<std::uint64_t> Scheduler::moot() const {
    std::vector<std::uint64_t> out;
    for (const auto& [number, r] : requests_) {
        if (std::none_of(r.ids.begin(), r.ids.end(), [&](const Id& id) { return wanted_.contains(id); }))
            out.push_back(number);
    }
    return out;
}

void Scheduler::drop_unreachable(Instant now) {
    std::deque<Id> kept;
    for (const auto& id : retry_) {
        const auto w = wanted_.find(id);
        if (w == wanted_.end()) continue;
        const bool reachable = std::any_of(peers_.begin(), peers_.end(), [&](const auto& e) {
            return e.second.active && !e.second.lacks(id, now);
        });
        if (reachable) {
            kept.push_back(id);
        } else if (w->second == 0) {
            wanted_.erase(w);
            unreachable_.push_back(id);
        }
    }
    retry_ = std::move(kept);
}

std::optional<Instant> Scheduler::next_deadline() const {
    std::optional<Instant> best;
    for (const auto& [_, r] : requests_) {
        if (!best || r.deadline < *best) best = r.deadline;
    }
    return best;
}

std::optional<PeerStats> Scheduler::stats(const Key32& peer) const {
    const auto it = peers_.find(peer);
    if (it == peers_.end()) return std::nullopt;
    return it->second.stats;
}

void Scheduler::duplicate(std::uint64_t number, Instant now, std::vector<Request>& out) {
    auto& r = requests_.at(number);
    std::unordered_set<Key32, KeyHash> excluded{r.peer};
    std::unordered_set<Id, KeyHash> covered;
    const std::unordered_set<Id, KeyHash> mine(r.ids.begin(), r.ids.end());
    for (const auto& [other_number, other] : requests_) {
        if (other_number == number) continue;
        if (std::none_of(other.ids.begin(), other.ids.end(), [&](const Id& id) { return mine.contains(id); }))
            continue;
        excluded.insert(other.peer);
        if (!other.late) covered.insert(other.ids.begin(), other.ids.end());
    }
    std::vector<Id> candidates;
    for (const auto& id : r.ids) {
        if (wanted_.contains(id) && !covered.contains(id)) candidates.push_back(id);
    }
    if (candidates.empty() || peers_.empty()) return;
    const double amount = static_cast<double>(candidates.size()) * 65'536.0;
    const Key32* chosen = nullptr;
    double best = 0.0;
    for (const auto& key : order_) {
        if (excluded.contains(key)) continue;
        const auto& p = peers_.at(key);
        if (!has_room(p) || p.lacks(candidates.front(), now)) continue;
        const double t = drain(p, amount);
        if (!chosen || faster(t, best)) {
            chosen = &key;
            best = t;
        }
    }
    if (!chosen) return;
    const bool was_slow = r.slow;
    r.slow = true;
    if (!was_slow) {
        if (auto own = peers_.find(r.peer); own != peers_.end() && own->second.stats.replies > 0) {
            auto& s = own->second.stats;
            s.throughput *= 0.5;
            const double age = seconds(now - r.issued);
            if (s.rtt < age) s.rtt += (age - s.rtt) * 0.25;
        }
    }
    const auto& to = peers_.at(*chosen);
    std::vector<Id> ids;
    for (const auto& id : candidates) {
        if (!to.lacks(id, now)) ids.push_back(id);
    }
    if (ids.empty()) return;
    const Key32 peer = *chosen;
    out.push_back(issue(peer, std::move(ids), now, true));
}

bool Scheduler::issue_round(Instant now, std::vector<Request>& out) {
    std::vector<Key32> candidates;
    for (const auto& key : order_) {
        if (has_room(peers_.at(key))) candidates.push_back(key);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Key32& a, const Key32& b) {
        return faster(drain(peers_.at(a), UNKNOWN_REQUEST), drain(peers_.at(b), UNKNOWN_REQUEST));
    });
    for (const auto& candidate : candidates) {
        const PeerState& c = peers_.at(candidate);
        std::vector<Id> main;
        std::optional<Key32> side_peer;
        std::vector<Id> side;
        std::deque<Id> back;
        while (!retry_.empty()) {
            const Id id = retry_.front();
            retry_.pop_front();
            if (!wanted_.contains(id)) continue;
            if (main.size() >= MAX_IDS || c.lacks(id, now)) {
                back.push_back(id);
                continue;
            }
            const Key32* usable = nullptr;
            bool without_room = false;
            for (const auto& key : order_) {
                if (key == candidate) continue;
                const auto& p = peers_.at(key);
                if (!p.active || p.stats.replies == 0 || !(p.stats.rtt < c.stats.rtt / 2.0)) continue;
                const auto l = p.lacked.find(id);
                if (l == p.lacked.end() || now - l->second < FASTER_AFTER) continue;
                if (has_room(p)) {
                    usable = &key;
                    break;
                }
                without_room = true;
            }
            if (usable) {
                if (side.empty() || (*side_peer == *usable && side.size() < MAX_IDS)) {
                    side_peer = *usable;
                    side.push_back(id);
                } else {
                    back.push_back(id);
                }
            } else if (without_room) {
                back.push_back(id);
            } else {
                main.push_back(id);
            }
        }
        retry_ = std::move(back);
        while (main.size() < MAX_IDS && !ranked_.empty()) {
            const Id id = ranked_.begin()->second;
            ranked_.erase(ranked_.begin());
            if (!wanted_.contains(id)) continue;
            if (c.lacks(id, now)) {
                retry_.push_back(id);
            } else {
                main.push_back(id);
            }
        }
        bool issued = false;
        if (!side.empty()) {
            out.push_back(issue(*side_peer, std::move(side), now, false));
            issued = true;
        }
        if (!main.empty()) {
            if (healthy() < MOST_HEALTHY) {
                out.push_back(issue(candidate, std::move(main), now, false));
                issued = true;
            } else {
                retry_.insert(retry_.begin(), main.begin(), main.end());
            }
        }
        if (issued) return true;
    }
    return false;
}

void Scheduler::give_up_all() {
    for (const auto& [_, id] : ranked_) {
        if (wanted_.erase(id) > 0) unreachable_.push_back(id);
    }
    ranked_.clear();
    for (const auto& id : retry_) {
        if (auto w = wanted_.find(id); w != wanted_.end() && w->second == 0) {
            wanted_.erase(w);
            unreachable_.push_back(id);
        }
    }
    retry_.clear();
}

std::vector<Request> Scheduler::poll(Instant now) {
    std::vector<Request> out;
    std::vector<std::uint64_t> overdue;
    for (const auto& [number, r] : requests_) {
        if (r.deadline < now) overdue.push_back(number);
    }
    for (const auto number : overdue) {
        auto& r = requests_.at(number);
        r.overdue += 1;
        const bool became_late = !r.late && r.overdue > 1;
        if (r.overdue > 1) r.late = true;
        if (auto pit = peers_.find(r.peer); pit != peers_.end()) {
            auto& p = pit->second;
            p.stats.fails = std::min<std::uint32_t>(p.stats.fails + 1, 6);
            if (became_late) p.late += 1;
            r.deadline = now + p.stats.expect(r.ids_then);
        }
        if (healthy() <= DUPLICATE_HEALTHY) duplicate(number, now, out);
    }
    drop_unreachable(now);
    while (healthy() < MOST_HEALTHY && (!retry_.empty() || !ranked_.empty())) {
        if (!issue_round(now, out)) break;
    }
    drop_unreachable(now);
    if (std::none_of(peers_.begin(), peers_.end(), [](const auto& e) { return e.second.active; })) give_up_all();
    return out;
}

}  // namespace velkarond::sched
