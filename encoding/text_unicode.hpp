#pragma once
// Unicode in the text people type and peers send: white space and UTF-8
// read with replacement.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velkaron_encoding::text {

// The number of bytes of the Unicode white-space character (the White_Space
// set) at the start of `rest` (UTF-8), or 0 when it does not start with one.
std::size_t white_space_at(std::string_view rest) noexcept;

// The bytes as UTF-8, each byte that starts no valid sequence replaced by
// U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace velkaron_encoding::text
