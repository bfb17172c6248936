// The copies summary of the status reply.

#include "velkarond/copies/shown.hpp"

#include "interface/reference.hpp"
#include "space/account.hpp"
#include "velkarond/copies/tracker.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/clock.hpp"

namespace velkarond::copies {

// The view supplies who is listed and in what order, the snapshot what is known of each. They are
// read under separate holds of the tracker's lock, so a check that ends in between shows in the
// records though the view is the earlier one.
std::optional<velkaron_interface::table::Copies> shown(daemon::Daemon& hub) {
    if (!hub.copy_tracker) return std::nullopt;
    Tracker& tracker = *hub.copy_tracker;
    const auto names = hub.core()->device_names();
    const std::uint64_t now = core::now_ms();
    auto view = tracker.view();
    if (!view) return std::nullopt;
    std::vector<bool> online;
    online.reserve(view->holders.size());
    // Sessions are looked up by link key, while records and names go by device key. The flags keep
    // the order of the holders, so online[i] belongs to holders[i].
    for (const auto& [device, link] : view->holders) online.push_back(hub.sessions && hub.sessions->is_online(link));

    const auto snapshot = tracker.snapshot();
    const Rules& rules = tracker.rules();
    velkaron_interface::table::Copies out{};
    const auto entry = [&](const Key32& key, bool is_this, bool is_online) {
        const auto it = snapshot.records.find(key);
        // A device not checked yet has no record; an empty one stands in, so it is still listed.
        const copies::Holder record = it == snapshot.records.end() ? copies::Holder{} : it->second;
        const Verdict verdict = is_this ? record.own_verdict() : record.verdict(rules, now);
        velkaron_interface::table::Holder h{};
        h.checking = snapshot.running.contains(key);
        h.counted = verdict.counts();
        h.key = velkaron_interface::short_id(key);
        h.last_check = record.last_check;
        h.last_fail = record.last_fail;
        h.last_pass = record.last_pass;
        h.missed = record.missed;
        const auto named = names.find(key);
        h.name = named != names.end() && !named->second.empty() ? named->second
                                                                : velkaron_space::account::short_key(key);
        h.online = is_online;
        h.reason = verdict.reason();
        h.state = verdict.state();
        h.this_ = is_this;
        // This device is counted as well when it keeps all files.
        if (h.counted) ++out.count;
        out.holders.push_back(std::move(h));
    };
    // It goes first and is shown as online without asking the sessions.
    if (view->keeps_all) entry(view->own, true, true);
    for (std::size_t i = 0; i < view->holders.size(); ++i) entry(view->holders[i].first, false, online[i]);
    out.blobs = view->blobs;
    out.eligible = view->eligible;
    out.interval_ms = rules.interval_ms;
    out.now = now;
    out.older_than_ms = rules.min_age_ms;
    return out;
}

}  // namespace velkarond::copies
