#pragma once
// Fixed-length hexadecimal digits of either case read into bytes.

#include <cstdint>
#include <span>
#include <string_view>

namespace velkaron_update::hex {

// True when `text` is exactly two digits per byte of `out`, which then holds
// their value; false leaves `out` unspecified.
bool decode(std::string_view text, std::span<std::uint8_t> out);

}  // namespace velkaron_update::hex
