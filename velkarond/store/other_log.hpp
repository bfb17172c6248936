#pragma once
// Another person's identity log as the core keeps it: the log in memory and
// its entries in a file under `others`.

#include "identity/log.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/ids.hpp"

namespace velkarond::core {

struct OtherLog {
    velkaron_identity::log::IdentityLog log;
    applog::AppendLog file;
    LocIndex locs;
    IdSet ids;

    // Appends one entry; its id is offered only once it is on disk.
    Result<void> keep(const Id& id, std::span<const std::uint8_t> encoded);
    // Offers each new entry to the log and keeps what it took, with the
    // entries attached meanwhile; entries that do not decode or that the log
    // refuses are skipped. Whether anything was placed or attached.
    Result<bool> ingest(std::span<const Bytes> encoded);
};

// The encodings of a log's entries in its order, then those of each
// attached log (in ascending id) in that log's order.
std::vector<Bytes> log_bytes(const velkaron_identity::log::IdentityLog& log);

}  // namespace velkarond::core
