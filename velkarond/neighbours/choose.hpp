#pragma once
// Which trusted devices to keep sessions with: the current neighbours stay,
// then devices of people in shared groups, then alternately the people
// used most recently and some at random, all ordered by a keyed hash under
// a fresh seed so that every pass shuffles the ties differently.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "velkarond/known/path.hpp"

namespace velkarond::neighbours {

using known::Duration;
using known::Key32;
using known::Mono;

struct Candidate {
    std::optional<Mono> used_at;
    Key32 device{};
    bool connected = false;
    bool endpoint = false;
    bool failed = false;
};

struct Limits {
    std::size_t per_group = 3;
    std::size_t general = 3;
    std::size_t total = 8;
};
inline constexpr Limits helping{6, 8, 32};
inline constexpr Limits sparing{3, 3, 8};

std::vector<Key32> choose(const std::vector<Candidate>& candidates,
                          const std::vector<std::vector<Key32>>& groups,
                          const std::vector<Key32>& current, const Limits& limits,
                          const Key32& seed);

// 600 s doubled for each failure after the first, 14,400 s from six on;
// no failures counts as one.
Duration rest_for(std::uint32_t failures);

}  // namespace velkarond::neighbours
