// Sealed boxes: round trips, the exact key schedule, tampering and records.

#include "crypto/seal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/derive.hpp"
#include "crypto/tests/byte_vectors.hpp"

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_crypto::seal {
namespace {

using hybrid::HybridKeyPair;
using hybrid::HybridPublicKey;
using testing::text;
using velkaron_crypto::seal::Sealed;
using velkaron_encoding::error::SchemaError;
using velkaron_encoding::value::Record;
using Bytes = std::vector<std::uint8_t>;

class SealTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pair_ = new HybridKeyPair(HybridKeyPair::from_seed(text("seal test recipient")));
        other_ = new HybridKeyPair(HybridKeyPair::from_seed(text("someone else")));
    }
    static void TearDownTestSuite() {
        delete pair_;
        delete other_;
    }
    static const HybridKeyPair& pair() { return *pair_; }
    static const HybridKeyPair& other() { return *other_; }
    static HybridKeyPair* pair_;
    static HybridKeyPair* other_;
};
HybridKeyPair* SealTest::pair_ = nullptr;
HybridKeyPair* SealTest::other_ = nullptr;

TEST_F(SealTest, RoundTripsForManySizes) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{5000}}) {
        Bytes plaintext(n);
        for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 3);
        for (const Bytes& ad : {Bytes{}, text("identity key")}) {
            const Sealed box = seal::seal(pair().public_key(), plaintext, ad);
            EXPECT_EQ(box.aead_output().size(), n + 16);
            const auto opened = seal::open(pair(), box, ad);
            ASSERT_TRUE(opened.has_value()) << n;
            EXPECT_EQ(*opened, plaintext);
        }
    }
}

TEST_F(SealTest, FreshRandomnessEachTime) {
    const Bytes plaintext = text("same message"), ad = text("ad");
    const Sealed a = seal::seal(pair().public_key(), plaintext, ad);
    const Sealed b = seal::seal(pair().public_key(), plaintext, ad);
    EXPECT_NE(a.ephemeral(), b.ephemeral());
    EXPECT_NE(Bytes(a.kem_ciphertext().begin(), a.kem_ciphertext().end()),
              Bytes(b.kem_ciphertext().begin(), b.kem_ciphertext().end()));
    EXPECT_NE(a.encode(), b.encode());
    EXPECT_EQ(*seal::open(pair(), a, ad), plaintext);
    EXPECT_EQ(*seal::open(pair(), b, ad), plaintext);
}

// Recomputes the box key from its definition over one 1248-byte input and
// opens the box with the bare AEAD.
TEST_F(SealTest, KeyScheduleIsExact) {
    const Bytes plaintext = text("wrap"), ad = text("recovery wrap 0123456789");
    const Sealed box = seal::seal(pair().public_key(), plaintext, ad);
    const auto k = *pair().kem_secret().decapsulate(box.kem_ciphertext());
    const auto d = pair().x25519_secret().diffie_hellman(box.ephemeral());
    const auto f = derive::hash(pair().public_key().encode());
    const auto a = derive::hash(ad);
    Bytes input;
    for (std::span<const std::uint8_t> part :
         {std::span<const std::uint8_t>(k.bytes()), std::span<const std::uint8_t>(d.bytes()),
          std::span<const std::uint8_t>(box.ephemeral()),
          std::span<const std::uint8_t>(box.kem_ciphertext()), std::span<const std::uint8_t>(f),
          std::span<const std::uint8_t>(a)}) {
        input.insert(input.end(), part.begin(), part.end());
    }
    ASSERT_EQ(input.size(), 1248u);
    const auto key = derive::derive(derive::DeriveContext::Seal, input);
    const std::array<std::uint8_t, 12> nonce{};
    const auto opened = aead::chacha20poly1305_decrypt(key.bytes(), nonce, ad, box.aead_output());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plaintext);
}

TEST_F(SealTest, AnyChangeIsRefused) {
    const Bytes plaintext = text("share"), ad = text("recovery share");
    const Sealed box = seal::seal(pair().public_key(), plaintext, ad);
    const Bytes c(box.kem_ciphertext().begin(), box.kem_ciphertext().end());
    const Bytes out(box.aead_output().begin(), box.aead_output().end());

    std::vector<std::pair<std::string, Sealed>> changed;
    for (std::size_t at : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
        auto e = box.ephemeral();
        e[at] ^= 0x01;
        changed.emplace_back("ephemeral " + std::to_string(at), Sealed(e, c, out));
    }
    for (std::size_t at : {std::size_t{0}, std::size_t{959}, std::size_t{960}, std::size_t{1087}}) {
        Bytes c2 = c;
        c2[at] ^= 0x80;
        changed.emplace_back("ciphertext " + std::to_string(at), Sealed(box.ephemeral(), c2, out));
    }
    for (std::size_t at : {std::size_t{0}, out.size() - 17, out.size() - 1}) {
        Bytes out2 = out;
        out2[at] ^= 0x01;
        changed.emplace_back("aead " + std::to_string(at), Sealed(box.ephemeral(), c, out2));
    }
    Bytes cut = out;
    cut.pop_back();
    changed.emplace_back("aead one byte short", Sealed(box.ephemeral(), c, cut));
    changed.emplace_back("aead empty", Sealed(box.ephemeral(), c, Bytes{}));

    for (const auto& [name, tampered] : changed) {
        const auto got = seal::open(pair(), tampered, ad);
        ASSERT_FALSE(got.has_value()) << name;
        EXPECT_TRUE(got.error().is<error::Error::Decrypt>()) << name;
        EXPECT_EQ(got.error().message(), "decryption failed") << name;
    }

    for (const Bytes& other_ad :
         {Bytes{}, text("recovery shard"), text("recovery share "), text("recovery shar")}) {
        EXPECT_FALSE(seal::open(pair(), box, other_ad).has_value());
    }
    EXPECT_FALSE(seal::open(other(), box, ad).has_value());
    EXPECT_EQ(*seal::open(pair(), box, ad), plaintext);
}

// The fingerprint enters the key: a box sealed to the public key with an
// extra field does not open with the pair, whose own key has none.
TEST_F(SealTest, ExtraFieldsOfTheRecipientKeyMatter) {
    const auto with_extra =
        HybridPublicKey::from_record(pair().public_key().to_record().with(7, "x"));
    ASSERT_TRUE(with_extra.has_value());
    const Sealed box = seal::seal(*with_extra, text("hello"), {});
    const auto got = seal::open(pair(), box, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is<error::Error::Decrypt>());
}

// A degenerate X25519 key of the recipient does not stop sealing.
TEST_F(SealTest, ZeroX25519KeyStillSeals) {
    const HybridPublicKey weak(x25519::PublicKey{}, pair().public_key().kem());
    const Sealed box = seal::seal(weak, text("hello"), {});
    EXPECT_EQ(box.aead_output().size(), 5u + 16u);
}

TEST_F(SealTest, RecordRoundTripAndExtraFieldDropped) {
    const Sealed box = seal::seal(pair().public_key(), text("payload"), text("ad"));
    const Record record = box.to_record();
    ASSERT_EQ(record.size(), 3u);
    const auto decoded = Sealed::decode(box.encode());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, box);
    EXPECT_EQ(decoded->encode(), box.encode());

    const auto with_four = Sealed::from_record(record.with(4, "extra"));
    ASSERT_TRUE(with_four.has_value());
    EXPECT_EQ(with_four->to_record(), record);
    EXPECT_EQ(*seal::open(pair(), *with_four, text("ad")), text("payload"));
}

TEST_F(SealTest, MalformedRecordsAreRefused) {
    const Record good = seal::seal(pair().public_key(), text("p"), {}).to_record();
    struct Case {
        const char* name;
        Record record;
        SchemaError error;
    };
    const Case cases[] = {
        {"no field 1", good.without({1}), SchemaError::missing(1)},
        {"no field 2", good.without({2}), SchemaError::missing(2)},
        {"no field 3", good.without({3}), SchemaError::missing(3)},
        {"field 1 of 33", good.with(1, Bytes(33)), SchemaError::wrong_length(1, 32, 33)},
        {"field 1 as text", good.with(1, "e"), SchemaError::wrong_type(1, "bytes", "text")},
        {"field 2 of 1087", good.with(2, Bytes(1087)), SchemaError::wrong_length(2, 1088, 1087)},
        {"field 2 of 1089", good.with(2, Bytes(1089)), SchemaError::wrong_length(2, 1088, 1089)},
        {"field 3 as list", good.with(3, velkaron_encoding::value::Value::list({1u})),
         SchemaError::wrong_type(3, "bytes", "list")},
        {"fields 1 and 3 bad", good.with(1, Bytes(1)).without({3}),
         SchemaError::wrong_length(1, 32, 1)},
        {"fields 2 and 3 bad", good.without({2}).with(3, 1u), SchemaError::missing(2)},
    };
    for (const auto& c : cases) {
        const auto got = Sealed::from_record(c.record);
        ASSERT_FALSE(got.has_value()) << c.name;
        const auto* enc = got.error().get_if<error::Error::Encoding>();
        ASSERT_NE(enc, nullptr) << c.name;
        ASSERT_NE(enc->error.as_schema(), nullptr) << c.name;
        EXPECT_EQ(*enc->error.as_schema(), c.error) << c.name;
    }
    // Field 3 of any length reads, even empty (it then fails to open).
    const auto empty = Sealed::from_record(good.with(3, Bytes{}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(seal::open(pair(), *empty, {}).has_value());

    Bytes bytes = good.encode();
    bytes.push_back(0);
    const auto trailing = Sealed::decode(bytes);
    ASSERT_FALSE(trailing.has_value());
    EXPECT_TRUE(trailing.error().is<error::Error::Encoding>());
}

}  // namespace
}  // namespace velkaron_crypto::seal
