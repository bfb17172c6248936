#include "blob/chunker.hpp"

#include <algorithm>

#include "crypto/derive.hpp"

namespace velkaron_blob::chunker {

namespace {

GearTable build_gear() {
    GearTable table{};
    constexpr std::string_view prefix = "velkaron 1 gear";
    std::array<std::uint8_t, 16> input{};
    std::copy(prefix.begin(), prefix.end(), input.begin());
    for (std::size_t i = 0; i < 256; ++i) {
        input[15] = static_cast<std::uint8_t>(i);
        const auto digest = velkaron_crypto::derive::hash(input);
        std::uint64_t v = 0;
        for (int b = 7; b >= 0; --b) v = (v << 8) | digest[static_cast<std::size_t>(b)];
        table[i] = v;
    }
    return table;
}

// Feeds data[from, to) and answers the offset after the first byte at which
// the hash falls below the threshold, or `to` when none does.
inline std::size_t scan(const GearTable& g, const std::uint8_t* data, std::size_t from,
                        std::size_t to, std::uint64_t threshold, std::uint64_t& h, bool& found) {
    std::uint64_t hash = h;
    for (std::size_t i = from; i < to; ++i) {
        hash = (hash << 1) + g[data[i]];
        if (hash < threshold) {
            h = hash;
            found = true;
            return i + 1;
        }
    }
    h = hash;
    found = false;
    return to;
}

}  // namespace

const GearTable& gear() {
    static const GearTable table = build_gear();
    return table;
}

std::size_t cut(std::span<const std::uint8_t> data) {
    const std::size_t n = data.size();
    if (n <= MIN_CHUNK) return n;
    const GearTable& g = gear();
    const std::uint8_t* p = data.data();
    // The 63 bytes before the first test fill the hash's 64-byte window.
    std::uint64_t h = 0;
    for (std::size_t i = MIN_CHUNK - 64; i < MIN_CHUNK - 1; ++i) h = (h << 1) + g[p[i]];
    bool found = false;
    const std::size_t strict_end = std::min(n, NORMAL_CHUNK - 1);
    std::size_t at = scan(g, p, MIN_CHUNK - 1, strict_end, STRICT_THRESHOLD, h, found);
    if (found) return at;
    if (n <= NORMAL_CHUNK - 1) return n;
    const std::size_t loose_end = std::min(n, MAX_CHUNK);
    at = scan(g, p, NORMAL_CHUNK - 1, loose_end, LOOSE_THRESHOLD, h, found);
    return at;
}

std::vector<std::size_t> chunk_boundaries(std::span<const std::uint8_t> data) {
    std::vector<std::size_t> out;
    out.reserve(data.size() / NORMAL_CHUNK + 1);
    std::size_t offset = 0;
    while (offset < data.size()) {
        const std::size_t end = std::min(data.size(), offset + MAX_CHUNK);
        offset += cut(data.subspan(offset, end - offset));
        out.push_back(offset);
    }
    return out;
}

}  // namespace velkaron_blob::chunker
