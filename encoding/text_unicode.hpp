#pragma once
// Unicode in the text people type and peers send: white space, UTF-8 read
// with replacement, and the UTF-8 form of one code point.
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

// Appends the UTF-8 bytes of the code point `c` to `out`, anything with
// push_back of bytes (a string, a byte vector, a buffer that wipes its
// secret): the bytes go straight in, never through a copy of their own.
// Code points from U+10000 on take the four-byte form.
template <class Out>
void append_utf8(Out& out, char32_t c) {
    using Byte = typename Out::value_type;
    const auto put = [&out](char32_t b) { out.push_back(static_cast<Byte>(b)); };
    if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xc0 | (c >> 6));
        put(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        put(0xe0 | (c >> 12));
        put(0x80 | ((c >> 6) & 0x3f));
        put(0x80 | (c & 0x3f));
    } else {
        put(0xf0 | (c >> 18));
        put(0x80 | ((c >> 12) & 0x3f));
        put(0x80 | ((c >> 6) & 0x3f));
        put(0x80 | (c & 0x3f));
    }
}

}  // namespace velkaron_encoding::text
