#pragma once
// The order in which a set is fetched: its files, or a large file's chunks,
// cut into runs of about 4 MiB, each ranked by a keyed hash of its first
// id. Every device fetches the same set in an order of its own that stays
// the same from pass to pass.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "blob/reference.hpp"
#include "velkarond/sched/saved_stats.hpp"

namespace velkarond::fetch {

using velkaron_blob::reference::BlobRef;
using Rank = sched::Key32;

inline constexpr std::uint64_t RUN_BYTES = 4'194'304;

using File = std::pair<std::string, BlobRef>;
struct Chunk {
    sched::Key32 id{};
    std::uint64_t size = 0;
    bool operator==(const Chunk&) const = default;
};

template <class Item>
struct Run {
    Rank rank{};
    std::vector<Item> items;
};

// Items of 4 MiB or more stand alone; smaller ones join until a run holds
// 4 MiB. The runs in the order they were cut, each with its rank.
std::vector<Run<File>> ranked_runs(std::span<const File> files, const sched::Key32& key);
std::vector<Run<Chunk>> ranked_runs(std::span<const Chunk> chunks, const sched::Key32& key);

}  // namespace velkarond::fetch
