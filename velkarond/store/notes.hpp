#pragma once
// What this device has learned about handing a space on to a successor,
// kept as succession.json in the space's folder.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace velkarond::core::succession {

struct LastCall {
    std::string id;
    std::string who;
    std::string name;
    std::string how;
    std::uint64_t at = 0;
    bool operator==(const LastCall&) const = default;
};

struct Notes {
    std::map<std::string, std::string> posted;
    std::optional<std::string> verdict;
    std::set<std::string> did_not_stand;
    std::map<std::string, std::string> pending;
    bool unchecked = false;
    std::set<std::string> not_work;
    bool moved_seen = false;
    std::optional<std::uint64_t> first_seen_ms;
    std::map<std::string, std::uint64_t> relayed;
    std::optional<LastCall> last_call;
    bool operator==(const Notes&) const = default;
};

// Missing members take their defaults and unknown ones are ignored; a file
// that does not parse, repeats a member or holds a value of another type
// reads as the default notes.
Notes read_notes(std::span<const std::uint8_t> file);
// Compact JSON, members in their fixed order and map keys ascending.
std::string write_notes(const Notes& notes);

}  // namespace velkarond::core::succession
