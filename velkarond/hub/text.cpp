#include "velkarond/hub/text.hpp"

#include <cstdint>
#include <span>

#include "encoding/codec.hpp"

namespace velkarond {

namespace {

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// The code point encoded by `bytes` when they are exactly one well-formed
// UTF-8 sequence of two or three bytes (all the white space above needs).
char32_t decode(std::string_view bytes) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    if (bytes.size() == 2 && (b(0) & 0xe0) == 0xc0 && (b(1) & 0xc0) == 0x80) {
        return (char32_t(b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    }
    if (bytes.size() == 3 && (b(0) & 0xf0) == 0xe0 && (b(1) & 0xc0) == 0x80 &&
        (b(2) & 0xc0) == 0x80) {
        return (char32_t(b(0) & 0x0f) << 12) | (char32_t(b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    }
    return 0xfffd;
}

// The length of the white space character that `text` starts (or ends)
// with, 0 when there is none.
std::size_t leading(std::string_view text) {
    if (text.empty()) return 0;
    if (static_cast<std::uint8_t>(text[0]) < 0x80) return is_space(char32_t(text[0])) ? 1 : 0;
    for (std::size_t n = 2; n <= 3 && n <= text.size(); ++n) {
        if (is_space(decode(text.substr(0, n)))) return n;
    }
    return 0;
}

std::size_t trailing(std::string_view text) {
    if (text.empty()) return 0;
    if (static_cast<std::uint8_t>(text.back()) < 0x80) return is_space(char32_t(text.back())) ? 1 : 0;
    for (std::size_t n = 2; n <= 3 && n <= text.size(); ++n) {
        if (is_space(decode(text.substr(text.size() - n)))) return n;
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view text) noexcept {
    while (std::size_t n = leading(text)) text.remove_prefix(n);
    while (std::size_t n = trailing(text)) text.remove_suffix(n);
    return text;
}

bool is_utf8(std::string_view text) noexcept {
    return velkaron_encoding::codec::valid_utf8(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace velkarond
