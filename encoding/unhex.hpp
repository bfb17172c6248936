#pragma once
// Fixed-length hexadecimal digits of either case read back into bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velkaron_encoding::text {

// True when `text` is exactly two digits per byte of `out`, which then holds
// their value; false leaves `out` unspecified.
bool unhex(std::string_view text, std::span<std::uint8_t> out);

// Exactly 2N digits; none for anything else.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> unhex(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    if (!unhex(text, out)) return std::nullopt;
    return out;
}

}  // namespace velkaron_encoding::text
