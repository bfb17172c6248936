// The wire form of coded symbols: sum, check little-endian, count as a shortest varint.

#include "encoding/varint.hpp"
#include "sync/riblt.hpp"

namespace velkaron_sync::riblt {

namespace {

// The 32 bytes of the sum and the 8 of the check. A count takes at least one byte more, so FIXED +
// 1 is the least a symbol can fill.
constexpr std::size_t FIXED = 40;

// The count at bytes[at..], and the position after it.
error::Result<std::size_t> read_count(std::span<const std::uint8_t> bytes, std::size_t at,
                                      std::int64_t* count) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < velkaron_encoding::varint::MAX_LEN; ++k) {
        if (at + k >= bytes.size()) return error::malformed("a symbol's count is not a varint");
        const std::uint8_t b = bytes[at + k];
        // Seven bits a byte, lowest group first: 0xac 0x02 gives 44 + (2 << 7) = 300.
        v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * k);
        if ((b & 0x80) == 0) {
            // A closing zero byte adds no bits, so 0x80 0x00, a longer spelling of 0, is refused.
            if (k > 0 && b == 0) return error::malformed("a symbol's count is not a varint");
            if (count) *count = static_cast<std::int64_t>(v);
            return at + k + 1;
        }
    }
    return error::malformed("a symbol's count is not a varint");
}

}  // namespace

std::vector<std::uint8_t> pack(std::span<const Symbol> symbols) {
    std::vector<std::uint8_t> out;
    // Exact while every count is below 128; larger ones take more bytes and the vector grows.
    out.reserve(symbols.size() * (FIXED + 1));
    for (const Symbol& s : symbols) {
        out.insert(out.end(), s.sum.begin(), s.sum.end());
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(s.check >> (8 * i)));
        // Encoders never produce negative counts; a broken invariant stops a negative one.
        velkaron_encoding::varint::write_varint(static_cast<std::uint64_t>(s.count), out);
    }
    return out;
}

error::Result<std::vector<Symbol>> unpack(std::span<const std::uint8_t> bytes) {
    std::vector<Symbol> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Keeps the fixed reads below within bytes; read_count checks its own way through the
        // count.
        if (bytes.size() - at < FIXED + 1) return error::malformed("symbols are not whole");
        Symbol s;
        std::copy(bytes.begin() + at, bytes.begin() + at + 32, s.sum.begin());
        // From the last byte down, so that the first ends up lowest, as pack wrote it.
        for (int i = 7; i >= 0; --i) s.check = (s.check << 8) | bytes[at + 32 + static_cast<std::size_t>(i)];
        auto next = read_count(bytes, at + FIXED, &s.count);
        if (!next) return std::unexpected(next.error());
        at = *next;
        out.push_back(s);
    }
    return out;
}

// Walks the symbols under the same checks as unpack without building them, so it fails on the same
// input and otherwise gives the length of unpack's vector.
error::Result<std::size_t> count_packed(std::span<const std::uint8_t> bytes) {
    std::size_t n = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < FIXED + 1) return error::malformed("symbols are not whole");
        auto next = read_count(bytes, at + FIXED, nullptr);
        if (!next) return std::unexpected(next.error());
        at = *next;
        ++n;
    }
    return n;
}

}  // namespace velkaron_sync::riblt
