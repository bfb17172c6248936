#pragma once
// Text helpers for what people type and what the network sends: Unicode
// white space, ASCII case folding and UTF-8 read with replacement.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velkaron_contact::text {

// The number of bytes of the Unicode white-space character at the start of
// `rest` (UTF-8), or 0 when it does not start with one.
std::size_t white_space_at(std::string_view rest) noexcept;
// The text without Unicode white space at either end.
std::string_view trim(std::string_view text) noexcept;
// ASCII capitals turned into small letters; every other byte unchanged.
std::string ascii_lower(std::string_view text);
// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace velkaron_contact::text
