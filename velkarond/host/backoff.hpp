#pragma once
// The hosted side's retry back-off toward its hosts: 30 s, doubling within
// one network generation up to 1800 s, started again by a network change.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace velkarond::hosting {

using Mono = std::chrono::steady_clock::time_point;

struct Again {
    std::uint64_t generation = 0;
    Mono at{};
    std::chrono::seconds wait{30};

    static Again after(const std::optional<Again>& previous, std::uint64_t generation, Mono now);
    bool operator==(const Again&) const = default;
};

// The last attempt of one kind toward one host device; `who` is what it
// went through (a session's handshake hash).
struct Attempt {
    std::array<std::uint8_t, 32> who{};
    std::uint64_t generation = 0;
    std::optional<Again> again;
    bool operator==(const Attempt&) const = default;
};

Attempt done(const std::optional<Attempt>& previous, const std::array<std::uint8_t, 32>& who,
             std::uint64_t generation, bool ok, Mono now);
bool due(const std::optional<Attempt>& last, const std::array<std::uint8_t, 32>& who, std::uint64_t generation,
         Mono now);
// A back-off entry that holds an attempt off: same generation, not yet due.
bool holds_off(const std::optional<Again>& again, std::uint64_t generation, Mono now);

}  // namespace velkarond::hosting
