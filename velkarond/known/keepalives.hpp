#pragma once
// Which contact sessions this device keeps alive by pinging, and how often;
// and the contacts' devices that keep a session with this one alive
// (anchors), whose sessions are let go when they fall silent.

#include <optional>
#include <set>
#include <vector>

#include "velkarond/known/known.hpp"
#include "velkarond/known/surroundings.hpp"
#include "velkarond/neighbours/neighbours.hpp"

namespace velkarond::known {

inline constexpr Duration keep_often = std::chrono::seconds(20);
inline constexpr Duration keep_loosely = std::chrono::seconds(120);
inline constexpr std::size_t kept_when_helping = 64;
inline constexpr Duration anchor_window = std::chrono::seconds(60);

struct KeepEntry {
    Duration age{};
    std::optional<Mono> used_at;
    Key32 key{};
    bool preferred = false;
};

// The link keys of the first 64 by: preferred, in use (later first), open
// longest, link key ascending.
std::set<Key32> anchor_keeps(std::vector<KeepEntry> entries);

// One pass, at the end of each pass of the paths task.
void keepalives(Known& known, neighbours::Neighbours& neighbours, Surroundings& hub);

}  // namespace velkarond::known
