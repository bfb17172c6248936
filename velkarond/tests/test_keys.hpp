#pragma once
// Keys for tests: 32 bytes all of one value.

#include <array>
#include <cstdint>

inline std::array<std::uint8_t, 32> filled(std::uint8_t b) {
    std::array<std::uint8_t, 32> k{};
    k.fill(b);
    return k;
}
