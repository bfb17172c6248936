/*
 * Encodes and decodes asks for pictures in two forms: a list of participants with a level each, or
 * one participant's key picture at one level. The first byte tells decode which form follows, and
 * voices lists the ids an ask names.
 */
#include "velkarond/calls/picture_ask.hpp"

#include <algorithm>

namespace velkarond::pictures {

Bytes Ask::encode() const {
    Bytes out;
    out.push_back(static_cast<std::uint8_t>(form));
    if (form == Form::Key) {
        out.insert(out.end(), key.id.begin(), key.id.end());
        out.push_back(key.level);
        return out;
    }
    // Entries past the limit are left out, as decode would refuse the whole ask.
    const std::size_t n = std::min(entries.size(), most_entries);
    out.reserve(1 + 9 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.insert(out.end(), entries[i].id.begin(), entries[i].id.end());
        out.push_back(entries[i].level);
    }
    return out;
}

std::optional<Ask> Ask::decode(ByteView bytes) {
    if (bytes.empty()) return std::nullopt;
    if (bytes[0] == 1) {
        // Each entry takes 9 bytes, so 19 bytes hold two. The form byte alone decodes to an empty
        // list.
        if (bytes.size() > 1 + 9 * most_entries || (bytes.size() - 1) % 9 != 0)
            return std::nullopt;
        Ask a;
        a.entries.resize((bytes.size() - 1) / 9);
        for (std::size_t i = 0; i < a.entries.size(); ++i) {
            const auto* p = bytes.data() + 1 + 9 * i;
            std::copy_n(p, 8, a.entries[i].id.begin());
            a.entries[i].level = p[8];
        }
        return a;
    }
    if (bytes[0] == 2) {
        // One form byte, 8 of id and one level, which must be 1 or 2.
        if (bytes.size() != 10 || (bytes[9] != 1 && bytes[9] != 2)) return std::nullopt;
        Id id;
        std::copy_n(bytes.begin() + 1, 8, id.begin());
        return key_picture(id, bytes[9]);
    }
    return std::nullopt;
}

std::vector<Id> Ask::voices() const {
    if (form == Form::Key) return {key.id};
    std::vector<Id> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

}  // namespace velkarond::pictures
