#pragma once
// Pairing codes: a channel from 0 to 999 and three words of the BIP-39
// English list, shown on one device and typed on the other.
#include <array>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "contact/error.hpp"
#include "crypto/bip39.hpp"

namespace velkaron_contact::code {

class PairingCode {
  public:
    PairingCode(std::uint16_t channel, std::uint16_t w1, std::uint16_t w2, std::uint16_t w3);

    static PairingCode generate();
    // Blanks, tabs, capitals and runs of separators are forgiven; anything
    // else fails with "not a pairing code".
    static std::expected<PairingCode, ContactError> parse(std::string_view text);

    std::uint16_t channel() const noexcept { return channel_; }
    // The three words joined by single blanks (a secret).
    velkaron_crypto::bip39::SecretText password() const;
    // "7-word-word-word".
    std::string to_string() const;
    // The type name and the channel only: never a word.
    std::string debug() const;

    friend std::ostream& operator<<(std::ostream& out, const PairingCode& c) {
        return out << c.debug();
    }
    bool operator==(const PairingCode&) const = default;

  private:
    std::uint16_t channel_;
    std::array<std::uint16_t, 3> words_;
};

}  // namespace velkaron_contact::code
