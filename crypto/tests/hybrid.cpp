// Hybrid key pairs, the public key record and its fingerprint.

#include "crypto/hybrid.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "crypto/derive.hpp"
#include "crypto/tests/byte_vectors.hpp"
#include "crypto/tests/hex.hpp"

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_crypto::hybrid {
namespace {

using testing::bytes_of;
using testing::hex;
using velkaron_encoding::error::SchemaError;
using velkaron_encoding::value::Record;
using Bytes = std::vector<std::uint8_t>;

const SchemaError* schema_error(const error::Error& e) {
    const auto* enc = e.get_if<error::Error::Encoding>();
    return enc ? enc->error.as_schema() : nullptr;
}

class HybridTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { pair_ = new HybridKeyPair(HybridKeyPair::generate()); }
    static void TearDownTestSuite() { delete pair_; }
    static const HybridKeyPair& pair() { return *pair_; }
    static HybridKeyPair* pair_;
};
HybridKeyPair* HybridTest::pair_ = nullptr;

TEST_F(HybridTest, SecretBytesLayoutAndRebuild) {
    const SecretBytes secret = pair().secret_bytes();
    // X25519 secret first, then the ML-KEM-768 seed d || z.
    EXPECT_EQ(bytes_of(secret.bytes().first<32>()),
              bytes_of(pair().x25519_secret().secret_bytes().bytes()));
    EXPECT_EQ(bytes_of(secret.bytes().subspan<32, 64>()),
              bytes_of(pair().kem_secret().seed().bytes()));
    const auto base = std::array<std::uint8_t, 32>{9};
    EXPECT_EQ(bytes_of(x25519::x25519(secret.bytes().first<32>(), base).bytes()),
              bytes_of(pair().public_key().x25519()));
    EXPECT_EQ(kem::KemSecretKey::from_seed(secret.bytes().subspan<32, 64>()).public_key(),
              pair().public_key().kem());

    const auto rebuilt = HybridKeyPair::from_secret_bytes(secret.bytes());
    EXPECT_EQ(rebuilt.public_key(), pair().public_key());
    EXPECT_EQ(rebuilt.public_key().fingerprint(), pair().public_key().fingerprint());
    EXPECT_EQ(rebuilt.secret_bytes(), secret);
    EXPECT_TRUE(rebuilt.public_key().extra().empty());
}

TEST_F(HybridTest, FromSeedIsDerivedUnderTheHybridKeyContext) {
    const Bytes seed_a = {1, 2, 3}, seed_b = {1, 2, 4};
    const auto a1 = HybridKeyPair::from_seed(seed_a);
    const auto a2 = HybridKeyPair::from_seed(seed_a);
    const auto b = HybridKeyPair::from_seed(seed_b);
    EXPECT_EQ(a1.public_key(), a2.public_key());
    EXPECT_EQ(a1.secret_bytes(), a2.secret_bytes());
    EXPECT_NE(a1.public_key(), b.public_key());
    EXPECT_NE(a1.public_key().x25519(), b.public_key().x25519());
    EXPECT_NE(a1.public_key().kem(), b.public_key().kem());

    SecretBytes expected;
    derive::derive_into(derive::DeriveContext::HybridKey, seed_a, expected.bytes());
    EXPECT_EQ(a1.secret_bytes(), expected);
    // An empty seed is a seed too.
    EXPECT_EQ(HybridKeyPair::from_seed({}).public_key(), HybridKeyPair::from_seed({}).public_key());
}

TEST_F(HybridTest, RecordAndFingerprint) {
    const HybridPublicKey& pk = pair().public_key();
    const Record record = pk.to_record();
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(bytes_of(*record.bytes(1)), bytes_of(pk.x25519()));
    EXPECT_EQ(bytes_of(*record.bytes(2)), bytes_of(pk.kem().bytes()));
    EXPECT_EQ(pk.fingerprint(), derive::hash(pk.encode()));

    const auto decoded = HybridPublicKey::decode(pk.encode());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, pk);
    EXPECT_EQ(decoded->encode(), pk.encode());
}

TEST_F(HybridTest, ExtraFieldsAreKeptAndCount) {
    const HybridPublicKey& pk = pair().public_key();
    const Record with_extra = pk.to_record().with(7, "later").with(0, 5u);
    const auto read = HybridPublicKey::from_record(with_extra);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->to_record(), with_extra);
    EXPECT_EQ(read->extra(), Record().with(0, 5u).with(7, "later"));
    EXPECT_EQ(read->encode(), with_extra.encode());
    EXPECT_EQ(read->fingerprint(), derive::hash(with_extra.encode()));
    EXPECT_NE(read->fingerprint(), pk.fingerprint());
    EXPECT_NE(*read, pk);

    // Copies are deep and equal.
    const HybridPublicKey copy = *read;
    EXPECT_EQ(copy, *read);
    EXPECT_EQ(copy.fingerprint(), read->fingerprint());
}

TEST_F(HybridTest, MalformedRecordsAreRefused) {
    const Record good = pair().public_key().to_record();
    Bytes big_coefficient = bytes_of(pair().public_key().kem().bytes());
    big_coefficient[0] = 0xFF;
    big_coefficient[1] |= 0x0F;  // coefficient 0 becomes 4095
    const Bytes short_kem(1183, 0), long_kem(1185, 0);

    struct Case {
        const char* name;
        Record record;
        std::string message;
    };
    const Case cases[] = {
        {"no field 1", good.without({1}), "malformed record: " + SchemaError::missing(1).message()},
        {"no field 2", good.without({2}), "malformed record: " + SchemaError::missing(2).message()},
        {"field 1 of 31", good.with(1, Bytes(31, 1)),
         "malformed record: " + SchemaError::wrong_length(1, 32, 31).message()},
        {"field 1 as text", good.with(1, "x"),
         "malformed record: " + SchemaError::wrong_type(1, "bytes", "text").message()},
        {"field 2 of 1183", good.with(2, short_kem),
         "malformed record: " + SchemaError::wrong_length(2, 1184, 1183).message()},
        {"field 2 of 1185", good.with(2, long_kem),
         "malformed record: " + SchemaError::wrong_length(2, 1184, 1185).message()},
        {"field 2 as number", good.with(2, 3u),
         "malformed record: " + SchemaError::wrong_type(2, "bytes", "uint").message()},
        {"both bad: field 1 first", good.with(1, Bytes(3)).with(2, short_kem),
         "malformed record: " + SchemaError::wrong_length(1, 32, 3).message()},
        {"coefficient of q or more", good.with(2, big_coefficient),
         "invalid ML-KEM-768 encapsulation key"},
    };
    for (const auto& c : cases) {
        const auto got = HybridPublicKey::from_record(c.record);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().message(), c.message) << c.name;
    }

    const auto wrong_length = HybridPublicKey::from_record(good.with(2, short_kem));
    const SchemaError* s = schema_error(wrong_length.error());
    ASSERT_NE(s, nullptr);
    const auto* wl = s->get_if<SchemaError::WrongLength>();
    ASSERT_NE(wl, nullptr);
    EXPECT_EQ(wl->key, 2u);
    EXPECT_EQ(wl->expected, 1184u);
    EXPECT_EQ(wl->found, 1183u);

    // Decoding refuses bytes that are not exactly one canonical record.
    Bytes trailing = good.encode();
    trailing.push_back(0);
    const auto bad = HybridPublicKey::decode(trailing);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().is<error::Error::Encoding>());
}

TEST_F(HybridTest, DebugFormsShowNoSecret) {
    const auto& f = pair().public_key().fingerprint();
    std::string list = "[";
    for (int i = 0; i < 8; ++i) list += (i ? ", " : "") + std::to_string(f[i]);
    list += "]";
    EXPECT_EQ(pair().debug(), "HybridKeyPair { fingerprint: " + list + " }");

    std::ostringstream shown;
    shown << pair() << pair().public_key() << pair().secret_bytes() << pair().kem_secret()
          << pair().x25519_secret();
    const SecretBytes secret = pair().secret_bytes();
    for (std::size_t i = 0; i + 4 <= secret.size(); i += 4) {
        EXPECT_EQ(shown.str().find(hex(secret.bytes().subspan(i, 4))), std::string::npos) << i;
    }
}

}  // namespace
}  // namespace velkaron_crypto::hybrid
