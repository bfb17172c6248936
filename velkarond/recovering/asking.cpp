/*
 * Asks a peer for the person's own spaces after a recovery and makes owed group offers again, with
 * the recovered record on disk as the shared state. asks_of reads that record and gets the ids to
 * ask for from unheld; asked then writes the outcome back, so that the next asks_of leaves out
 * what came. offer_owed works from a copy of the record, makes its offers without the RECOVERED
 * lock, and loads the record again under the lock before changing it. Where both locks are needed,
 * RECOVERED is taken before the core lock.
 */
#include "velkarond/recovering/asking.hpp"

#include <algorithm>
#include <limits>

#include "encoding/text.hpp"
#include "encoding/unhex.hpp"
#include "velkarond/groups/making.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/recovering/recovering_log.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/queries.hpp"

namespace velkarond::recovering {

namespace asking {

using velkaron_encoding::text::hex;

bool listed(std::span<const std::string> list, const std::string& text) {
    return std::ranges::find(list, text) != list.end();
}

// Held here in readable form: open, and not only held light.
bool readable(const core::Core& core, const Key32& id) {
    const auto* space = core::open_in(core.holders, id);
    return space && !space->light();
}

bool within_week(std::uint64_t finished, std::uint64_t now) {
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // Stops at the largest value instead of wrapping round. A finish at 1,000 gives an end of
    // 604,801,000: asking still goes on at 604,800,999 and is over at 604,801,000.
    const std::uint64_t end = finished > most - ASKING_MS ? most : finished + ASKING_MS;
    return now < end;
}

// Whether the owed group, at the end of its chain, still has to be offered.
struct Owed {
    Key32 current{};
    bool served = false;
};

Owed owed_of(daemon::Daemon& hub, const Key32& group, const Key32& peer) {
    // The core guard taken here ends with the statement, so the next line can take the core lock
    // again.
    Owed out{.current = hub.core()->current(group), .served = false};
    auto core = hub.core();
    // A group that cannot be read here stays unserved, so offer_owed still tries the offer.
    if (!readable(*core, out.current)) return out;
    out.served = !core::open_in(core->holders, out.current)->role_of(peer);
    return out;
}

}  // namespace asking

std::optional<std::vector<Key32>> asks_of(daemon::Daemon& hub, const Key32& peer) {
    const auto record = load_recovered(hub.paths);
    if (!record || record->forgotten.empty() || !record->finished_ms) return std::nullopt;
    if (!asking::within_week(*record->finished_ms, core::now_ms())) return std::nullopt;
    if (asking::listed(record->answered, asking::hex(peer))) return std::nullopt;
    return unheld(hub, *record, peer);
}

std::vector<Key32> unheld(daemon::Daemon& hub, const Recovered& record, const Key32& peer) {
    std::vector<Key32> declined;
    std::vector<Key32> offered;
    {
        // Both lists are read under one hold of the core lock, so they describe the same moment;
        // the filtering needs no lock.
        auto core = hub.core();
        declined = core->declined();
        offered = core->own_unheld_with(peer);
    }
    std::erase_if(offered, [&](const Key32& id) {
        return std::ranges::find(declined, id) != declined.end() ||
               asking::listed(record.got, asking::hex(id));
    });
    return offered;
}

void asked(daemon::Daemon& hub, const Key32& peer, std::span<const Key32> ids, bool all_agreed) {
    std::vector<std::string> came;
    {
        auto core = hub.core();
        for (const auto& id : ids) {
            // An id counts as got when its space is readable here now, whatever the peer agreed
            // to.
            if (asking::readable(*core, id)) came.push_back(asking::hex(id));
        }
    }
    // The core lock was let go above because unheld takes it again below, while RECOVERED is held.
    auto held = daemon::lock(RECOVERED);
    auto record = load_recovered(hub.paths);
    if (!record) return;
    for (auto& id : came) {
        if (!asking::listed(record->got, id)) record->got.push_back(std::move(id));
    }
    if (all_agreed) {
        const auto left = unheld(hub, *record, peer);
        // Whatever is still unheld must have been among the ids asked for. If A and B were asked
        // and A came, B alone is left and the peer has answered; if the peer now offers C too, it
        // has not. Nothing left counts as answered.
        const bool answered = std::ranges::all_of(
            left, [&](const Key32& id) { return std::ranges::find(ids, id) != ids.end(); });
        const auto text = asking::hex(peer);
        if (answered && !asking::listed(record->answered, text)) record->answered.push_back(text);
    }
    save_recovered(hub.paths, *record);
}

void offer_owed(daemon::Daemon& hub, const Key32& peer) {
    const auto record = load_recovered(hub.paths);
    if (!record) return;
    const auto text = asking::hex(peer);
    std::vector<std::string> done;
    for (const auto& [key, people] : record->owed) {
        if (!asking::listed(people, text)) continue;
        const auto group = velkaron_encoding::text::unhex<32>(key);
        if (!group) continue;
        const auto owed = asking::owed_of(hub, *group, peer);
        // A served offer is not made again, and a failed one stays out of done and so stays owed.
        if (owed.served || offer_where_held(hub, owed.current, std::span(&peer, 1)).empty())
            done.push_back(key);
    }
    if (done.empty()) return;
    auto held = daemon::lock(RECOVERED);
    // The record may have changed while the offers were made, so just this peer's finished entries
    // are taken out of the current one. A group owed to P and Q keeps Q when P is done, and goes
    // with its last person.
    auto now = load_recovered(hub.paths);
    if (!now) return;
    for (const auto& key : done) {
        auto it = now->owed.find(key);
        if (it == now->owed.end()) continue;
        std::erase(it->second, text);
        if (it->second.empty()) now->owed.erase(it);
    }
    save_recovered(hub.paths, *now);
}

std::vector<Key32> offer_where_held(daemon::Daemon& hub, const Key32& group,
                                    std::span<const Key32> people) {
    std::vector<Key32> failed;
    for (const auto& person : people) {
        // One person per call, so a failed offer to one does not hold back the others.
        auto offered = groups::offer_to(hub, group, std::span(&person, 1));
        if (offered) continue;
        log().debug("the offer of {} to {} waits: {}", asking::hex(group), asking::hex(person),
                    offered.error().message());
        failed.push_back(person);
    }
    return failed;
}

}  // namespace velkarond::recovering
