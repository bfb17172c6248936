#pragma once
// Invitations and their text form, and the contact messages two devices
// exchange when they meet.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contact/error.hpp"
#include "crypto/secret.hpp"
#include "encoding/value.hpp"

namespace velkaron_contact::invitation {

using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t invitation_kind = 6;
inline constexpr std::string_view text_prefix = "velkaron:";

// RFC 4648 base32 in lower case, without padding.
std::string base32_encode(std::span<const std::uint8_t> bytes);
// Letters in either case; none for any other character or non-zero leftover bits.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

struct Invitation {
    Key32 identity{};
    Key32 device_key{};
    velkaron_encoding::value::Record reach;
    velkaron_crypto::secret::Secret<16> secret;
    std::uint64_t uses = 1;
    std::optional<std::array<std::uint8_t, 16>> reserved;
    std::optional<Key32> introduction;
    std::optional<Key32> recovery;
    std::optional<std::string> name;

    // A fresh random secret, uses 1, nothing optional.
    static Invitation make(const Key32& identity, const Key32& device_key,
                           velkaron_encoding::value::Record reach);

    velkaron_encoding::value::Record to_record() const;
    static std::expected<Invitation, ContactError> from_record(
        const velkaron_encoding::value::Record& record);
    std::string to_text() const;
    static std::expected<Invitation, ContactError> from_text(std::string_view text);
};

// What one side says on the contact-exchange stream.
struct ContactMessage {
    // Kind 1: a 32-byte value and the sender's display name.
    struct NewContact {
        Key32 value{};
        std::string name;
        bool operator==(const NewContact&) const = default;
    };
    // Kind 2: the encoded genesis entry of a space both already share.
    struct SharedSpace {
        std::vector<std::uint8_t> genesis;
        bool operator==(const SharedSpace&) const = default;
    };
    // Kind 3: the sender already has the receiver as a contact.
    struct AlreadyContact {
        bool operator==(const AlreadyContact&) const = default;
    };

    std::variant<NewContact, SharedSpace, AlreadyContact> v;

    velkaron_encoding::value::Record to_record() const;
    static std::expected<ContactMessage, ContactError> from_record(
        const velkaron_encoding::value::Record& record);
    bool operator==(const ContactMessage&) const = default;
};

}  // namespace velkaron_contact::invitation
