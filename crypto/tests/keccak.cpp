// Keccak and the SHA-3 functions against OpenSSL's one-shot digests.

#include "crypto/keccak.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_crypto::keccak {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t salt) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + salt * 7 + 1);
    return b;
}

Bytes openssl_digest(const EVP_MD* md, const Bytes& in, std::size_t out_len) {
    Bytes out(out_len);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
    if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) {
        EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
    } else {
        unsigned int len = 0;
        EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
        EXPECT_EQ(len, out_len);
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

// Lengths around each rate (72, 136, 168) and several blocks.
const std::size_t lengths[] = {0,   1,   7,   8,   71,  72,  73,   135, 136,
                               137, 167, 168, 169, 335, 336, 1000, 4097};

TEST(Keccak, FixedDigestsMatchOpenssl) {
    for (std::size_t n : lengths) {
        const Bytes in = pattern(n, 1);
        const auto a = sha3_256(in);
        EXPECT_EQ(Bytes(a.begin(), a.end()), openssl_digest(EVP_sha3_256(), in, 32)) << n;
        const auto b = sha3_512(in);
        EXPECT_EQ(Bytes(b.begin(), b.end()), openssl_digest(EVP_sha3_512(), in, 64)) << n;
    }
}

TEST(Keccak, ShakeMatchesOpensslForManyOutputLengths) {
    for (std::size_t n : lengths) {
        const Bytes in = pattern(n, 2);
        for (std::size_t out_len : {std::size_t{1}, std::size_t{32}, std::size_t{168},
                                    std::size_t{169}, std::size_t{600}}) {
            Bytes a(out_len), b(out_len);
            shake128(in, a);
            shake256(in, b);
            EXPECT_EQ(a, openssl_digest(EVP_shake128(), in, out_len)) << n << " " << out_len;
            EXPECT_EQ(b, openssl_digest(EVP_shake256(), in, out_len)) << n << " " << out_len;
        }
    }
}

// Absorbing in pieces gives the one-shot digest, whatever the cut points.
TEST(Keccak, AbsorbInPiecesEqualsOneShot) {
    const Bytes in = pattern(1000, 3);
    const std::vector<std::vector<std::size_t>> cuts = {
        {1, 1, 1, 997}, {135, 1, 864}, {136, 136, 728}, {167, 2, 831}, {8, 9, 10, 973}, {1000}};
    for (const auto& pieces : cuts) {
        Sha3_256 h256;
        Sha3_512 h512;
        Shake128 x128;
        Shake256 x256;
        std::size_t at = 0;
        for (std::size_t len : pieces) {
            const std::span<const std::uint8_t> piece(in.data() + at, len);
            h256.update(piece);
            h512.update(piece);
            x128.absorb(piece);
            x256.absorb(piece);
            at += len;
        }
        ASSERT_EQ(at, in.size());
        EXPECT_EQ(h256.finish(), sha3_256(in));
        EXPECT_EQ(h512.finish(), sha3_512(in));
        Bytes a(200), b(200), a1(200), b1(200);
        x128.squeeze(a);
        x256.squeeze(b);
        shake128(in, a1);
        shake256(in, b1);
        EXPECT_EQ(a, a1);
        EXPECT_EQ(b, b1);
    }
}

// Squeezing in pieces of any sizes gives the same stream as one squeeze.
TEST(Keccak, SqueezeInPiecesEqualsOneShot) {
    const Bytes in = pattern(50, 4);
    const std::vector<std::size_t> pieces = {1, 7, 160, 168, 169, 3, 0, 336, 2, 500, 135, 136};
    std::size_t total = 0;
    for (std::size_t p : pieces) total += p;
    const Bytes want128 = openssl_digest(EVP_shake128(), in, total);
    const Bytes want256 = openssl_digest(EVP_shake256(), in, total);
    Shake128 x128;
    Shake256 x256;
    x128.absorb(in);
    x256.absorb(in);
    Bytes got128, got256;
    for (std::size_t p : pieces) {
        Bytes a(p), b(p);
        x128.squeeze(a);
        x256.squeeze(b);
        got128.insert(got128.end(), a.begin(), a.end());
        got256.insert(got256.end(), b.begin(), b.end());
    }
    EXPECT_EQ(got128, want128);
    EXPECT_EQ(got256, want256);
}

TEST(Keccak, BlockSqueezeContinuesTheStream) {
    const Bytes in = pattern(34, 5);
    const Bytes want = openssl_digest(EVP_shake128(), in, 168 * 5 + 10);
    Shake128 x;
    x.absorb(in);
    Bytes got(168 * 5 + 10);
    x.squeeze_blocks(std::span(got.data(), 168 * 3));
    x.squeeze_blocks(std::span(got.data() + 168 * 3, 168));
    x.squeeze(std::span(got.data() + 168 * 4, 168 + 10));
    EXPECT_EQ(got, want);
}

TEST(Keccak, ResetStartsAFreshHash) {
    Shake256 x;
    x.absorb(pattern(10, 6));
    Bytes junk(5);
    x.squeeze(junk);
    x.reset();
    const Bytes in = pattern(20, 7);
    x.absorb(in);
    Bytes a(64), b(64);
    x.squeeze(a);
    shake256(in, b);
    EXPECT_EQ(a, b);
}

TEST(KeccakDeathTest, AbsorbAfterSqueezeStops) {
    EXPECT_DEATH(
        {
            Shake128 x;
            Bytes out(1);
            x.squeeze(out);
            x.absorb(out);
        },
        "absorbs only before it squeezes");
}

}  // namespace
}  // namespace velkaron_crypto::keccak
