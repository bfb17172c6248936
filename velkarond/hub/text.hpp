#pragma once
// Small text helpers of the daemon's settings and names.

#include <string>
#include <string_view>

namespace velkarond {

// White space trimmed from both ends: ASCII blanks and controls \t to \r,
// and the other Unicode white space (U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view text) noexcept;

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view text) noexcept;

// The text lower-cased as Unicode's full mapping does for names: each
// character by the C.UTF-8 tables, capital I with dot above to i and a
// combining dot, and capital sigma to the final form at the end of a word.
// Bytes that are no valid UTF-8 stay as they are.
std::string lower(std::string_view text);

}  // namespace velkarond
