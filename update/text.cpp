/*
 * Walks bytes as UTF-8, one sequence at a time. sequence_at classifies the front of a view, and
 * the sign of its result steers both users: lossy copies a positive length and replaces a negative
 * one, while valid_up_to stops at the first negative. Trimming works apart from that, by matching
 * whole encoded white-space characters at either end.
 */
#include "update/text.hpp"

#include <array>

namespace velkaron_update::text {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the front of `s`, or the
// negated length of its maximal invalid prefix (at least 1).
int sequence_at(std::string_view s) {
    // Reads without a bounds check, so the view must hold at least one byte; both callers test for
    // that first.
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t c = b(0);
    if (c < 0x80) return 1;
    int need;
    // These bounds apply to the second byte only, where they shut out overlong forms (after E0 and
    // F0), surrogates (after ED) and values above U+10FFFF (after F4).
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        // Input that ends early: E2 82 alone gives -2, so both bytes become one U+FFFD. For E2 28
        // the check below gives -1, and 28 is then read again as a character of its own.
        if (static_cast<std::size_t>(k) >= s.size()) return -k;
        const std::uint8_t x = b(static_cast<std::size_t>(k));
        if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return -k;
    }
    return need + 1;
}

// The byte length of the White_Space character that `s` starts or ends with,
// or 0.
constexpr std::array<std::string_view, 25> spaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",
    " ",            "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::size_t leading_space(std::string_view s) {
    for (std::string_view sp : spaces)
        if (s.starts_with(sp)) return sp.size();
    return 0;
}

std::size_t trailing_space(std::string_view s) {
    for (std::string_view sp : spaces)
        if (s.ends_with(sp)) return sp.size();
    return 0;
}

}  // namespace

std::string lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: one bad byte grows to the three bytes of U+FFFD, so the bytes 61 FF 62
    // become 5 bytes.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const int n = sequence_at(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(n)));
        } else {
            out.append(replacement);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n > 0 ? n : -n));
    }
    return out;
}

std::size_t valid_up_to(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const int n = sequence_at(bytes.substr(at));
        if (n < 0) break;
        at += static_cast<std::size_t>(n);
    }
    return at;
}

bool valid(std::string_view bytes) { return valid_up_to(bytes) == bytes.size(); }

// The result points into the caller's bytes, which must outlive it. Both loops end on an empty
// view, because no entry in the table is empty and so none matches.
std::string_view trim(std::string_view text) {
    while (std::size_t n = leading_space(text)) text.remove_prefix(n);
    while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
    return text;
}

}  // namespace velkaron_update::text
