/*
 * Remembers what this device has seen as a guardian: when a change or recovery first showed up,
 * when a recovery reached its threshold, and which policies and held spaces it knew. observe
 * drives it: it loads the record, adds what is new for each guarded person, and saves once at the
 * end if anything was added. The record lives as JSON in the data directory, with a copy in memory
 * that load_seen answers from after the first read. Times are milliseconds since the Unix epoch
 * unless set_clock put in another clock.
 */
#include "velkarond/guardians/seen.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_ops.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/guardians_log.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::guardians {

// Held by observe from load to save. KEPT_MUTEX covers only single lookups and stores, so without
// this lock two passes could start from the same record and the later save would drop the other's
// additions.
std::mutex SEEN;

namespace seen_json {

using Ordered = nlohmann::ordered_json;

// One value that is not an unsigned number, such as -5 or 1.5, refuses the whole object. Entries
// read before it stay in out, so the caller must discard out on false.
bool read_times(const nlohmann::json& value, std::map<std::string, std::uint64_t>& out) {
    if (!value.is_object()) return false;
    for (const auto& [key, time] : value.items()) {
        if (!time.is_number_unsigned()) return false;
        out[key] = time.get<std::uint64_t>();
    }
    return true;
}

bool read_texts(const nlohmann::json& value, std::set<std::string>& out) {
    if (!value.is_array()) return false;
    for (const auto& text : value) {
        if (!text.is_string()) return false;
        out.insert(text.get<std::string>());
    }
    return true;
}

// The map hands out its keys sorted and the ordered JSON keeps that order, so equal records give
// equal text.
Ordered times(const std::map<std::string, std::uint64_t>& in) {
    Ordered out = Ordered::object();
    for (const auto& [key, time] : in) out[key] = time;
    return out;
}

Ordered texts(const std::set<std::string>& in) {
    Ordered out = Ordered::array();
    for (const auto& text : in) out.push_back(text);
    return out;
}

std::mutex CLOCK_MUTEX;
// Empty means the system clock. Guarded by CLOCK_MUTEX.
std::function<std::optional<std::uint64_t>()> CLOCK;

std::optional<std::uint64_t> system_now() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives no time; cast to unsigned, -1 would become
    // 18446744073709551615.
    if (ms < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

}  // namespace seen_json

Seen read_seen(std::string_view text) {
    // The library keeps the last of repeated members; the file is read as
    // empty instead, so a member written twice never picks a time.
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    const nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event,
                                                        nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) open.emplace_back();
        if (event == E::object_end && !open.empty()) open.pop_back();
        // The stack has one key set per object now open, so only repeats within the same object
        // count. The key "a" under both "first" and "threshold" is fine, while "a" twice under
        // "first" sets repeated.
        if (event == E::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second) repeated = true;
        return true;
    };
    // The false turns exceptions off; malformed text comes back as a discarded value and is read
    // as an empty record.
    const auto json = nlohmann::json::parse(text, watch, false);
    if (repeated || json.is_discarded() || !json.is_object()) return {};
    Seen out;
    const auto threshold = json.find("threshold");
    // "threshold" must be there, the other four members may be missing. Any member of the wrong
    // shape gives an empty record, never a half-filled one.
    if (threshold == json.end() || !seen_json::read_times(*threshold, out.threshold)) return {};
    if (auto it = json.find("first"); it != json.end() && !seen_json::read_times(*it, out.first)) return {};
    if (auto it = json.find("named"); it != json.end() && !seen_json::read_texts(*it, out.named)) return {};
    if (auto it = json.find("no_longer"); it != json.end() && !seen_json::read_times(*it, out.no_longer)) return {};
    if (auto it = json.find("held"); it != json.end() && !seen_json::read_texts(*it, out.held)) return {};
    return out;
}

std::string write_seen(const Seen& seen) {
    seen_json::Ordered json = seen_json::Ordered::object();
    json["threshold"] = seen_json::times(seen.threshold);
    json["first"] = seen_json::times(seen.first);
    json["named"] = seen_json::texts(seen.named);
    json["no_longer"] = seen_json::times(seen.no_longer);
    json["held"] = seen_json::texts(seen.held);
    return json.dump(2);
}

namespace seen_json {

// What each guarding.json holds, by its path: only this process writes it,
// so a pass reads memory, not the file, and a save of the same record
// writes nothing.
std::mutex KEPT_MUTEX;
std::map<std::filesystem::path, Seen> KEPT;

}  // namespace seen_json

// The file is read without the lock, so two callers may both read it; the first to store wins and
// both return that record. A missing file is kept as an empty record too, so later calls do not
// look for it again.
Seen load_seen(daemon::Daemon& hub) {
    const auto file = hub.paths.data_dir / SEEN_FILE;
    {
        std::lock_guard held(seen_json::KEPT_MUTEX);
        if (auto it = seen_json::KEPT.find(file); it != seen_json::KEPT.end()) return it->second;
    }
    auto bytes = velkaron_platform::file_ops::read_file(velkaron_platform::file_ops::system_ops(), file);
    Seen seen;
    if (bytes) {
        seen = read_seen(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } else if (bytes.error() != std::errc::no_such_file_or_directory) {
        return seen;  // unreadable for now: read again next time
    }
    std::lock_guard held(seen_json::KEPT_MUTEX);
    // A save that came in meanwhile holds the newer record.
    return seen_json::KEPT.try_emplace(file, std::move(seen)).first->second;
}

// The file is written first and the memory copy replaced only when that worked, so memory never
// claims more than was stored. Mode 0600 leaves the file to its owner alone.
void save_seen(daemon::Daemon& hub, const Seen& seen) {
    const auto file = hub.paths.data_dir / SEEN_FILE;
    {
        std::lock_guard held(seen_json::KEPT_MUTEX);
        if (auto it = seen_json::KEPT.find(file); it != seen_json::KEPT.end() && it->second == seen) return;
    }
    const std::string text = write_seen(seen);
    auto written = paths::write_private(
        file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
    std::lock_guard held(seen_json::KEPT_MUTEX);
    if (!written) {
        // The file holds what it held: read it again next time.
        seen_json::KEPT.erase(file);
        log().warn("cannot keep what this device saw as a guardian: {}", written.error().message());
        return;
    }
    seen_json::KEPT.insert_or_assign(file, seen);
}

std::optional<std::uint64_t> now() {
    std::function<std::optional<std::uint64_t>()> clock;
    {
        std::lock_guard held(seen_json::CLOCK_MUTEX);
        // The clock is copied under the lock and called outside it, so a clock that itself calls
        // now or set_clock does not deadlock.
        clock = seen_json::CLOCK;
    }
    return clock ? clock() : seen_json::system_now();
}

void set_clock(std::function<std::optional<std::uint64_t>()> clock) {
    std::lock_guard held(seen_json::CLOCK_MUTEX);
    seen_json::CLOCK = std::move(clock);
}

std::uint64_t now_or_zero() { return now().value_or(0); }

// Every entry is added once and its time is not moved afterwards, so a repeated pass with nothing
// new neither writes nor logs.
void observe(daemon::Daemon& hub) {
    std::lock_guard turn(SEEN);
    Seen seen = load_seen(hub);
    const auto all = guarded(hub);
    bool changed = false;
    for (const Guarded& g : all) {
        std::vector<Key32> held;
        {
            auto core = hub.core();
            held = core->held_taken(g.person);
        }
        // insert reports true only for a new text, and |= keeps an earlier true.
        for (const auto& space : held) changed |= seen.held.insert(hex(g.person) + ":" + hex(space)).second;
        for (const Change& c : changes(hub, g)) {
            const auto key = hex(c.id);
            if (seen.first.contains(key)) continue;
            const auto at = now();
            // With no time to be had the change stays unrecorded and unlogged, and the next pass
            // tries it again.
            if (!at) continue;
            log().info("a change of {}'s guardians was asked for", g.name);
            seen.first[key] = *at;
            changed = true;
        }
        changed |= seen.named.insert(hex(g.persona.second) + ":" + hex(g.policy.entry)).second;
        const auto recoveries = wanted(hub, g);
        for (const Wanted& w : recoveries) {
            const auto key = hex(w.recovery.entry);
            if (!seen.first.contains(key)) {
                if (const auto at = now()) {
                    // This recovery is not in first yet, so it cannot count itself. If A and B
                    // both arrive in one pass, A finds none and is recorded, then B finds A and
                    // the warning is logged.
                    const auto under_way = std::ranges::count_if(recoveries, [&](const Wanted& other) {
                        return !other.in_effect && seen.first.contains(hex(other.recovery.entry));
                    });
                    if (under_way > 0 && !w.in_effect) {
                        log().warn("a second recovery of {} arrived (fingerprint {}) while one is under way", g.name,
                                   w.recovery.fingerprint());
                    }
                    seen.first[key] = *at;
                    changed = true;
                }
            }
            // With a threshold of 2 among 3 guardians, one endorsement does nothing and the second
            // sets the time. A third finds the key already there and leaves that time as it is.
            if (w.endorsed.size() >= g.policy.threshold && !seen.threshold.contains(key)) {
                if (const auto at = now()) {
                    log().info("a recovery of {} is pending: {} of {} guardians endorsed it", g.name, w.endorsed.size(),
                               g.policy.commitments.size());
                    seen.threshold[key] = *at;
                    changed = true;
                }
            }
        }
    }
    if (changed) {
        save_seen(hub, seen);
        hub.bump();
    }
}

}  // namespace velkarond::guardians
