/*
 * Checks that encryption depends only on the secret and the plaintext, so equal input gives equal
 * ciphertext, id and key. The tests encrypt reproducible noise and decrypt it again, then damage
 * the key, the ciphertext or its length and expect one kind of error. The last test pins the
 * printed forms.
 */
#include "blob/convergent.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "crypto/derive.hpp"
#include "encoding/text.hpp"
#include "support.hpp"

namespace velkaron_blob::testing {
namespace {

using convergent::decrypt;
using convergent::encrypt;

TEST(BlobConvergent, EqualPlaintextsConvergeUnderOneSecretOnly) {
    const auto plain = noise(1000, 1);
    const auto a = encrypt(test_secret(1), plain);
    const auto b = encrypt(test_secret(1), plain);
    const auto c = encrypt(test_secret(2), plain);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.key, b.key);
    EXPECT_NE(a.id, c.id);
    EXPECT_NE(a.key, c.key);
    EXPECT_EQ(a.bytes.size(), plain.size() + 16);
    EXPECT_EQ(a.id, object_id(a.bytes));
    // The id covers the ciphertext, not the plaintext, so stored bytes can be checked against
    // their id without a key.
    EXPECT_EQ(a.id, velkaron_crypto::derive::hash(a.bytes));
    // The key is the keyed hash under the derived secret.
    std::array<std::uint8_t, 32> epoch{};
    epoch.fill(1);
    const auto secret = velkaron_crypto::derive::derive(
        velkaron_crypto::derive::DeriveContext::Convergence, epoch);
    const auto key = velkaron_crypto::derive::keyed_hash(secret.bytes(), plain);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), a.key.bytes().begin()));
    EXPECT_EQ(*decrypt(a.key.bytes(), a.bytes), plain);
}

TEST(BlobConvergent, EmptyPlaintextIsTheTagAlone) {
    const auto e = encrypt(test_secret(), {});
    EXPECT_EQ(e.bytes.size(), 16u);
    auto plain = decrypt(e.key.bytes(), e.bytes);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->empty());
}

TEST(BlobConvergent, AnyFlippedBitIsDecrypt) {
    const auto e = encrypt(test_secret(), noise(300, 2));
    // Bit 1000 is bit 0 of byte 125 and of key byte 125 % 32 = 29. The last, 2405, is bit 5 of
    // byte 300, the first byte of the tag behind 300 bytes of ciphertext.
    for (const std::size_t bit : {0u, 7u, 1000u, 300u * 8 + 5}) {
        auto key = e.key;
        auto bytes = e.bytes;
        key[bit / 8 % 32] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        // Each call pairs one damaged part with one intact part, so either change alone must fail.
        EXPECT_TRUE(decrypt(key.bytes(), e.bytes).error().is<error::BlobError::Decrypt>());
        EXPECT_TRUE(decrypt(e.key.bytes(), bytes).error().is<error::BlobError::Decrypt>());
    }
    // Both lengths are shorter than the 16-byte tag, so there is no whole tag to check.
    for (const std::size_t len : {0u, 15u}) {
        auto r = decrypt(e.key.bytes(), std::span(e.bytes).first(len));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "chunk did not decrypt");
    }
}

TEST(BlobConvergent, TextsShowNoSecretByte) {
    std::ostringstream out;
    out << test_secret();
    EXPECT_EQ(out.str(), "ConvergenceSecret(..)");
    EXPECT_EQ(test_secret().debug(), "ConvergenceSecret(..)");
    const auto e = encrypt(test_secret(), noise(10, 3));
    // The length is that of the ciphertext: 10 + 16 = 26. The id is shown in hex, but the key does
    // not appear.
    EXPECT_EQ(e.debug(), "Encrypted { id: " + velkaron_encoding::text::hex(e.id) + ", len: 26 }");
}

}  // namespace
}  // namespace velkaron_blob::testing
