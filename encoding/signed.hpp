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

// A decoded body, which may hold an opened entry's plaintext (epoch keys and
// key operations included): its bytes and texts are wiped in place when it
// is dropped or assigned over (copies wipe theirs too).
class Body {
  public:
    explicit Body(value::Record record) noexcept : record_(std::move(record)) {}
    Body(const Body&) = default;
    Body(Body&&) noexcept = default;
    Body& operator=(const Body& other);
    Body& operator=(Body&& other) noexcept;
    ~Body();

    const value::Record& record() const noexcept { return record_; }
    const value::Record& operator*() const noexcept { return record_; }
    const value::Record* operator->() const noexcept { return &record_; }

  private:
    value::Record record_;
};

// Zeroes the record's bytes and texts where they lie, all the way down.
void wipe_record(value::Record& record) noexcept;

// The body of a signed object may be the plaintext of an opened entry, epoch
// keys and key operations included: its bytes are wiped in place when the
// object is dropped or assigned over (copies wipe theirs too). An object
// keeps its body encoded only (a held entry's body would otherwise be kept
// twice, the decoded form being several times the size of its bytes) and
// decodes it when asked.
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
    // The body decoded anew from its bytes (checked when the object was made).
    Body body() const;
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
    // decode, with the body it decoded on the way, for a reader that goes on
    // into the body and need not decode it again.
    struct WithBody;
    static std::expected<WithBody, error::Error> decode_with_body(std::span<const std::uint8_t> bytes);

    friend bool operator==(const SignedObject& a, const SignedObject& b) {
        return a.body_bytes_ == b.body_bytes_ && a.signatures_ == b.signatures_;
    }

  private:
    SignedObject(std::vector<std::uint8_t> body_bytes, std::vector<ObjectSignature> signatures);
    // Zeroes the body's bytes where they lie.
    void wipe() noexcept;

    std::vector<std::uint8_t> body_bytes_;
    std::vector<ObjectSignature> signatures_;
};

struct SignedObject::WithBody {
    SignedObject object;
    Body body;
};

// BLAKE3 of {1: body bytes, 2: [key, ...]} with the keys in the order given.
ObjectId object_id(std::span<const std::uint8_t> body_bytes, std::span<const PublicKey> keys);
// "velkaron sig 1" followed by the id.
SigningMessage signing_message(std::span<const std::uint8_t, 32> id);

}  // namespace velkaron_encoding::signed_
