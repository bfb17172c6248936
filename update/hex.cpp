/*
 * Turns hex text of either letter case into a buffer whose size the caller fixes.
 */
#include "update/hex.hpp"

namespace velkaron_update::hex {

namespace {

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool decode(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != 2 * out.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        // Pairs before a bad one are already written, so out holds nothing usable after false.
        if (high < 0 || low < 0) return false;
        // "7f" gives 7 * 16 + 15 = 127.
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

}  // namespace velkaron_update::hex
