// seen-policies.json, the recovery note and the log check of a peer.

#include "velkarond/contacts/policies.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "encoding/text.hpp"
#include "identity/guardians.hpp"
#include "platform/file_ops.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/clock.hpp"

namespace velkarond::contacts {

namespace seen_file {

// Takes exactly the form an id is written in. An upper-case digit or a 63-character key fails, and
// read_seen then drops the whole file.
bool policy_key(const std::string& key) {
    return key.size() == 64 &&
           std::ranges::all_of(key, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One lock per file: recordings of one data directory take turns from the
// read to the write.
std::mutex& file_lock(const std::filesystem::path& file) {
    // This mutex covers the table alone and is released on return. Entries are never erased, so
    // the reference handed out stays valid for the life of the process.
    static std::mutex table_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> table;
    std::lock_guard g(table_mutex);
    // The path's text is the key, so takers of one lock must spell the file alike. Both callers
    // build it with seen_policies_file.
    auto& slot = table[file.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// A file that cannot be read counts as nothing seen, just like one that does not parse.
SeenPolicies read(const std::filesystem::path& file) {
    auto bytes = velkaron_platform::file_ops::read_file(velkaron_platform::file_ops::system_ops(), file);
    if (!bytes) return {};
    return read_seen(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Rounds down to the start of the UTC day: 1'700'000'000'000 ms is 22:13:20 on 2023-11-14 and
// gives "2023-11-14".
std::string civil_date(std::uint64_t ms) {
    const std::chrono::sys_days day =
        std::chrono::floor<std::chrono::days>(std::chrono::sys_time<std::chrono::milliseconds>(
            std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 1ull << 62)))));
    const std::chrono::year_month_day ymd(day);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return text;
}

}  // namespace seen_file

SeenPolicies read_seen(std::string_view text) {
    // Exceptions are turned off here, so a syntax error comes back as a discarded value and is
    // tested for below.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return {};
    SeenPolicies out;
    for (const auto& [key, value] : json.items()) {
        // All or nothing: one bad key or entry empties the result, and entries already read are
        // not kept.
        if (!seen_file::policy_key(key) || !value.is_object()) return {};
        const auto at = value.find("at");
        const auto with = value.find("with_recovery");
        // The time must be written as a whole number from 0 up: 5 passes, -5 and 5.0 do not.
        // Further members of an entry are ignored.
        if (at == value.end() || !at->is_number_unsigned() || with == value.end() || !with->is_boolean()) return {};
        out[key] = Seen{at->get<std::uint64_t>(), with->get<bool>()};
    }
    return out;
}

std::string write_seen(const SeenPolicies& seen) {
    // Starting from an explicit object makes an empty map "{}". A default json value would be
    // written as "null", which read_seen does not take for an object.
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, s] : seen) json[key] = {{"at", s.at}, {"with_recovery", s.with_recovery}};
    return json.dump();
}

std::filesystem::path seen_policies_file(const std::filesystem::path& data_dir) {
    return data_dir / "seen-policies.json";
}

// Takes no file lock: the lock only orders recordings, each of which reads and then writes.
SeenPolicies seen_policies(const std::filesystem::path& data_dir) {
    return seen_file::read(seen_policies_file(data_dir));
}

namespace seen_file {

// The current policy's id first, then the recoveries' (with_recovery).
std::vector<std::pair<Key32, bool>> policies_of(const velkaron_identity::log::IdentityLog& log) {
    std::vector<Key32> recovered;
    for (const auto& r : velkaron_identity::guardians::recoveries(log)) recovered.push_back(r.policy);
    std::vector<std::pair<Key32, bool>> out;
    if (auto current = velkaron_identity::guardians::current_policy(log)) {
        // False here means the policy stands in the log without a recovery that used it. A current
        // policy that a recovery did use is listed twice, true both times, and the second is
        // ignored when entries are added.
        out.emplace_back(current->entry, std::ranges::find(recovered, current->entry) != recovered.end());
    }
    for (const auto& id : recovered) out.emplace_back(id, true);
    return out;
}

void add_and_write(const std::filesystem::path& file, SeenPolicies seen,
                   std::span<const std::pair<Key32, bool>> policies, std::uint64_t now_ms) {
    bool added = false;
    for (const auto& [id, with_recovery] : policies) {
        // An id already in the map keeps its first time and flag. A policy recorded at 1000 with
        // false stays that way when a recovery uses it later, and that is how recovered_note_of
        // can tell guardians seen beforehand from new ones.
        added |= seen.try_emplace(velkaron_encoding::text::hex(id), Seen{now_ms, with_recovery}).second;
    }
    // With nothing new the file is left untouched, so calling this for an unchanged log costs one
    // read and no write.
    if (!added) return;
    const std::string text = write_seen(seen);
    // A failed write is dropped: the next change of the log records them again.
    (void)paths::write_private(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                               0600);
}

}  // namespace seen_file

void note_policies_of(const std::filesystem::path& data_dir, const velkaron_identity::log::IdentityLog& log,
                      std::uint64_t now_ms) {
    const auto file = seen_policies_file(data_dir);
    // Held until the write is done. Two recordings that both read before either wrote would lose
    // the entries of the first.
    std::lock_guard turn(seen_file::file_lock(file));
    const auto policies = seen_file::policies_of(log);
    seen_file::add_and_write(file, seen_file::read(file), policies, now_ms);
}

void note_policies(daemon::Daemon& hub, const Key32& id) {
    const auto file = seen_policies_file(hub.paths.data_dir);
    std::lock_guard turn(seen_file::file_lock(file));
    auto seen = seen_file::read(file);
    std::vector<std::pair<Key32, bool>> policies;
    {
        // The core lock comes after the file lock and is held only while the policies are
        // gathered; the file is read before it and written after it. The pairs are copies, so
        // nothing points into the log once it is released.
        auto core = hub.core();
        const auto it = core->others.find(id);
        // Without a log for this person there is nothing to record, and the file stays as it is.
        if (it == core->others.end()) return;
        policies = seen_file::policies_of(it->second.log);
    }
    seen_file::add_and_write(file, std::move(seen), policies, core::now_ms());
}

// Picks the largest unit that divides the value exactly: 172'800 is "2 days", 5'400 is "90
// minutes" and 90 is "90 seconds". Zero divides by everything, so it is kept out of the larger
// units and reads "0 seconds".
std::string delay_text(std::uint64_t s) {
    const auto unit = [&]() -> std::pair<std::uint64_t, const char*> {
        if (s != 0 && s % 86'400 == 0) return {s / 86'400, "day"};
        if (s != 0 && s % 3'600 == 0) return {s / 3'600, "hour"};
        if (s != 0 && s % 60 == 0) return {s / 60, "minute"};
        return {s, "second"};
    }();
    return std::to_string(unit.first) + " " + unit.second + (unit.first == 1 ? "" : "s");
}

std::optional<RecoveredNote> recovered_note_of(const velkaron_identity::log::IdentityLog& log,
                                               const SeenPolicies& seen, std::string_view name) {
    const auto state = log.state();
    if (!state) return std::nullopt;
    std::optional<velkaron_identity::guardians::Recovery> first;
    for (auto& r : velkaron_identity::guardians::recoveries(log)) {
        // Takes the first listed recovery whose entry is in effect in the log's state and passes
        // over the others. If none is, there is no note.
        if (state->in_effect.contains(r.entry)) {
            first = std::move(r);
            break;
        }
    }
    if (!first) return std::nullopt;
    const auto policy = velkaron_identity::guardians::policy(log, first->policy);
    if (!policy) return std::nullopt;
    RecoveredNote note;
    note.delay = policy->delay;
    const std::string delay = delay_text(policy->delay);
    const auto it = seen.find(velkaron_encoding::text::hex(first->policy));
    // A policy missing from the map is treated like one first seen with its recovery: nothing here
    // shows that it was known earlier, so the note carries the warning and `seen` stays empty.
    if (it == seen.end() || it->second.with_recovery) {
        note.text = "was recovered by guardians, after " + delay +
                    ". These guardians were new to this device when the recovery came. Check with " +
                    std::string(name) + " another way.";
        note.new_guardians = true;
        return note;
    }
    // Reached only for a policy recorded before any recovery used it, so the date tells the reader
    // since when these guardians were known here.
    note.text = "was recovered by guardians they had chosen by " + seen_file::civil_date(it->second.at) +
                " (UTC), after " + delay + ". If in doubt, check with them in person.";
    note.new_guardians = false;
    note.seen = it->second.at;
    return note;
}

std::optional<RecoveredNote> recovered_note(daemon::Daemon& hub, const Key32& id, std::string_view name) {
    // Held to the end of the call, because the iterator and the log passed on belong to the core.
    auto core = hub.core();
    const auto it = core->others.find(id);
    if (it == core->others.end()) return std::nullopt;
    // Cheap before the file is read: most contacts were never recovered.
    if (velkaron_identity::guardians::recoveries(it->second.log).empty()) return std::nullopt;
    return recovered_note_of(it->second.log, seen_policies(hub.paths.data_dir), name);
}

bool proven_by_log(daemon::Daemon& hub, const daemon::PeerSession& session, const Key32& id) {
    const auto peer = session.peer_identity();
    const auto link = session.link_fingerprint();
    // Both values are needed, since the log is asked about the device key and the link fingerprint
    // together. A session that lacks either is not proven.
    if (!peer || !link) return false;
    return hub.core()->has_device(id, peer->device_key, *link);
}

}  // namespace velkarond::contacts
