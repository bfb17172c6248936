#pragma once
// Unsigned LEB128 varints of at most 9 bytes (values 0 ..= 2^63 - 1), minimal form.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkaron_encoding::varint {

inline constexpr std::uint64_t MAX = (std::uint64_t{1} << 63) - 1;
inline constexpr std::size_t MAX_LEN = 9;

// The number of bytes of the varint form of v: ceil(bits / 7), at least 1.
constexpr std::size_t varint_len(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Stops the program: "varint value {} exceeds 2^63 - 1".
[[noreturn]] void varint_too_large(std::uint64_t value);

// Appends the varint form of value (at most 2^63 - 1, else a broken invariant) to out: a vector
// of bytes or any other buffer with push_back.
template <class Out>
inline void write_varint(std::uint64_t value, Out& out) {
    if (value > MAX) varint_too_large(value);
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}
// The same with the buffer first.
inline void write_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    write_varint(value, out);
}

// The varint form of value as a new vector of exactly its length.
std::vector<std::uint8_t> varint(std::uint64_t value);

}  // namespace velkaron_encoding::varint
