#pragma once
// Names shared by the core store's modules.

#include <array>
#include <cstdint>
#include <expected>
#include <unordered_map>
#include <vector>

#include "identity/dag.hpp"
#include "identity/id_set.hpp"
#include "sync/set.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/store/applog.hpp"

namespace velkarond::core {

using Id = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
template <class T>
using Result = std::expected<T, Error>;

// Where each stored entry lies in its log.
using LocIndex = std::unordered_map<Id, applog::Loc, velkaron_identity::dag::IdHash>;

// The ids of a log's stored entries, which reconciliation offers to peers.
using IdSet = velkaron_sync::set::MemSet;
// A plain set of ids, for lookups only.
using HashIds = velkaron_identity::dag::IdSet;

}  // namespace velkarond::core
