#pragma once
// Text helpers for what people type and what the network sends: Unicode
// white space, ASCII case folding and UTF-8 read with replacement.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "encoding/text_unicode.hpp"

namespace velkaron_contact::text {

// Unicode white space at the start of a text, and UTF-8 read with
// replacement, as the encoding library defines them.
using velkaron_encoding::text::utf8_lossy;
using velkaron_encoding::text::white_space_at;

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text) noexcept;
// ASCII capitals turned into small letters; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace velkaron_contact::text
