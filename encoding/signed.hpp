#pragma once
// Signed objects: a canonical body record with Ed25519 signatures sorted by
// key, the object id over the body and the signer set, and the message every
// signer signs. (The namespace is `signed_` because `signed` is a keyword.)

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/error.hpp"
#include "encoding/value.hpp"

namespace velkaron_encoding::signed_ {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using ObjectId = std::array<std::uint8_t, 32>;
using SigningMessage = std::array<std::uint8_t, 46>;

// The kind number of a signed object record.
inline constexpr std::uint64_t signed_object_kind = 1;
// The 14 bytes that begin every signing message.
inline constexpr std::string_view signing_prefix = "velkaron sig 1";
inline constexpr std::size_t signing_message_size = 46;

// One signature of a signed object: {1: key (32 bytes), 2: signature (64 bytes)}.
struct ObjectSignature {
    PublicKey key{};
    Signature signature{};

    value::Record to_record() const;
    static std::expected<ObjectSignature, error::Error> from_record(const value::Record& record);

    friend bool operator==(const ObjectSignature&, const ObjectSignature&) = default;
};

// The body of a signed object may be the plaintext of an opened entry, epoch
// keys and key operations included: its bytes and texts are wiped in place
// when the object is dropped or assigned over (copies wipe theirs too).
class SignedObject {
  public:
    // An object with this body (encoded now) and no signatures.
    explicit SignedObject(value::Record body);
    SignedObject(const SignedObject&) = default;
    SignedObject(SignedObject&&) noexcept = default;
    SignedObject& operator=(const SignedObject& other);
    SignedObject& operator=(SignedObject&& other) noexcept;
    ~SignedObject();
    static SignedObject make(value::Record body) { return SignedObject(std::move(body)); }
    // An object over body bytes that must be exactly one canonical record.
    static std::expected<SignedObject, error::DecodeError> from_body(
        std::span<const std::uint8_t> body_bytes);

    const std::vector<std::uint8_t>& body_bytes() const noexcept { return body_bytes_; }
    const value::Record& body() const noexcept { return body_; }
    // In strictly ascending order of key.
    const std::vector<ObjectSignature>& signatures() const noexcept { return signatures_; }
    // The keys of the present signatures, in stored (ascending) order.
    std::vector<PublicKey> signer_keys() const;

    // Puts the signature in its place by key, replacing one with the same key.
    void add_signature(ObjectSignature signature);
    // Replaces all signatures (sorted here; for a repeated key the last wins).
    void replace_signatures(std::vector<ObjectSignature> signatures);

    ObjectId id() const;
    SigningMessage signing_message() const;

    // {0: 1, 1: body bytes, 2: [signature records]}.
    value::Record to_record() const;
    static std::expected<SignedObject, error::Error> from_record(const value::Record& record);
    std::vector<std::uint8_t> encode() const;
    static std::expected<SignedObject, error::Error> decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const SignedObject& a, const SignedObject& b) {
        return a.body_bytes_ == b.body_bytes_ && a.signatures_ == b.signatures_;
    }

  private:
    SignedObject(std::vector<std::uint8_t> body_bytes, value::Record body,
                 std::vector<ObjectSignature> signatures);
    // Zeroes the body's bytes and texts where they lie.
    void wipe() noexcept;

    std::vector<std::uint8_t> body_bytes_;
    value::Record body_;
    std::vector<ObjectSignature> signatures_;
};

// BLAKE3 of {1: body bytes, 2: [key, ...]} with the keys in the order given.
ObjectId object_id(std::span<const std::uint8_t> body_bytes, std::span<const PublicKey> keys);
// "velkaron sig 1" followed by the id.
SigningMessage signing_message(std::span<const std::uint8_t, 32> id);

}  // namespace velkaron_encoding::signed_
