/*
 * Turns a 32-byte host key into text that can be copied by hand, and back, with a 3-byte check
 * against miscopying. Both directions pass bits through a small accumulator, highest first, and
 * share one alphabet, so a change to the digits, check length or bit order must be made on both
 * sides.
 */
#include "velkarond/host/sheet_key.hpp"

#include <algorithm>
#include <vector>

#include "crypto/derive.hpp"

namespace velkarond::host {

namespace {

constexpr std::string_view alphabet = "0123456789abcdefghjkmnpqrstvwxyz";

// Folding to lower case comes first, so the look-alike tests need one case only. The alphabet has
// no 'u', so that letter gives none.
std::optional<std::uint8_t> digit(char c) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == 'o') return 0;
    if (c == 'i' || c == 'l') return 1;
    const auto at = alphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    return static_cast<std::uint8_t>(at);
}

}  // namespace

std::string sheet_key(const std::array<std::uint8_t, 32>& key) {
    const auto check = velkaron_crypto::derive::hash(key);
    std::array<std::uint8_t, 35> all{};
    std::ranges::copy(key, all.begin());
    std::copy_n(check.begin(), 3, all.begin() + 32);
    std::string out;
    std::uint32_t bits = 0;
    int waiting = 0;
    std::size_t written = 0;
    // 35 bytes are 280 bits, exactly 56 digits with nothing left over. A first byte of 0xff gives
    // 255 >> 3 = 31, 'z', and leaves three bits for the next digit.
    for (const std::uint8_t byte : all) {
        bits = (bits << 8) | byte;
        waiting += 8;
        while (waiting >= 5) {
            waiting -= 5;
            if (written > 0 && written % 4 == 0) out += '-';
            out += alphabet[(bits >> waiting) & 31];
            ++written;
        }
        bits &= (1u << waiting) - 1;
    }
    return out;
}

std::optional<std::array<std::uint8_t, 32>> read_sheet_key(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t bits = 0;
    int waiting = 0;
    for (const char c : text) {
        if (c == ' ' || c == '-') continue;
        const auto d = digit(c);
        if (!d) return std::nullopt;
        bits = (bits << 5) | *d;
        waiting += 5;
        if (waiting >= 8) {
            waiting -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> waiting));
            // Past 35 bytes the text is no key; stop before it grows large.
            if (bytes.size() > 35) return std::nullopt;
        }
        // At most seven bits stay, so the next digit makes twelve at most and the accumulator
        // cannot overflow.
        bits &= (1u << waiting) - 1;
    }
    if (bytes.size() != 35) return std::nullopt;
    std::array<std::uint8_t, 32> key{};
    std::copy_n(bytes.begin(), 32, key.begin());
    const auto check = velkaron_crypto::derive::hash(key);
    if (!std::equal(check.begin(), check.begin() + 3, bytes.begin() + 32)) return std::nullopt;
    return key;
}

}  // namespace velkarond::host
