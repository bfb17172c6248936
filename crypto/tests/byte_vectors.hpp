#pragma once
// Owned byte vectors made from a view of bytes or from text.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velkaron_crypto::testing {

inline std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

inline std::vector<std::uint8_t> text(std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

}  // namespace velkaron_crypto::testing
