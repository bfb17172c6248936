/*
 * Turns the two device secrets into a small JSON text and back. Writing fills one buffer of fixed
 * size from front to back through a shared position. Reading takes two steps: `parse_key_file()`
 * checks the JSON and hands out the two strings, and `decode_hex()` turns each into bytes. Neither
 * step checks how long a key is; that is left to the caller.
 */
#include "velkarond/hub/key_file.hpp"

#include <optional>

#include "velkarond/hub/json_reader.hpp"

namespace velkarond::keys {

namespace {

std::expected<KeyFile, std::string> read_file(std::span<const std::uint8_t> text) {
    JsonReader r(text);
    // An optional tells a field not yet seen from one given as an empty string, so a second one is
    // refused even after `""`.
    std::optional<Wiped> signing;
    std::optional<Wiped> link;
    auto read = r.object([&](std::string_view field, std::size_t name_at) -> std::expected<void, std::string> {
        if (field != "signing" && field != "link") {
            if (!r.skip_value()) return r.fail(r.error());
            return {};
        }
        std::optional<Wiped>& slot = field == "signing" ? signing : link;
        if (slot) return r.fail_at(name_at, "the field `" + std::string(field) + "` is given twice");
        // `string()` steps over its first byte without looking at it, so the quote must be checked
        // before the call.
        if (r.peek() != '"') {
            if (r.at_end()) return r.fail("the text ends inside the object");
            return r.fail("the field `" + std::string(field) + "` must be a string");
        }
        Wiped value(r.left());
        if (!r.string(&value)) return r.fail(r.error());
        slot = std::move(value);
        return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!signing) return std::unexpected("the field `signing` is missing");
    if (!link) return std::unexpected("the field `link` is missing");
    return KeyFile{std::move(*signing), std::move(*link)};
}

// Moves `at` on by two for each byte, high half first: 0xaf becomes `af`. The caller must have
// left room, as nothing is checked here.
void put_hex(std::span<std::uint8_t> out, std::size_t& at, std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    for (const std::uint8_t b : bytes) {
        out[at++] = static_cast<std::uint8_t>(digits[b >> 4]);
        out[at++] = static_cast<std::uint8_t>(digits[b & 15]);
    }
}

void put_text(std::span<std::uint8_t> out, std::size_t& at, std::string_view text) {
    for (const char c : text) out[at++] = static_cast<std::uint8_t>(c);
}

}  // namespace

std::expected<KeyFile, std::string> parse_key_file(std::span<const std::uint8_t> text) {
    return read_file(text);
}

// The pieces must fill the buffer exactly: 12 + 64 + 10 + 192 + 2 = 280. A change to a literal or
// a field needs `key_file_size` changed with it.
velkaron_crypto::secret::Secret<key_file_size> key_file_text(std::span<const std::uint8_t, 32> seed,
                                                             std::span<const std::uint8_t, 96> link) {
    velkaron_crypto::secret::Secret<key_file_size> out;
    std::size_t at = 0;
    put_text(out.bytes(), at, "{\"signing\":\"");
    put_hex(out.bytes(), at, seed);
    put_text(out.bytes(), at, "\",\"link\":\"");
    put_hex(out.bytes(), at, link);
    put_text(out.bytes(), at, "\"}");
    return out;
}

std::expected<Wiped, std::string> decode_hex(std::string_view digits) {
    if (digits.size() % 2 != 0) return std::unexpected("an odd number of hex digits");
    Wiped out(digits.size() / 2);
    const auto value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t k = 0; k < digits.size(); k += 2) {
        const int high = value(digits[k]);
        const int low = value(digits[k + 1]);
        if (high < 0 || low < 0) {
            // The message gives the position, counted from 0, and not the character, since the
            // text may be a secret. For `0g` it says 1.
            return std::unexpected("a character that is not a hex digit at position " +
                                   std::to_string(high < 0 ? k : k + 1));
        }
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

}  // namespace velkarond::keys
