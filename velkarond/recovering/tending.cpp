/*
 * Keeps a recovered identity in order after the recovery. The saved recovery record names the lost
 * devices, and from their keys the core writes keeps for what the person left, what was kept
 * before and, within a time window, what those devices wrote; what is written is pushed to peers.
 * Other functions answer the person's questions about lost devices and kept changes, and store the
 * answers. Whoever changes the record takes the RECOVERED lock, loads it again, alters that copy
 * and writes it, so the core and the record are worked on in separate short steps.
 */
#include "velkarond/recovering/tending.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "encoding/text.hpp"
#include "encoding/unhex.hpp"
#include "identity/guardians.hpp"
#include "velkarond/following/following.hpp"
#include "velkarond/groups/moves.hpp"
#include "velkarond/guardians/records.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/recovering/finishing.hpp"
#include "velkarond/recovering/recovering_log.hpp"
#include "velkarond/recovering/status.hpp"
#include "velkarond/store/clock.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::recovering {

namespace tending {

namespace table = velkaron_interface::table;
using velkaron_encoding::text::hex;

// The end of the time in which lost devices' work is still kept unasked. The sum stops at the
// largest value: with `finished` 5 below the top, plain addition would wrap round to a small
// number and the window would seem long past.
std::uint64_t window_end(std::uint64_t finished) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    return finished > top - KEEP_WORK_WINDOW_MS ? top : finished + KEEP_WORK_WINDOW_MS;
}

// Each entry told to peers on its own, in order; whether there was one.
bool push_each(daemon::Daemon& hub, std::vector<core::KeepWritten> written) {
    // Only the bytes are moved out of each element, so the vector keeps its size and `empty()`
    // below still tells whether there was an entry.
    for (auto& [space, bytes] : written) hub.push(space, {std::move(bytes)});
    return !written.empty();
}

bool push_each(daemon::Daemon& hub, std::vector<core::WrittenKeep> written) {
    for (auto& keep : written) hub.push(keep.space, {std::move(keep.bytes)});
    return !written.empty();
}

// N may be at most the 32 bytes of a key, as `copy_n` checks no bounds.
template <std::size_t N>
std::array<std::uint8_t, N> first_bytes(const Key32& id) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(id.begin(), N, out.begin());
    return out;
}

std::string in_quotes(std::string_view text) {
    std::string out;
    velkaron_encoding::text::write_quoted(out, text);
    return out;
}

bool listed(std::span<const std::string> texts, const std::string& text) {
    return std::ranges::find(texts, text) != texts.end();
}

// The point of keep-work: none for "all", else the time in milliseconds.
std::expected<std::optional<std::uint64_t>, Error> point_of(std::string_view given) {
    const Error refusal("give the point as \"all\" or as a time in milliseconds, as listed");
    const std::string_view point = trim(given);
    if (point == "all") return std::optional<std::uint64_t>{};
    std::string_view digits = point;
    // `from_chars` takes no leading plus, so one is removed here: "+1700" reads as 1700, while "+"
    // alone is left empty and "++5" keeps a sign, and both are refused.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(refusal);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits alone can still be too large: 18446744073709551616 is one more than 64 bits hold, and
    // `from_chars` reports it as an error.
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::unexpected(refusal);
    return std::optional<std::uint64_t>{value};
}

// Whom the hand-over names that the current guardians do not: empty when
// nobody is to be let go.
std::vector<std::string> no_longer_guardians(const core::Core& core, const Handing& handing) {
    namespace ig = velkaron_identity::guardians;
    // From here on, whatever can't be found out (no identity, no current policy, a root that
    // doesn't read) gives the empty list, so guardians go on being waited for in doubt.
    if (!core.identity) return {};
    const auto current = ig::current_policy(core.identity->log);
    if (!current) return {};
    const auto root = velkaron_encoding::text::unhex<32>(handing.root);
    if (!root) return {};
    const auto recoveries = ig::recoveries(core.identity->log);
    const auto made = std::ranges::find_if(recoveries, [&](const ig::Recovery& r) { return r.new_root == *root; });
    // The recovery is found by the root it made. If the policy it ran under is still the current
    // one, the guardians were not changed since and nobody is to go.
    if (made == recoveries.end() || made->policy == current->entry) return {};
    const auto policies = guardians::named_policies(core);
    const auto named = std::ranges::find_if(policies, [&](const guardians::NamedPolicy& p) {
        return p.decision == current->entry;
    });
    if (named == policies.end()) return {};
    std::vector<std::string> out;
    for (const NotHeard& g : handing.guardians) {
        const auto person = guardian_person(core, g);
        const auto persona = g.persona_id();
        // Either id is enough to stay: a guardian whose person can't be told from the contact is
        // still matched by persona, and the other way round.
        const bool stays = std::ranges::any_of(named->pairs, [&](const std::pair<Key32, Key32>& pair) {
            return (person && *person == pair.first) || (persona && *persona == pair.second);
        });
        if (!stays) out.push_back(g.persona);
    }
    return out;
}

}  // namespace tending

// A text that isn't 32 bytes of hex is skipped, so the result can be shorter than `forgotten` and
// positions in the two don't correspond.
std::vector<Key32> lost_keys(const Recovered& record) {
    std::vector<Key32> out;
    for (const auto& text : record.forgotten) {
        if (auto key = velkaron_encoding::text::unhex<32>(text)) out.push_back(*key);
    }
    return out;
}

// Runs three steps that don't depend on each other's success: a failure is logged at debug level
// and the next step still runs. Each call takes the core anew, so nothing is pushed with it held
// from the step before.
void keep_recovered(const std::shared_ptr<daemon::Daemon>& hub, const Recovered& record,
                    std::span<const Key32> lost) {
    using namespace tending;
    bool pushed = false;
    auto leaves = hub->core()->keep_leaves(lost);
    if (leaves) {
        // `push_each` has to stand left of `||`. With `pushed` first, an earlier success would cut
        // the expression short and these entries would be written but not told to peers.
        pushed = push_each(*hub, std::move(*leaves)) || pushed;
    } else {
        log().debug("keeping what the person left: {}", leaves.error().message());
    }
    auto earlier = hub->core()->keep_earlier_keeps(lost);
    if (earlier) {
        pushed = push_each(*hub, std::move(*earlier)) || pushed;
    } else {
        log().debug("keeping what the person kept before: {}", earlier.error().message());
    }
    // A clock before the epoch reads 0, which is inside every window.
    if (record.lost_at && record.finished_ms && core::now_ms() < window_end(*record.finished_ms)) {
        // Without a given time of loss this step is not run at all, so clearing that time stops
        // the unasked keeping. One device's failure doesn't end the loop.
        for (const Key32& device : lost) {
            core::KeptWork kept = hub->core()->keep_work(device, record.lost_at);
            // Pushed before the error is looked at, since a failed call may already have written
            // some entries.
            pushed = push_each(*hub, std::move(kept.written)) || pushed;
            if (kept.error) log().debug("keeping what a lost device wrote: {}", kept.error->message());
        }
    }
    if (pushed) following::follow(hub);
}

void tend_recovered(const std::shared_ptr<daemon::Daemon>& hub) {
    const auto record = load_recovered(hub->paths);
    if (!record || record->forgotten.empty()) return;
    // The core is let go at the end of this condition, which matters because `keep_recovered`
    // takes it again.
    if (!hub->core()->identity) return;
    keep_recovered(hub, *record, lost_keys(*record));
}

// Works out who is gone without the RECOVERED lock, as that needs the core and the identity's log,
// and takes the lock only to change the record.
bool let_go_removed(daemon::Daemon& hub) {
    const auto record = load_recovered(hub.paths);
    if (!record || !record->handing) return false;
    const auto gone = tending::no_longer_guardians(*hub.core(), *record->handing);
    if (gone.empty()) return false;
    log().info("{} guardian(s) not heard from are no longer guardians: not waited for", gone.size());
    auto held = daemon::lock(RECOVERED);
    // Loaded again under the lock: saving the copy read above would undo a change made to the
    // record in between.
    auto again = load_recovered(hub.paths);
    if (again && again->handing) {
        std::erase_if(again->handing->guardians, [&](const NotHeard& g) { return tending::listed(gone, g.persona); });
        save_recovered(hub.paths, *again);
    }
    return true;
}

// Stores the time of loss, or clears it when `at` is none, then tends at once so that the list
// returned already counts what this time let in.
std::expected<std::vector<velkaron_interface::table::LostDevice>, Error> set_lost_at(
    const std::shared_ptr<daemon::Daemon>& hub, std::optional<std::uint64_t> at) {
    {
        // This scope ends the lock before `tend_recovered`, which must be called with no lock
        // held.
        auto held = daemon::lock(RECOVERED);
        auto record = load_recovered(hub->paths);
        if (!record) return std::unexpected(Error("no recovery took place here"));
        record->lost_at = at;
        if (auto written = write_recovered(hub->paths, *record); !written) return std::unexpected(written.error());
    }
    tend_recovered(hub);
    const auto record = load_recovered(hub->paths);
    if (!record) return std::vector<velkaron_interface::table::LostDevice>{};
    return lost_of(*hub, *record);
}

std::vector<velkaron_interface::table::LostDevice> lost_of(daemon::Daemon& hub, const Recovered& record) {
    std::vector<velkaron_interface::table::LostDevice> out;
    for (const Key32& device : lost_keys(record)) {
        auto core = hub.core();
        // The core is held for one device at a time, so both answers about a device come from the
        // same state. Work that can't be read is counted as 0 below, and a device without a known
        // name keeps the default one.
        const auto work = core->unwitnessed_work(device);
        const auto names = core->device_names();
        velkaron_interface::table::LostDevice lost;
        lost.key = tending::first_bytes<8>(device);
        if (const auto it = names.find(device); it != names.end()) lost.name = it->second;
        lost.set_aside = work ? work->size() : 0;
        out.push_back(std::move(lost));
    }
    return out;
}

std::vector<Key32> forgotten_links(std::span<const std::pair<Key32, Key32>> pairs,
                                   std::span<const std::string> forgotten) {
    std::vector<Key32> out;
    for (const auto& [device, link] : pairs) {
        if (tending::listed(forgotten, tending::hex(device))) out.push_back(link);
    }
    return out;
}

std::expected<Key32, Error> kept_change(daemon::Daemon& hub, const Recovered& record,
                                        std::span<const std::uint8_t> group) {
    // Checked before the copy, because `to` has room for exactly 32 bytes.
    if (group.size() != 32) return std::unexpected(Error("a kept change is named by the group it moved to, in hex"));
    Key32 to{};
    std::ranges::copy(group, to.begin());
    const auto lost = lost_keys(record);
    const auto kept = hub.core()->kept_after_recovery(lost);
    // Only the group a change moved to counts. For a change from A to B, naming B is accepted and
    // naming A is refused.
    if (std::ranges::none_of(kept, [&](const std::pair<Key32, Key32>& c) { return c.second == to; })) {
        return std::unexpected(Error("that is not a change your old devices confirmed before the recovery"));
    }
    return to;
}

std::vector<velkaron_interface::table::KeptChange> kept_of(daemon::Daemon& hub, const Recovered& record) {
    if (record.forgotten.empty()) return {};
    const auto lost = lost_keys(record);
    std::vector<velkaron_interface::table::KeptChange> out;
    // Held through the whole loop, as `kept_change_of` reads the same core the list was made from.
    auto core = hub.core();
    for (const auto& [group, to] : core->kept_after_recovery(lost)) {
        const auto to_hex = tending::hex(to);
        if (tending::listed(record.kept_seen, to_hex)) continue;
        std::optional<std::string> undone;
        if (const auto it = record.undone.find(to_hex); it != record.undone.end()) undone = it->second;
        // A change that can't be described is left out of the list without an error.
        if (auto made = groups::kept_change_of(*core, group, to, undone)) out.push_back(std::move(*made));
    }
    return out;
}

// Marks changes as seen, all or none: each group is checked first, and a single wrong one returns
// its error before anything is stored.
std::expected<std::vector<velkaron_interface::table::KeptChange>, Error> kept_seen(
    daemon::Daemon& hub, std::span<const std::vector<std::uint8_t>> groups) {
    const auto record = load_recovered(hub.paths);
    if (!record) return std::unexpected(Error("no recovery took place here"));
    std::vector<std::string> seen;
    for (const auto& group : groups) {
        auto to = kept_change(hub, *record, group);
        if (!to) return std::unexpected(to.error());
        seen.push_back(tending::hex(*to));
    }
    {
        auto held = daemon::lock(RECOVERED);
        if (auto again = load_recovered(hub.paths)) {
            for (auto& text : seen) {
                // Looks in the list as it grows, so a group given twice in one call, or already
                // marked earlier, is stored once.
                if (!tending::listed(again->kept_seen, text)) again->kept_seen.push_back(std::move(text));
            }
            if (auto written = write_recovered(hub.paths, *again); !written) return std::unexpected(written.error());
        }
    }
    hub.bump();
    // If the record is gone by now, the empty one stands in; it has no forgotten devices, so the
    // list comes back empty.
    return kept_of(hub, load_recovered(hub.paths).value_or(Recovered{}));
}

// Without `up_to` this only lists what the device has set aside and writes nothing; with it, the
// work up to that point is kept as well.
std::expected<WorkKept, Error> keep_work(daemon::Daemon& hub, std::string_view name,
                                         const std::optional<std::string>& up_to) {
    using namespace tending;
    const std::string wanted = lower(trim(name));
    std::vector<Key32> chosen;
    for (const auto& [key, called] : hub.core()->device_names()) {
        // Matches the whole name in any case, or the start of the key: "9F3A" finds a key whose
        // hex begins 9f3a. Empty text is barred from the key test, since every key starts with it.
        if (lower(called) == wanted || (!wanted.empty() && hex(key).starts_with(wanted))) chosen.push_back(key);
    }
    if (chosen.empty()) return std::unexpected(Error("no device was called " + in_quotes(name)));
    if (chosen.size() > 1) {
        return std::unexpected(Error("more than one device was called " + in_quotes(name) + "; give the start of its key"));
    }
    const Key32& device = chosen.front();
    // Read before anything is kept, so the reply lists the work as it stood when the person asked.
    auto items = hub.core()->unwitnessed_work(device);
    if (!items) return std::unexpected(items.error());
    WorkKept out;
    for (const auto& item : *items) {
        table::SetAside listed;
        listed.entry = first_bytes<8>(item.entry);
        listed.space = first_bytes<8>(item.space);
        listed.time_ms = item.time;
        out.set_aside.push_back(std::move(listed));
    }
    if (!up_to) return out;
    const auto limit = point_of(*up_to);
    // Tests whether the point could be read, not whether there is a time: "all" succeeds with an
    // empty optional inside, which is handed on to the core as no limit.
    if (!limit) return std::unexpected(limit.error());
    core::KeptWork kept = hub.core()->keep_work(device, *limit);
    // What was written before a failure stands: peers hear of it either way.
    const bool wrote = push_each(hub, std::move(kept.written));
    if (kept.error) {
        if (wrote) hub.bump();
        return std::unexpected(std::move(*kept.error));
    }
    hub.bump();
    out.kept = kept.kept;
    return out;
}

}  // namespace velkarond::recovering
