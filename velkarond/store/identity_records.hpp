#pragma once
// Identity logs built again from their entries: the records of an append
// log decoded with their places, and a log started from its genesis.

#include <cstddef>
#include <span>
#include <vector>

#include "identity/log.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/ids.hpp"

namespace velkarond::core {

struct LogRecords {
    std::vector<velkaron_identity::log::IdentityEntry> entries;
    LocIndex locs;
    IdSet ids;
};

// Every record as an entry, with its place; the first record that does not
// decode is the error.
Result<LogRecords> decode_records(std::span<const applog::Record> records);

// The log started from entries[genesis], with every other entry offered to
// it in order; entries it refuses are left out.
Result<velkaron_identity::log::IdentityLog> start_log(std::vector<velkaron_identity::log::IdentityEntry> entries,
                                                      std::size_t genesis);

}  // namespace velkarond::core
