#include "crypto/sign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "crypto/random.hpp"
#include "crypto/sign_together.hpp"
#include "encoding/signed.hpp"

namespace velkaron_crypto::sign {
namespace {

using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

// The group order L, little-endian.
constexpr Scalar group_order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The identity point (0, 1), canonically encoded.
constexpr Point identity = {1};

// The y coordinates (little-endian, sign bit cleared) of every encoding of a
// point whose order divides 8: 0 (order 4), 1 (order 1), the two order-8
// values, p - 1 (order 2), and p and p + 1, the non-canonical forms of 0 and 1.
// Larger non-canonical forms of these would exceed 2^255 - 1.
constexpr std::array<Point, 7> small_order_y = {{
    {0x00},
    {0x01},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

bool is_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// s < L, comparing from the most significant byte. s is public.
bool is_canonical_scalar(std::span<const std::uint8_t, 32> s) {
    for (std::size_t i = 32; i-- > 0;) {
        if (s[i] < group_order[i]) return true;
        if (s[i] > group_order[i]) return false;
    }
    return false;
}

// P + P. Accepts any encoding that decodes to a curve point (non-canonical
// y and negative zero included) and writes the canonical encoding.
bool double_point(Point& out, const Point& p) {
    return crypto_core_ed25519_add(out.data(), p.data(), p.data()) == 0;
}

// [8]P, or false when the bytes are not a curve point.
bool times_eight(Point& out, std::span<const std::uint8_t, 32> p) {
    Point a;
    std::memcpy(a.data(), p.data(), 32);
    Point b;
    return double_point(b, a) && double_point(a, b) && double_point(out, a);
}

// [s]B for s below L; the identity for s = 0 (which libsodium refuses).
void base_times(Point& out, const Scalar& s) {
    if (is_zero(s) || crypto_scalarmult_ed25519_base_noclamp(out.data(), s.data()) != 0) {
        out = identity;
    }
}

// The full ZIP-215 check, for what the strict check of libsodium refused:
// [8][s]B = [8]R + [8][k]A, computed as [8s mod L]B = [8]R + [k]([8]A), where
// [8]A lies in the prime-order subgroup and is not the identity.
bool verify_cofactored(std::span<const std::uint8_t, 32> key, const Scalar& k,
                       std::span<const std::uint8_t, 32> r, const Scalar& s) {
    Point eight_a;
    if (!times_eight(eight_a, key)) return false;
    if (eight_a == identity) return false;
    Point eight_r;
    if (!times_eight(eight_r, r)) return false;

    Point k_eight_a;
    if (is_zero(k) ||
        crypto_scalarmult_ed25519_noclamp(k_eight_a.data(), k.data(), eight_a.data()) != 0) {
        // k is reduced below L and [8]A has order L, so only k = 0 gives the identity.
        k_eight_a = identity;
    }
    Point right;
    if (crypto_core_ed25519_add(right.data(), eight_r.data(), k_eight_a.data()) != 0) return false;

    Scalar eight = {8};
    Scalar eight_s;
    crypto_core_ed25519_scalar_mul(eight_s.data(), s.data(), eight.data());
    Point left;
    base_times(left, eight_s);
    // Both sides are canonical encodings, so equal points have equal bytes.
    return left == right;
}

Scalar challenge(std::span<const std::uint8_t, 32> r, std::span<const std::uint8_t, 32> key,
                 Bytes message) {
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, r.data(), 32);
    crypto_hash_sha512_update(&state, key.data(), 32);
    crypto_hash_sha512_update(&state, message.data(), message.size());
    std::array<std::uint8_t, 64> wide;
    crypto_hash_sha512_final(&state, wide.data());
    Scalar k;
    crypto_core_ed25519_scalar_reduce(k.data(), wide.data());
    return k;
}

char hex_digit(unsigned v) {
    return "0123456789abcdef"[v & 15];
}

}  // namespace

// ---- keys ----

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
    ensure_sodium();
    SigningKey key;
    crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed.data());
    return key;
}

SigningKey SigningKey::generate() {
    const auto seed = random::random_secret<32>();
    return from_seed(seed);
}

secret::Secret32 SigningKey::seed() const noexcept {
    return secret_.slice<0, 32>();
}

Signature SigningKey::sign(Bytes message) const {
    Signature signature;
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
    return signature;
}

void SigningKey::sign_object(velkaron_encoding::signed_::SignedObject& object) const {
    sign::sign_object(object, {std::cref(*this)});
}

std::string SigningKey::debug() const {
    std::string out = "SigningKey { public: \"";
    for (std::size_t i = 0; i < 8; ++i) {
        out += hex_digit(public_[i] >> 4);
        out += hex_digit(public_[i]);
    }
    out += "..\" }";
    return out;
}

// ---- verification ----

bool is_small_order(std::span<const std::uint8_t, 32> public_key) noexcept {
    // Compares every candidate in full, ignoring the sign bit (the x sign of
    // a small-order point never changes its order).
    bool found = false;
    for (const auto& y : small_order_y) {
        std::uint8_t difference = 0;
        for (std::size_t i = 0; i < 31; ++i) difference |= public_key[i] ^ y[i];
        difference |= (public_key[31] & 0x7f) ^ y[31];
        found |= difference == 0;
    }
    return found;
}

std::expected<void, error::Error> verify(std::span<const std::uint8_t, 32> public_key,
                                         Bytes message,
                                         std::span<const std::uint8_t, 64> signature) {
    ensure_sodium();
    const auto refused = std::unexpected(error::Error::bad_signature());
    if (is_small_order(public_key)) return refused;
    const auto r = signature.first<32>();
    const auto s_bytes = signature.last<32>();
    if (!is_canonical_scalar(s_bytes)) return refused;
    // Put off for a caller checking many together, who acts on the answer
    // again if their sum fails.
    if (ChecksTogether* together = ChecksTogether::open_here();
        together && together->keep(public_key, r, s_bytes, challenge(r, public_key, message))) {
        return {};
    }

    // libsodium's check is stricter (canonical encodings, no small-order R,
    // the equation without the cofactor), so whatever it accepts passes the
    // rules here too; only what it refuses needs the full check.
    if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                    public_key.data()) == 0) {
        return {};
    }
    Scalar s;
    std::memcpy(s.data(), s_bytes.data(), 32);
    const Scalar k = challenge(r, public_key, message);
    if (!verify_cofactored(public_key, k, r, s)) return refused;
    return {};
}

// ---- signed objects ----

namespace {

// Signs through pointers: copying the keys would copy their secrets.
void sign_with(velkaron_encoding::signed_::SignedObject& object,
               std::vector<const SigningKey*> keys) {
    // Sorted by public key; of a key given twice, the first one given signs.
    const auto by_key = [](const SigningKey* a, const SigningKey* b) {
        return a->public_key() < b->public_key();
    };
    const auto same_key = [](const SigningKey* a, const SigningKey* b) {
        return a->public_key() == b->public_key();
    };
    std::stable_sort(keys.begin(), keys.end(), by_key);
    keys.erase(std::unique(keys.begin(), keys.end(), same_key), keys.end());

    std::vector<PublicKey> signer_keys;
    signer_keys.reserve(keys.size());
    for (const SigningKey* key : keys) signer_keys.push_back(key->public_key());
    const auto id = velkaron_encoding::signed_::object_id(object.body_bytes(), signer_keys);
    const auto message = velkaron_encoding::signed_::signing_message(id);

    std::vector<velkaron_encoding::signed_::ObjectSignature> signatures;
    signatures.reserve(keys.size());
    for (const SigningKey* key : keys) {
        signatures.push_back({key->public_key(), key->sign(message)});
    }
    object.replace_signatures(std::move(signatures));
}

}  // namespace

void sign_object(velkaron_encoding::signed_::SignedObject& object,
                 std::span<const SigningKey> keys) {
    std::vector<const SigningKey*> pointers;
    pointers.reserve(keys.size());
    for (const auto& key : keys) pointers.push_back(&key);
    sign_with(object, std::move(pointers));
}

void sign_object(velkaron_encoding::signed_::SignedObject& object,
                 std::initializer_list<std::reference_wrapper<const SigningKey>> keys) {
    std::vector<const SigningKey*> pointers;
    pointers.reserve(keys.size());
    for (const auto& key : keys) pointers.push_back(&key.get());
    sign_with(object, std::move(pointers));
}

void sign_object(velkaron_encoding::signed_::SignedObject& object,
                 std::span<const SigningKey* const> keys) {
    sign_with(object, std::vector<const SigningKey*>(keys.begin(), keys.end()));
}

std::expected<std::vector<PublicKey>, error::Error> verify_object(
    const velkaron_encoding::signed_::SignedObject& object, Unsigned unsigned_) {
    const auto& signatures = object.signatures();
    if (signatures.empty() && unsigned_ == Unsigned::refuse) {
        return std::unexpected(error::Error::bad_signature());
    }
    const auto message = object.signing_message();
    std::vector<PublicKey> signers;
    signers.reserve(signatures.size());
    for (const auto& signature : signatures) {
        if (auto ok = verify(signature.key, message, signature.signature); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        signers.push_back(signature.key);
    }
    return signers;
}

std::expected<void, error::Error> verify_object_signature(
    const velkaron_encoding::signed_::SignedObject& object,
    const velkaron_encoding::signed_::ObjectSignature& signature) {
    return verify(signature.key, object.signing_message(), signature.signature);
}

}  // namespace velkaron_crypto::sign
