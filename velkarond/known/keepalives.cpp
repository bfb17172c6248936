#include "velkarond/known/keepalives.hpp"

#include <algorithm>

#include "velkarond/hub/module_logs.hpp"
#include "velkarond/known/order.hpp"

namespace velkarond::known {

using namespace std::chrono_literals;

std::set<Key32> anchor_keeps(std::vector<KeepEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const KeepEntry& a, const KeepEntry& b) {
        if (a.preferred != b.preferred) return a.preferred;
        if (int c = later_first(a.used_at, b.used_at)) return c < 0;
        if (a.age != b.age) return a.age > b.age;
        return a.key < b.key;
    });
    std::set<Key32> out;
    for (const auto& e : entries) {
        if (out.size() == kept_when_helping) break;
        out.insert(e.key);
    }
    return out;
}

void keepalives(Known& known, neighbours::Neighbours& neighbours, Surroundings& hub) {
    const Mono now = hub.clock().mono();
    {
        std::lock_guard g(known.quiet_mutex);
        if (known.quiet_until && now < *known.quiet_until) return;
    }
    auto sessions = hub.contact_sessions();
    const auto used = hub.used_at();
    const auto statics = neighbours.statics();
    const bool helps = hub.helps();

    {
        std::lock_guard g(known.anchors_mutex);
        std::set<Key32> peers;
        for (const auto& s : sessions) peers.insert(s->peer_key());
        std::erase_if(known.anchors, [&](const Key32& k) { return !peers.contains(k); });
        for (const auto& s : sessions) {
            if (s->pinged_twice_within(anchor_window)) known.anchors.insert(s->peer_key());
        }
        std::erase_if(sessions, [&](const std::shared_ptr<ContactSession>& s) {
            if (!known.anchors.contains(s->peer_key())) return false;
            if (s->keepalive() || s->heard_within(anchor_window)) return false;
            log().info("an anchor went quiet: letting its session go");
            known.anchors.erase(s->peer_key());
            s->close("quiet");
            return true;
        });
    }

    std::set<Key32> kept;
    bool anchored = false;
    if (helps) {
        known.anchored_.store(false);
        const auto hosted = hub.hosted_present();
        std::vector<KeepEntry> entries;
        entries.reserve(sessions.size());
        for (const auto& s : sessions) {
            KeepEntry e;
            e.key = s->peer_key();
            e.age = hub.session_age(e.key).value_or(Duration::zero());
            if (auto u = used.find(s->identity()); u != used.end()) e.used_at = u->second;
            e.preferred = statics.contains(e.key) || hosted.contains(e.key);
            entries.push_back(e);
        }
        kept = anchor_keeps(std::move(entries));
    } else {
        anchored = std::any_of(sessions.begin(), sessions.end(),
                               [](const auto& s) { return s->pinged_twice_within(anchor_window); });
        known.anchored_.store(anchored);
    }

    for (const auto& s : sessions) {
        const bool in_use = hub.in_use(s->identity());
        std::optional<Duration> interval;
        if (!helps && anchored) {
            if (in_use) interval = keep_often;
        } else if (kept.contains(s->peer_key()) || in_use) {
            interval = keep_often;
        } else if (statics.contains(s->peer_key())) {
            interval = keep_loosely;
        }
        s->set_keepalive(interval);
    }
}

}  // namespace velkarond::known
