#pragma once
// A stretch of the list of what this device wrote in a space (WrittenIndex).

#include <array>
#include <cstdint>
#include <vector>

namespace velkarond::core {

// The ids from place `from` to `end` of the list, and its generation (0: no
// list is kept for the space, and the ids are all of them).
struct WrittenFrom {
    std::vector<std::array<std::uint8_t, 32>> ids;
    std::uint64_t generation = 0;
    std::uint64_t from = 0;
    std::uint64_t end = 0;
};

}  // namespace velkarond::core
