/*
 * Converts invitations and contact messages between structs and records with numbered fields, and
 * invitations further into a prefixed base32 text. Writing goes from to_record through the encoded
 * bytes to base32_encode, and from_text takes the same steps backwards, stopping at the first one
 * that fails. The from_record functions look only at the fields they know, so others are lost when
 * the struct is written again. In both kinds of record field 0 says what the rest means and is
 * read first.
 */
#include "contact/invitation.hpp"

#include "contact/text.hpp"
#include "crypto/random.hpp"

namespace velkaron_contact::invitation {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

namespace {

constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

// Letters of either case give 0 to 25 and the digits 2 to 7 give 26 to 31. Anything else gives -1,
// including spaces and the padding sign.
int base32_value(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

ContactError bad_invitation() { return ContactError::malformed("invitation"); }
ContactError bad_message() { return ContactError::malformed("contact message"); }

// A missing field, a value that is not bytes and a wrong length all give none. optional_exact
// therefore tests for absence itself before calling this.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exact(const Value* v) {
    if (!v || !v->as_bytes() || v->as_bytes()->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(v->as_bytes()->begin(), v->as_bytes()->end(), out.begin());
    return out;
}

// Absent, or bytes of exactly N; anything else is a failure (false).
template <std::size_t N>
bool optional_exact(const Record& r, std::uint64_t key, std::optional<std::array<std::uint8_t, N>>& out) {
    const Value* v = r.get(key);
    if (!v) return true;
    out = exact<N>(v);
    return out.has_value();
}

std::optional<std::uint64_t> uint_of(const Value* v) {
    if (!v || !v->as_int() || v->as_int()->is_negative()) return std::nullopt;
    return static_cast<std::uint64_t>(v->as_int()->get());
}

}  // namespace

// Takes five bits at a time from the high end and writes no padding. The byte 0xFF gives 11111,
// then the rest 111 filled up to 11100, so 31 and 28, which is "74".
std::string base32_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole characters: one byte has 8 bits, and (8 + 4) / 5 = 2.
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        // Old bits may fall off the top, because at most 4 + 8 = 12 low bits are still waiting to
        // be written.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(alphabet[(acc >> bits) & 31]);
        }
    }
    if (bits > 0) out.push_back(alphabet[(acc << (5 - bits)) & 31]);
    return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base32_value(c);
        if (v < 0) return std::nullopt;
        // At most 7 + 5 = 12 bits are pending, so the 16-bit mask drops only bits already written
        // out.
        acc = ((acc << 5) | static_cast<std::uint32_t>(v)) & 0xFFFF;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // Whole bytes leave at most 4 spare bits. More means a surplus character: a single one leaves
    // 5 and is refused.
    if (bits > 4) return std::nullopt;
    // The spare bits must be zero, as the encoder leaves them, so that two texts differing only
    // there cannot both decode. "74" gives 0xFF, while "75" leaves a set bit and fails.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// Each call draws a new 16-byte secret, so two invitations made from the same arguments are still
// different ones.
Invitation Invitation::make(const Key32& identity, const Key32& device_key, Record reach) {
    Invitation inv;
    inv.identity = identity;
    inv.device_key = device_key;
    inv.reach = std::move(reach);
    inv.secret = velkaron_crypto::random::random_secret<16>();
    return inv;
}

Record Invitation::to_record() const {
    Record r = Record()
                   .with(0, invitation_kind)
                   .with(1, identity)
                   .with(2, device_key)
                   .with(3, reach)
                   .with(4, std::span<const std::uint8_t>(secret.bytes()));
    if (reserved) r = std::move(r).with(5, *reserved);
    // Left out when it is 1. from_record keeps the initial value of uses when field 6 is missing,
    // so that value must be 1 for both directions to agree.
    if (uses != 1) r = std::move(r).with(6, uses);
    if (name) r = std::move(r).with(7, *name);
    if (introduction) r = std::move(r).with(8, *introduction);
    if (recovery) r = std::move(r).with(9, *recovery);
    return r;
}

std::expected<Invitation, ContactError> Invitation::from_record(const Record& r) {
    const auto kind = uint_of(r.get(0));
    if (!kind) return std::unexpected(bad_invitation());
    // Another number in field 0 means a record of some other kind and gets its own text; a missing
    // or non-integer field gets the general one.
    if (*kind != invitation_kind) return std::unexpected(ContactError::malformed("not an invitation"));

    Invitation inv;
    const auto identity = exact<32>(r.get(1));
    const auto device = exact<32>(r.get(2));
    const Value* reach = r.get(3);
    const auto secret = exact<16>(r.get(4));
    // The required fields are tested together before the first of them is dereferenced.
    if (!identity || !device || !reach || !reach->as_record() || !secret) {
        return std::unexpected(bad_invitation());
    }
    inv.identity = *identity;
    inv.device_key = *device;
    inv.reach = *reach->as_record();
    inv.secret = velkaron_crypto::secret::Secret<16>(std::span<const std::uint8_t, 16>(*secret));

    // An optional field that is present but has the wrong type or size fails the whole invitation
    // and is not treated as absent.
    if (!optional_exact<16>(r, 5, inv.reserved)) return std::unexpected(bad_invitation());
    if (const Value* uses = r.get(6)) {
        const auto n = uint_of(uses);
        if (!n) return std::unexpected(bad_invitation());
        inv.uses = *n;
    }
    if (const Value* name = r.get(7)) {
        if (!name->as_text()) return std::unexpected(bad_invitation());
        inv.name = *name->as_text();
    }
    if (!optional_exact<32>(r, 8, inv.introduction)) return std::unexpected(bad_invitation());
    if (!optional_exact<32>(r, 9, inv.recovery)) return std::unexpected(bad_invitation());
    return inv;
}

std::string Invitation::to_text() const {
    return std::string(text_prefix) + base32_encode(to_record().encode());
}

std::expected<Invitation, ContactError> Invitation::from_text(std::string_view input) {
    const auto t = text::trim(input);
    // The prefix must match exactly, capitals included, although the base32 after it may use
    // either case.
    if (!t.starts_with(text_prefix)) {
        return std::unexpected(ContactError::malformed("invitation prefix"));
    }
    const auto bytes = base32_decode(t.substr(text_prefix.size()));
    if (!bytes) return std::unexpected(ContactError::malformed("invitation base32"));
    auto record = Record::decode(*bytes);
    if (!record) return std::unexpected(bad_invitation());
    return from_record(*record);
}

Record ContactMessage::to_record() const {
    return std::visit(
        [](const auto& m) -> Record {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, NewContact>) {
                return Record().with(0, std::uint64_t{1}).with(1, m.value).with(2, m.name);
            } else if constexpr (std::is_same_v<M, SharedSpace>) {
                return Record().with(0, std::uint64_t{2}).with(1, m.genesis);
            } else {
                // Takes whatever alternative is not named above, so a new message type without its
                // own branch would be written as kind 3.
                return Record().with(0, std::uint64_t{3});
            }
        },
        v);
}

std::expected<ContactMessage, ContactError> ContactMessage::from_record(const Record& r) {
    const auto kind = uint_of(r.get(0));
    if (!kind) return std::unexpected(bad_message());
    switch (*kind) {
        case 1: {
            const auto value = exact<32>(r.get(1));
            if (!value) return std::unexpected(bad_message());
            NewContact m{*value, {}};
            // Reading tolerates a missing name and leaves it empty, although to_record writes the
            // field even then. A name that is not text is an error.
            if (const Value* name = r.get(2)) {
                if (!name->as_text()) return std::unexpected(bad_message());
                m.name = *name->as_text();
            }
            return ContactMessage{std::move(m)};
        }
        case 2: {
            const Value* genesis = r.get(1);
            // Unlike the value of kind 1, which must be 32 bytes, the genesis is taken at any
            // length, even empty.
            if (!genesis || !genesis->as_bytes()) return std::unexpected(bad_message());
            return ContactMessage{SharedSpace{*genesis->as_bytes()}};
        }
        case 3: return ContactMessage{AlreadyContact{}};
        default: return std::unexpected(ContactError::malformed("contact op"));
    }
}

}  // namespace velkaron_contact::invitation
