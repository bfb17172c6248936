/*
 * Trims white space from both ends of a view without copying, so the result points into the
 * caller's text, and lowers ASCII letters in a copy.
 */
#include "contact/text.hpp"

namespace velkaron_contact::text {

namespace {

// The length of the white-space character that ends `text`, or 0.
std::size_t white_space_before_end(std::string_view text) noexcept {
    // Tries suffixes of 1 to 3 bytes; the suffix must be exactly one white-space character long.
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
        if (white_space_at(text.substr(text.size() - n)) == n) return n;
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view text) noexcept {
    while (const std::size_t n = white_space_at(text)) text.remove_prefix(n);
    while (const std::size_t n = white_space_before_end(text)) text.remove_suffix(n);
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace velkaron_contact::text
