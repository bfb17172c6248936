/*
 * Takes encoded identity entries into a person's log in memory and appends what the log accepted
 * to the file. `ingest` skips ids already in `ids`, and `keep` adds an id there only after its
 * append succeeded, so that set tells what is on disk rather than what the log holds.
 */
#include "velkarond/store/other_log.hpp"

namespace velkarond::core {

using velkaron_identity::log::IdentityEntry;
using velkaron_identity::log::Inserted;

Result<void> OtherLog::keep(const Id& id, std::span<const std::uint8_t> encoded) {
    auto loc = file.append(encoded);
    // Returning before `locs` and `ids` change lets a later ingest of the same entry try the
    // append again.
    if (!loc) return std::unexpected(loc.error());
    locs[id] = *loc;
    ids.insert(id);
    return {};
}

Result<bool> OtherLog::ingest(std::span<const Bytes> encoded) {
    bool changed = false;
    for (const Bytes& raw : encoded) {
        auto entry = IdentityEntry::decode(raw);
        if (!entry) continue;
        const Id id = entry->id();
        if (ids.contains(id)) continue;
        // Must be worked out before the entry is moved into the log below.
        const bool own = entry->identity() == log.id();
        auto inserted = log.insert_any(std::move(*entry));
        if (!inserted) continue;
        // A known entry of this person whose id is missing was taken in
        // before while its keep failed: keep it now.
        if (inserted->kind == Inserted::Kind::Known && !own) continue;
        // An own entry that was already known is still kept below, but does not count as a change.
        if (inserted->kind == Inserted::Kind::Placed) changed = true;
        if (own) {
            if (auto kept = keep(id, raw); !kept) return std::unexpected(kept.error());
        }
        // Entries of other identities reach the file only through here, once the log hands them
        // out as attached.
        for (const IdentityEntry& attached : log.take_attached()) {
            if (auto kept = keep(attached.id(), attached.encode()); !kept) {
                return std::unexpected(kept.error());
            }
            changed = true;
        }
    }
    return changed;
}

std::vector<Bytes> log_bytes(const velkaron_identity::log::IdentityLog& log) {
    std::vector<Bytes> out;
    for (const IdentityEntry& e : log.entries()) out.push_back(e.encode());
    for (const auto& [id, attached] : log.attached()) {
        for (const IdentityEntry& e : attached.entries()) out.push_back(e.encode());
    }
    return out;
}

}  // namespace velkarond::core
