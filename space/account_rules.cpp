// The five rules by which account fields are read, trimming, and the short key.

#include <algorithm>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "space/account_fields.hpp"

namespace velkaron_space::account {

using detail::is_int;

// Five rules reduce a field's list of values to one answer: two hand back a pointer into the
// caller's span, null when nothing fits, and three answer yes or no about the integer 1. The
// yes-or-no rules differ on empty lists and on entries that hold no value, so one can't stand in
// for another. Apart from them, trimming decodes UTF-8 at both ends of a text, and small helpers
// build key strings and list live child nodes.
const Value* last_set(std::span<const FieldValue> values) {
    for (auto it = values.rbegin(); it != values.rend(); ++it)
        if (it->value) return &*it->value;
    return nullptr;
}

const Value* only_value(std::span<const FieldValue> values) {
    if (values.size() != 1 || !values.front().value) return nullptr;
    return &*values.front().value;
}

// An entry without a value fails the list, and so does an empty list, which all_of alone would
// pass.
bool all_ones(std::span<const FieldValue> values) {
    return !values.empty() && std::ranges::all_of(values, [](const FieldValue& v) {
        return v.value && is_int(&*v.value, 1);
    });
}

bool any_one(std::span<const FieldValue> values) {
    return std::ranges::any_of(
        values, [](const FieldValue& v) { return v.value && is_int(&*v.value, 1); });
}

// Only a set value other than 1 denies, so an empty list passes, and {1, unset} is true here but
// false in all_ones.
bool not_denied(std::span<const FieldValue> values) {
    return std::ranges::none_of(
        values, [](const FieldValue& v) { return v.value && !is_int(&*v.value, 1); });
}

namespace {

// The code points of Unicode's White_Space property.
bool white(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// The code point that starts at `at` of well-formed UTF-8, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    len = std::min(len, s.size() - at);
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    // For the bytes E2 80 89, c goes from 2 to 0x80 to 0x2009, which white accepts.
    for (std::size_t i = 1; i < len; ++i)
        c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3f);
    return {c, len};
}

}  // namespace

std::optional<std::string> trimmed(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, len] = decode_at(text, begin);
        if (!white(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte, so that decode_at does
        // not start inside a character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        if (!white(decode_at(text, start).first)) break;
        end = start;
    }
    if (end == begin) return std::nullopt;
    return std::string(text.substr(begin, end - begin));
}

std::string short_key(std::span<const std::uint8_t, 32> value) {
    return velkaron_encoding::text::hex(value.first<4>());
}

// Uses the whole key rather than short_key, so devices whose keys share the first four bytes still
// get separate settings.
std::string restore_point_setting(const Id32& device_key) {
    return "restore point " + velkaron_encoding::text::hex(device_key);
}

std::vector<const state::Node*> detail::live_children(const state::State& state,
                                                      const state::NodeId& parent,
                                                      std::uint64_t kind) {
    std::vector<const state::Node*> out;
    for (const state::Node* n : state.children(parent))
        if (!n->deleted && n->kind.is(kind)) out.push_back(n);
    return out;
}

}  // namespace velkaron_space::account
