/*
 * Turns stored records into entries with their indexes, and entries into a log. One bad record
 * fails decode_records as a whole, while start_log returns an error only when the genesis is
 * refused.
 */
#include "velkarond/store/identity_records.hpp"

namespace velkarond::core {

using velkaron_identity::log::IdentityEntry;
using velkaron_identity::log::IdentityLog;

Result<LogRecords> decode_records(std::span<const applog::Record> records) {
    LogRecords out;
    out.entries.reserve(records.size());
    for (const applog::Record& r : records) {
        auto entry = IdentityEntry::decode(r.bytes);
        if (!entry) return std::unexpected(Error(entry.error().message()));
        out.locs[entry->id()] = r.loc;
        out.ids.insert(entry->id());
        // Moved last, because the two lines above still need the entry's id.
        out.entries.push_back(std::move(*entry));
    }
    return out;
}

Result<IdentityLog> start_log(std::vector<IdentityEntry> entries, std::size_t genesis) {
    // An index past the end throws from at(), so callers pass the position of an entry they have
    // found.
    auto log = IdentityLog::from_genesis(entries.at(genesis));
    if (!log) return std::unexpected(Error(log.error().message()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != genesis) (void)log->insert_any(std::move(entries[i]));
    }
    // What attached meanwhile is in the log already; nothing is to be stored.
    (void)log->take_attached();
    return std::move(*log);
}

}  // namespace velkarond::core
