#include "velkarond/known/known.hpp"

#include <algorithm>

#include "velkarond/hub/socket_addr.hpp"

namespace velkarond::known {

using namespace std::chrono_literals;

namespace {

std::uint64_t whole_secs(Duration d) {
    if (d <= Duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

bool AskLimit::count(const SocketAddr& from, Mono now) {
    while (!by_start_.empty() && now - by_start_.begin()->first >= window) {
        entries_.erase(by_start_.begin()->second);
        by_start_.erase(by_start_.begin());
    }
    const Ip ip{from.v6, from.ip};
    auto it = entries_.find(ip);
    if (it == entries_.end()) {
        if (entries_.size() >= cap) {
            entries_.erase(by_start_.begin()->second);
            by_start_.erase(by_start_.begin());
        }
        it = entries_.emplace(ip, Entry{now, 0}).first;
        by_start_.emplace(now, ip);
    }
    if (it->second.count < UINT32_MAX) ++it->second.count;
    return it->second.count <= per_window;
}

void NonceLimit::drop_front() {
    const auto nonce = queue_.front().first;
    if (auto c = count_.find(nonce); c != count_.end() && --c->second == 0) count_.erase(c);
    queue_.pop_front();
}

bool NonceLimit::first(std::uint64_t nonce, Mono now) {
    while (!queue_.empty() && now - queue_.front().second >= kept) drop_front();
    if (count_.contains(nonce)) return false;
    if (queue_.size() >= cap) drop_front();
    queue_.emplace_back(nonce, now);
    ++count_[nonce];
    return true;
}

std::vector<std::pair<Key32, Path>> Known::of(const Key32& identity) {
    std::lock_guard g(paths_mutex);
    std::vector<std::pair<Key32, Path>> out;
    for (const auto& [device, p] : paths) {
        if (p.identity == identity) out.emplace_back(device, p);
    }
    return out;
}

std::optional<Path> Known::path(const Key32& device) {
    std::lock_guard g(paths_mutex);
    if (auto it = paths.find(device); it != paths.end()) return it->second;
    return std::nullopt;
}

void Known::confirm(const Key32& device, const Key32& identity, const SocketAddr& addr, Mono now,
                    std::uint64_t wall_ms, Duration every) {
    std::lock_guard g(paths_mutex);
    auto it = paths.find(device);
    if (it == paths.end()) it = paths.emplace(device, Path::fresh(addr, identity, now, every)).first;
    it->second.confirm(addr, now, wall_ms, every);
}

void Known::heard(const Key32& device, Mono now, Duration every) {
    std::lock_guard g(paths_mutex);
    if (auto it = paths.find(device); it != paths.end()) it->second.heard(now, every);
}

void Known::woke(Mono now) {
    {
        std::lock_guard g(paths_mutex);
        for (auto& [device, p] : paths) {
            p.next_check = now;
            p.checking.reset();
            p.dialled = false;
        }
    }
    woke_flag.store(true);
    std::lock_guard g(quiet_mutex);
    quiet_until = now + quiet_after_wake;
}

std::optional<velkaron_interface::table::KnownPath> Known::shown(const Key32& device, Mono now,
                                                                 std::uint64_t wall_ms) {
    const auto p = path(device);
    if (!p) return std::nullopt;
    velkaron_interface::table::KnownPath out;
    out.addr = socket_addr_text(p->addr);
    out.checking = p->checking.has_value();
    if (p->confirmed) out.confirmed_s_ago = wall_ms > *p->confirmed ? (wall_ms - *p->confirmed) / 1000 : 0;
    out.misses = p->misses;
    out.next_check_s = whole_secs(p->next_check - now);
    out.probes = p->probes;
    out.wait_s = whole_secs(p->wait);
    return out;
}

void drop_old_sent(std::deque<Sent>& sent, Mono now) {
    std::erase_if(sent, [&](const Sent& s) { return now - s.at >= probe_allowed; });
}

std::shared_ptr<Known> make_known() { return std::make_shared<Known>(); }

}  // namespace velkarond::known
