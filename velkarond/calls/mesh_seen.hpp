#pragma once
// The replay window of one sender: the highest counter taken and a mark for
// each of the 512 counters up to it.

#include <array>
#include <cstdint>

#include "velkarond/calls/mesh_types.hpp"

namespace velkarond::mesh {

struct Seen {
    static constexpr std::int32_t span = 512;

    std::uint32_t latest = 0;
    Instant at{};
    // Bit i (word i / 64, bit i % 64) marks counter latest - i.
    std::array<std::uint64_t, 8> bits{};

    // A window holding only its first counter.
    static Seen first(std::uint32_t counter, Instant now) noexcept;

    void mark(std::uint32_t counter, Instant now) noexcept;
    // Whether the counter was neither marked nor left behind the window.
    bool is_new(std::uint32_t counter) const noexcept;
};

}  // namespace velkarond::mesh
