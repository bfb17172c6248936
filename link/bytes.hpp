#pragma once
// The byte types the link's protocol code passes around.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velkaron_link {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// The bytes of a fixed label, e.g. a derivation input.
inline ByteView text_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace velkaron_link
