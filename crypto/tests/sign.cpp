// Ed25519: RFC 8032 vectors, agreement with OpenSSL, and verification by the
// ZIP-215 rules with the refusal of small-order keys.

#include "crypto/sign.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <sstream>
#include <string>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/tests/forged_signatures.hpp"
#include "crypto/tests/hex.hpp"

namespace velkaron_crypto::sign {
namespace {

using testing::as_bytes;
using testing::hex;
using testing::unhex;
using testing::unhex_array;

using namespace forged;

struct Rfc8032Case {
    const char* name;
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

const Rfc8032Case rfc8032_cases[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98"
     "fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
     "79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
     "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
     "1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
     "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
     "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
     "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
     "aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
     "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
     "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
     "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
     "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc"
     "2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
     "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
     "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
     "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429e"
     "c96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
     "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c"
     "42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
     "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
     "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
     "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
     "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
     "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
     "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
     "6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
     "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
     "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1"
     "369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
     "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c"
     "0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
     "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
};

class Ed25519 : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(Ed25519, Rfc8032Vectors) {
    for (const auto& c : rfc8032_cases) {
        SCOPED_TRACE(c.name);
        const auto key = SigningKey::from_seed(unhex_array<32>(c.seed));
        EXPECT_EQ(hex(key.public_key()), c.public_key);
        const auto message = unhex(c.message);
        const auto signature = key.sign(message);
        EXPECT_EQ(hex(signature), c.signature);
        EXPECT_TRUE(accepted(key.public_key(), message, signature));
        // The same seed always gives the same key.
        EXPECT_EQ(SigningKey::from_seed(unhex_array<32>(c.seed)).public_key(), key.public_key());
        EXPECT_EQ(hex(key.seed().bytes()), c.seed);
    }
    EXPECT_EQ(unhex(rfc8032_cases[3].message).size(), 1023u);
}

TEST_F(Ed25519, AgreesWithOpenSsl) {
    for (const std::size_t length : {0u, 1u, 46u, 200u, 5000u}) {
        SCOPED_TRACE(length);
        const auto seed = random::random_secret<32>();
        const auto key = SigningKey::from_seed(seed);
        std::vector<std::uint8_t> message(length);
        random::fill_random(message);

        EVP_PKEY* pkey =
            EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
        ASSERT_NE(pkey, nullptr);
        std::array<std::uint8_t, 32> openssl_public;
        std::size_t public_length = openssl_public.size();
        EVP_PKEY_get_raw_public_key(pkey, openssl_public.data(), &public_length);
        Signature openssl_signature;
        std::size_t signature_length = openssl_signature.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey), 1);
        ASSERT_EQ(EVP_DigestSign(ctx, openssl_signature.data(), &signature_length, message.data(),
                                 message.size()),
                  1);
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(pkey);

        EXPECT_EQ(openssl_public, key.public_key());
        EXPECT_EQ(openssl_signature, key.sign(message));
        EXPECT_TRUE(accepted(key.public_key(), message, openssl_signature));
    }
}

TEST_F(Ed25519, ChangesAreRefused) {
    const auto& c = rfc8032_cases[2];
    const auto key = unhex_array<32>(c.public_key);
    const auto message = unhex(c.message);
    const auto signature = unhex_array<64>(c.signature);
    ASSERT_TRUE(accepted(key, message, signature));

    auto changed_message = message;
    changed_message[1] ^= 0x01;
    EXPECT_FALSE(accepted(key, changed_message, signature));
    EXPECT_FALSE(accepted(key, {}, signature));
    for (const std::size_t byte : {0u, 5u, 31u, 32u, 40u, 62u}) {
        auto changed = signature;
        changed[byte] ^= 0x01;
        EXPECT_FALSE(accepted(key, message, changed)) << byte;
    }
    auto other_key = key;
    other_key[0] ^= 0x01;
    EXPECT_FALSE(accepted(other_key, message, signature));
    // Another signer's valid key.
    EXPECT_FALSE(accepted(unhex_array<32>(rfc8032_cases[1].public_key), message, signature));
    // y = 2 is not the y coordinate of any curve point.
    Point undecodable{2};
    EXPECT_FALSE(accepted(undecodable, message, signature));
}

TEST_F(Ed25519, ScalarAtOrAboveTheOrderIsRefused) {
    const auto& c = rfc8032_cases[2];
    const auto key = unhex_array<32>(c.public_key);
    const auto message = unhex(c.message);
    const auto signature = unhex_array<64>(c.signature);

    // s + L satisfies the same equation, so only the range check refuses it.
    auto plus_order = signature;
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        carry += unsigned(plus_order[32 + i]) + group_order[i];
        plus_order[32 + i] = static_cast<std::uint8_t>(carry);
        carry >>= 8;
    }
    EXPECT_FALSE(accepted(key, message, plus_order));
    auto at_order = signature;
    std::copy(group_order.begin(), group_order.end(), at_order.begin() + 32);
    EXPECT_FALSE(accepted(key, message, at_order));
    auto top_bits = signature;
    top_bits[63] |= 0xe0;
    EXPECT_FALSE(accepted(key, message, top_bits));
}

TEST_F(Ed25519, SmallOrderTableIsTheWholeTorsionGroup) {
    // The eight points of order dividing 8 are exactly what the canonical
    // encodings in the table decode to; the non-canonical ones repeat them.
    const Point identity{1};
    std::vector<Point> points;
    for (const auto& encoding : small_order_encodings()) {
        Point p = add(encoding, identity);  // decodes and re-encodes canonically
        Point q = p;
        for (int i = 0; i < 3; ++i) q = add(q, q);
        EXPECT_EQ(q, identity) << hex(encoding);
        EXPECT_TRUE(is_small_order(encoding)) << hex(encoding);
        if (std::find(points.begin(), points.end(), p) == points.end()) points.push_back(p);
    }
    EXPECT_EQ(points.size(), 8u);
    for (int i = 0; i < 64; ++i) {
        EXPECT_FALSE(is_small_order(SigningKey::generate().public_key()));
    }
}

TEST_F(Ed25519, SmallOrderKeysAreRefusedEvenWhenTheEquationHolds) {
    // With R the identity and s = 0, [8][s]B = [8]R + [8][k]A holds for any
    // A of small order: only the system's own rule refuses these keys.
    const auto message = as_bytes("any message");
    Signature signature{};
    signature[0] = 1;
    for (const auto& key : small_order_encodings()) {
        EXPECT_FALSE(accepted(key, message, signature)) << hex(key);
    }
}

TEST_F(Ed25519, CofactoredEquationAcceptsWhatStrictCheckRefuses) {
    const auto seed = random::random_bytes<32>();
    const auto key = SigningKey::from_seed(seed);
    const Point a = key.public_key();
    const auto message = as_bytes("velkaron sig 1 and an id");

    // R of small order in every encoding, canonical or not: [8]R is the
    // identity, so s = k a satisfies the cofactored equation.
    for (const auto& r : small_order_encodings()) {
        const auto signature = forge(seed, a, r, Scalar{}, message);
        EXPECT_TRUE(accepted(a, message, signature)) << hex(r);
        EXPECT_FALSE(strictly_accepted(a, message, signature)) << hex(r);
    }

    // A mixed-order R: rB plus a point of order 8.
    const Scalar r_log = random_scalar();
    Point r_b;
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r_b.data(), r_log.data()), 0);
    const Point mixed_r = add(r_b, unhex_array<32>(small_order_y[3]));
    const auto mixed = forge(seed, a, mixed_r, r_log, message);
    EXPECT_TRUE(accepted(a, message, mixed));
    EXPECT_FALSE(strictly_accepted(a, message, mixed));
    // The honest R = rB with the same s is a plain valid signature.
    const auto plain = forge(seed, a, r_b, r_log, message);
    EXPECT_TRUE(accepted(a, message, plain));
    EXPECT_TRUE(strictly_accepted(a, message, plain));

    // A mixed-order key: A + T signs with s = r + k a, since [8]T vanishes. The strict
    // equation holds too when [k]T vanishes, that is when k is a multiple of 8 (T has order
    // 8): draw r until it is not, so the refusal is certain.
    const Point mixed_a = add(a, unhex_array<32>(small_order_y[4]));
    EXPECT_FALSE(is_small_order(mixed_a));
    Scalar key_r_log = r_log;
    Point key_r_b = r_b;
    while ((challenge(mixed_a, key_r_b, message)[0] & 7) == 0) {
        key_r_log = random_scalar();
        ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(key_r_b.data(), key_r_log.data()), 0);
    }
    const auto by_mixed_key = forge(seed, mixed_a, key_r_b, key_r_log, message);
    EXPECT_TRUE(accepted(mixed_a, message, by_mixed_key));
    EXPECT_FALSE(strictly_accepted(mixed_a, message, by_mixed_key));

    // The same forgeries with the message changed are refused.
    const auto other = as_bytes("velkaron sig 1 and an iD");
    EXPECT_FALSE(accepted(a, other, mixed));
    EXPECT_FALSE(accepted(mixed_a, other, by_mixed_key));
    EXPECT_FALSE(accepted(a, other, forge(seed, a, Point{1}, Scalar{}, message)));
}

TEST_F(Ed25519, DebugFormShowsOnlyThePublicKeyPrefix) {
    const auto key = SigningKey::from_seed(unhex_array<32>(rfc8032_cases[0].seed));
    EXPECT_EQ(key.debug(), "SigningKey { public: \"d75a980182b10ab7..\" }");
    std::ostringstream out;
    out << key;
    EXPECT_EQ(out.str(), key.debug());
    EXPECT_EQ(out.str().find("9d61b1"), std::string::npos);
}

TEST_F(Ed25519, GeneratedKeysDifferAndSign) {
    const auto a = SigningKey::generate();
    const auto b = SigningKey::generate();
    EXPECT_NE(a.public_key(), b.public_key());
    const auto message = as_bytes("hello");
    EXPECT_TRUE(accepted(a.public_key(), message, a.sign(message)));
    EXPECT_FALSE(accepted(b.public_key(), message, a.sign(message)));
    // Signing is deterministic.
    EXPECT_EQ(a.sign(message), a.sign(message));
}

}  // namespace
}  // namespace velkaron_crypto::sign
