/*
 * Makes, reads and prints pairing codes, held as a channel and three indexes into the word list.
 * generate and parse both finish in the public constructor, so its range check covers their
 * results too. to_string gives text that parse accepts, while password leaves out the channel.
 */
#include "contact/code.hpp"

#include <array>
#include <cassert>
#include <vector>

#include "contact/text.hpp"
#include "encoding/error.hpp"
#include "crypto/random.hpp"

namespace velkaron_contact::code {

namespace bip39 = velkaron_crypto::bip39;

PairingCode::PairingCode(std::uint16_t channel, std::uint16_t w1, std::uint16_t w2,
                         std::uint16_t w3)
    : channel_(channel), words_{w1, w2, w3} {
    // Out-of-range numbers here count as a programming error; parse rejects bad input itself and
    // returns a ContactError.
    if (channel >= 1000 || w1 >= 2048 || w2 >= 2048 || w3 >= 2048) {
        velkaron_encoding::error::broken_invariant("pairing code out of range");
    }
}

PairingCode PairingCode::generate() {
    const auto b = velkaron_crypto::random::random_bytes<8>();
    std::uint64_t r = 0;
    for (std::size_t i = 0; i < 8; ++i) r |= std::uint64_t{b[i]} << (8 * i);
    // The words take bits 10 to 20, 21 to 31 and 32 to 42: eleven bits each, exactly 2048 values,
    // so no index is favoured. The remainder uses all 64 bits, which keeps its bias negligible.
    return PairingCode(static_cast<std::uint16_t>(r % 1000),
                       static_cast<std::uint16_t>((r >> 10) & 2047),
                       static_cast<std::uint16_t>((r >> 21) & 2047),
                       static_cast<std::uint16_t>((r >> 32) & 2047));
}

namespace {

std::optional<std::uint16_t> parse_channel(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked per digit, so v stays at or below 655359 and cannot wrap. "+007" gives 7; "1000"
        // passes here and fails below.
        if (v > 65535) return std::nullopt;
    }
    if (v >= 1000) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

std::expected<PairingCode, ContactError> PairingCode::parse(std::string_view input) {
    const std::string lower = text::ascii_lower(text::trim(input));
    std::vector<std::string_view> pieces;
    std::string_view rest = lower;
    std::size_t start = 0, i = 0;
    while (i < rest.size()) {
        // sep is the separator's length in bytes, zero when there is none at i.
        std::size_t sep = rest[i] == '-' ? 1 : text::white_space_at(rest.substr(i));
        if (sep == 0) {
            ++i;
            continue;
        }
        // Empty pieces are dropped, so "7 - word" yields just "7" and "word".
        if (i > start) pieces.push_back(rest.substr(start, i - start));
        if (pieces.size() > 4) return std::unexpected(ContactError::not_pairing_code());
        i += sep;
        start = i;
    }
    if (i > start) pieces.push_back(rest.substr(start, i - start));
    // Needed besides the check in the loop, because the last piece is added only after it.
    if (pieces.size() != 4) return std::unexpected(ContactError::not_pairing_code());
    const auto channel = parse_channel(pieces[0]);
    if (!channel) return std::unexpected(ContactError::not_pairing_code());
    std::array<std::uint16_t, 3> w{};
    for (std::size_t k = 0; k < 3; ++k) {
        const auto idx = bip39::word_index(pieces[k + 1]);
        // The listed word must equal the piece, so an index found for anything but the full word
        // is refused.
        if (!idx || bip39::word(*idx) != pieces[k + 1]) {
            return std::unexpected(ContactError::not_pairing_code());
        }
        w[k] = *idx;
    }
    return PairingCode(*channel, w[0], w[1], w[2]);
}

bip39::SecretText PairingCode::password() const {
    std::string out;
    // Words have at most eight letters, so 3 * 8 + 2 = 26 characters fit. Growing the string
    // instead could leave a copy of the secret in freed memory.
    out.reserve(3 * 9);
    for (std::size_t k = 0; k < 3; ++k) {
        if (k) out.push_back(' ');
        out.append(bip39::word(words_[k]));
    }
    return bip39::SecretText(std::move(out));
}

std::string PairingCode::to_string() const {
    std::string out = std::to_string(channel_);
    for (auto w : words_) {
        out.push_back('-');
        out.append(bip39::word(w));
    }
    return out;
}

std::string PairingCode::debug() const {
    return "PairingCode { channel: " + std::to_string(channel_) + ", .. }";
}

}  // namespace velkaron_contact::code
