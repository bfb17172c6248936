#include "blob/chunker.hpp"

#include <algorithm>
#include <thread>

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

namespace {

// A position whose 64-byte window hashes below the loose threshold: a chunk
// may end after it.
struct Candidate {
    std::size_t end;
    bool strict;
};

// Stretches of at least this many bytes go to a thread of their own.
constexpr std::size_t MIN_STRETCH = 1 << 20;

// The candidates among chunk ends in [from, to), from >= 64, in order.
void find_candidates(const std::uint8_t* p, std::size_t from, std::size_t to, std::vector<Candidate>& out) {
    const GearTable& g = gear();
    std::uint64_t h = 0;
    for (std::size_t i = from - 64; i < from - 1; ++i) h = (h << 1) + g[p[i]];
    for (std::size_t i = from - 1; i < to - 1; ++i) {
        h = (h << 1) + g[p[i]];
        if (h < LOOSE_THRESHOLD) out.push_back(Candidate{i + 1, h < STRICT_THRESHOLD});
    }
}

// What `cut` answers at `start` for `n` bytes, read from the candidates;
// `at` is the first candidate not before start, and moves on.
std::size_t cut_from(const std::vector<Candidate>& candidates, std::size_t& at, std::size_t start, std::size_t n) {
    if (n <= MIN_CHUNK) return n;
    while (at < candidates.size() && candidates[at].end < start + MIN_CHUNK) ++at;
    const std::size_t strict_end = start + std::min(n, NORMAL_CHUNK - 1);
    for (std::size_t i = at; i < candidates.size() && candidates[i].end <= strict_end; ++i) {
        if (candidates[i].strict) return candidates[i].end - start;
    }
    if (n <= NORMAL_CHUNK - 1) return n;
    const std::size_t loose_end = start + std::min(n, MAX_CHUNK);
    for (std::size_t i = at; i < candidates.size() && candidates[i].end <= loose_end; ++i) {
        if (candidates[i].end >= start + NORMAL_CHUNK) return candidates[i].end - start;
    }
    return std::min(n, MAX_CHUNK);
}

}  // namespace

std::vector<std::size_t> cut_all(std::span<const std::uint8_t> data, bool final, std::size_t threads) {
    const std::size_t n = data.size();
    std::vector<std::size_t> ends;
    // No chunk ends by content before MIN_CHUNK bytes, the first window
    // lies wholly inside it, and the last end is n.
    const std::size_t first = MIN_CHUNK;
    std::vector<std::vector<Candidate>> found;
    if (n > MIN_CHUNK) {
        const std::size_t span = n + 1 - first;
        const std::size_t stretches = std::clamp<std::size_t>(span / MIN_STRETCH, 1, std::max<std::size_t>(threads, 1));
        const std::size_t each = (span + stretches - 1) / stretches;
        found.resize(stretches);
        auto scan = [&](std::size_t k) {
            const std::size_t from = first + k * each;
            find_candidates(data.data(), from, std::min(n + 1, from + each), found[k]);
        };
        if (stretches == 1) {
            scan(0);
        } else {
            std::vector<std::jthread> scanning;
            scanning.reserve(stretches);
            for (std::size_t k = 0; k < stretches; ++k) scanning.emplace_back(scan, k);
        }
    }
    std::vector<Candidate> candidates;
    for (auto& part : found) candidates.insert(candidates.end(), part.begin(), part.end());
    ends.reserve(n / NORMAL_CHUNK + 1);
    std::size_t offset = 0;
    std::size_t at = 0;
    while (offset < n && (final || n - offset >= MAX_CHUNK)) {
        offset += cut_from(candidates, at, offset, std::min(n - offset, MAX_CHUNK));
        ends.push_back(offset);
    }
    return ends;
}

}  // namespace velkaron_blob::chunker
