#pragma once
// Signatures made by hand for the tests of the cofactored check: points of
// small order, mixed-order keys and R values, and s computed for any R.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/sign.hpp"
#include "crypto/tests/hex.hpp"

namespace velkaron_crypto::sign::forged {

using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;
using testing::unhex_array;

// The group order L, little-endian.
inline constexpr Scalar group_order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Every encoding that decodes to a point of order dividing 8: the seven
// y values below (sign bit clear), each also with the sign bit set.
inline const char* const small_order_y[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p, i.e. 0
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1, i.e. 1
};

inline std::vector<Point> small_order_encodings() {
    std::vector<Point> out;
    for (const char* y : small_order_y) {
        auto p = unhex_array<32>(y);
        out.push_back(p);
        p[31] |= 0x80;
        out.push_back(p);
    }
    return out;
}

inline Point add(const Point& a, const Point& b) {
    Point out;
    EXPECT_EQ(crypto_core_ed25519_add(out.data(), a.data(), b.data()), 0);
    return out;
}

inline Scalar random_scalar() {
    std::array<std::uint8_t, 64> wide;
    random::fill_random(wide);
    Scalar s;
    crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
    return s;
}

inline Scalar reduce(std::span<const std::uint8_t, 64> wide) {
    Scalar s;
    crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
    return s;
}

// The secret scalar a of a seed, reduced mod L (RFC 8032 key generation).
inline Scalar secret_scalar(std::span<const std::uint8_t, 32> seed) {
    std::array<std::uint8_t, 64> h;
    crypto_hash_sha512(h.data(), seed.data(), 32);
    std::array<std::uint8_t, 64> wide{};
    std::copy(h.begin(), h.begin() + 32, wide.begin());
    wide[0] &= 248;
    wide[31] &= 127;
    wide[31] |= 64;
    return reduce(wide);
}

// A signature with the given R bytes: s = r + k a, where r is R's discrete
// log (0 for a point of small order, whose [8]R is the identity).
// k = H(R || A || M) reduced: the scalar the key is multiplied by in the equation.
inline Scalar challenge(const Point& public_key, const Point& r, Bytes message) {
    std::vector<std::uint8_t> input(r.begin(), r.end());
    input.insert(input.end(), public_key.begin(), public_key.end());
    input.insert(input.end(), message.begin(), message.end());
    std::array<std::uint8_t, 64> h;
    crypto_hash_sha512(h.data(), input.data(), input.size());
    return reduce(h);
}

inline Signature forge(std::span<const std::uint8_t, 32> seed, const Point& public_key, const Point& r,
                const Scalar& r_log, Bytes message) {
    const Scalar k = challenge(public_key, r, message);
    Scalar ka;
    crypto_core_ed25519_scalar_mul(ka.data(), k.data(), secret_scalar(seed).data());
    Scalar s;
    crypto_core_ed25519_scalar_add(s.data(), r_log.data(), ka.data());
    Signature signature;
    std::copy(r.begin(), r.end(), signature.begin());
    std::copy(s.begin(), s.end(), signature.begin() + 32);
    return signature;
}

inline bool accepted(std::span<const std::uint8_t, 32> key, Bytes message, const Signature& signature) {
    const auto result = verify(key, message, signature);
    if (!result) {
        EXPECT_EQ(result.error(), error::Error::bad_signature());
        EXPECT_EQ(result.error().message(), "invalid signature");
    }
    return result.has_value();
}

inline bool strictly_accepted(const Point& key, Bytes message, const Signature& signature) {
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       key.data()) == 0;
}

}  // namespace velkaron_crypto::sign::forged
