#pragma once
// The small JSON files beside a held space's entries.log, read leniently:
// a file that is missing, damaged or of another shape reads as its default.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace velkarond::core {

// One value of epochs.json.
struct Reached {
    std::map<std::string, std::string> keys;
    std::set<std::string> frozen;
    bool operator==(const Reached&) const = default;
};
using Epochs = std::map<std::string, Reached>;

struct Arrivals {
    std::set<std::string> told;
    std::map<std::string, std::string> due;
    bool operator==(const Arrivals&) const = default;
};

struct KeptYes {
    std::vector<std::string> list_set_by;
    std::optional<std::set<std::string>> present;
    bool operator==(const KeptYes&) const = default;
};

Epochs read_epochs(std::span<const std::uint8_t> file);
Arrivals read_arrivals(std::span<const std::uint8_t> file);
std::optional<KeptYes> read_kept_yes(std::span<const std::uint8_t> file);

}  // namespace velkarond::core
