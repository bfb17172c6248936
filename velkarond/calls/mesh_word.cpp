/*
 * Turns mesh words into bytes and back, and narrows them to known participants. Stop and resume
 * are a kind byte and an 8-byte id; haves is the kind byte followed by 12-byte entries, each an id
 * and a big-endian counter.
 */
#include "velkarond/calls/mesh_word.hpp"

#include <algorithm>

namespace velkarond::mesh {

Bytes Word::encode() const {
    Bytes out;
    out.push_back(static_cast<std::uint8_t>(kind));
    if (kind != Kind::Haves) {
        out.insert(out.end(), id.begin(), id.end());
        return out;
    }
    // Matches the limit in decode, which refuses a longer word whole.
    const std::size_t n = std::min(haves.size(), most_haves);
    out.reserve(1 + 12 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& h = haves[i];
        out.insert(out.end(), h.id.begin(), h.id.end());
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(h.latest >> shift));
    }
    return out;
}

std::optional<Word> Word::decode(ByteView bytes) {
    if (bytes.empty()) return std::nullopt;
    const auto first = bytes[0];
    if (first == 1 || first == 2) {
        // The size must match exactly, so trailing bytes make the word invalid.
        if (bytes.size() != 9) return std::nullopt;
        Word w;
        w.kind = static_cast<Kind>(first);
        std::copy_n(bytes.begin() + 1, 8, w.id.begin());
        return w;
    }
    if (first != 3) return std::nullopt;
    // At most 769 bytes pass, which is 64 entries. The kind byte alone is a valid haves word with
    // no entries.
    if (bytes.size() >= 1 + 12 * most_haves + 1 || (bytes.size() - 1) % 12 != 0)
        return std::nullopt;
    Word w;
    w.haves.resize((bytes.size() - 1) / 12);
    for (std::size_t i = 0; i < w.haves.size(); ++i) {
        const auto* p = bytes.data() + 1 + 12 * i;
        std::copy_n(p, 8, w.haves[i].id.begin());
        w.haves[i].latest = (std::uint32_t{p[8]} << 24) | (std::uint32_t{p[9]} << 16) |
                            (std::uint32_t{p[10]} << 8) | std::uint32_t{p[11]};
    }
    return w;
}

std::vector<Id> Word::voices() const {
    if (kind != Kind::Haves) return {id};
    std::vector<Id> out;
    out.reserve(haves.size());
    for (const auto& h : haves) out.push_back(h.id);
    return out;
}

// A stop or resume for an unknown id gives nothing, but a haves word is still returned when all
// its entries are dropped.
std::optional<Word> Word::only(const std::map<Id, DeviceKey>& ids) const {
    if (kind != Kind::Haves) {
        if (!ids.contains(id)) return std::nullopt;
        return *this;
    }
    Word out = have({});
    for (const auto& h : haves)
        if (ids.contains(h.id)) out.haves.push_back(h);
    return out;
}

}  // namespace velkarond::mesh
