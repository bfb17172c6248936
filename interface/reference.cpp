/*
 * Converts references and ids between bytes, hex text and a single held string, and matches
 * references against full ids. A held string that starts with NUL carries an id in hex:
 * Reference::held writes that mark, reference turns it back into a Ref, and shown drops it for
 * display. Id bytes become hex on the way, so a Ref rebuilt from held text is a Hex or a Name, not
 * an Id.
 */
#include "interface/reference.hpp"

#include <algorithm>

#include "encoding/text.hpp"

namespace velkaron_interface {

std::string hex(std::span<const std::uint8_t> bytes) {
    return velkaron_encoding::text::hex(bytes);
}

bool Ref::is_id(std::span<const std::uint8_t> id) const {
    if (auto* b = std::get_if<Id>(&v_)) {
        if (std::ranges::equal(b->bytes, id)) return true;
        // Only a length of exactly 8 counts as a short id; 9 bytes of a 32-byte id do not match.
        // The test on id.size() also keeps std::equal from reading past the end of id.
        return b->bytes.size() == 8 && id.size() > 8 &&
               std::equal(b->bytes.begin(), b->bytes.end(), id.begin());
    }
    if (auto* h = std::get_if<Hex>(&v_)) {
        const std::string full = hex(id);
        if (h->text == full) return true;
        // 16 hex digits are the 8 bytes of a short id. The comparison is between texts, and `full`
        // is in lowercase.
        return h->text.size() == 16 && id.size() > 8 && full.compare(0, 16, h->text) == 0;
    }
    return false;
}

std::string Ref::text() const {
    if (auto* b = std::get_if<Id>(&v_)) return hex(b->bytes);
    if (auto* h = std::get_if<Hex>(&v_)) return h->text;
    return std::get<Name>(v_).text;
}

Ref reference(std::string_view held) {
    if (!held.empty() && held.front() == '\0') return Ref::Hex{std::string(held.substr(1))};
    return Ref::Name{std::string(held)};
}

std::string_view shown(std::string_view held) {
    if (!held.empty() && held.front() == '\0') held.remove_prefix(1);
    return held;
}

ShortId short_id(std::span<const std::uint8_t, 32> id) {
    ShortId out;
    std::copy_n(id.begin(), 8, out.begin());
    return out;
}

std::string IdGiven::hex() const {
    if (auto* b = std::get_if<Bytes>(&v_)) return velkaron_interface::hex(*b);
    return std::get<std::string>(v_);
}

namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Bytes> IdGiven::bytes() const {
    if (auto* b = std::get_if<Bytes>(&v_)) return *b;
    const std::string& t = std::get<std::string>(v_);
    // An even length keeps t[i + 1] in range below. Empty text passes and gives empty bytes, which
    // is not the same as none.
    if (t.size() % 2) return std::nullopt;
    Bytes out;
    out.reserve(t.size() / 2);
    for (std::size_t i = 0; i < t.size(); i += 2) {
        const int hi = nibble(t[i]), lo = nibble(t[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "3f", hi is 3 and lo is 15, so the byte is 48 + 15 = 63.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace velkaron_interface

namespace velkaron_interface::typed {

std::string Reference::held() const {
    // The count and character build a string of one NUL; a "\0" literal would convert to an empty
    // string and lose the mark.
    if (auto* b = std::get_if<Bytes>(&v)) return std::string(1, '\0') + velkaron_interface::hex(*b);
    return std::get<std::string>(v);
}

}  // namespace velkaron_interface::typed
