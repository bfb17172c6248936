#pragma once
// Helpers shared by the sync tests: ids from seeds, random id sets.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "sync/set.hpp"

namespace velkaron_sync::testing {
namespace {

inline Id id_of(std::uint64_t n, std::uint8_t salt = 0) {
    Id id{};
    std::mt19937_64 rng(n * 1000003u + salt);
    for (std::size_t i = 0; i < id.size(); i += 8) {
        const std::uint64_t v = rng();
        for (std::size_t b = 0; b < 8; ++b) id[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    return id;
}

// An id whose bytes are all the given byte.
inline Id filled(std::uint8_t b) {
    Id id;
    id.fill(b);
    return id;
}

inline std::vector<Id> ids_from(std::uint64_t first, std::uint64_t n, std::uint8_t salt = 0) {
    std::vector<Id> out;
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(id_of(first + i, salt));
    return out;
}

inline std::vector<Id> sorted(std::vector<Id> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace
}  // namespace velkaron_sync::testing
