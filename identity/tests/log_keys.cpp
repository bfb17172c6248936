#include <gtest/gtest.h>

#include "identity/guardians.hpp"
#include "identity/log.hpp"
#include "identity/tests/filled_bytes.hpp"

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_identity::log {
namespace {

using velkaron_identity::entry::OpBody;
using Kind = velkaron_identity::error::Error::Kind;
namespace guardians = velkaron_identity::guardians;

// A person whose admin device created the identity, with one more device and one more
// admin added by the root.
struct KeysFixture : ::testing::Test {
    DeviceKeys admin = DeviceKeys::generate();
    Created created = *IdentityLog::create_with(RecoveryPhrase::from_entropy(bytes_of(3)), admin,
                                                HybridKeyPair::from_seed(bytes_of(4)));
    SigningKey root = created.phrase.root_signing_key();
    DeviceKeys device = DeviceKeys::generate();
    DeviceKeys admin2 = DeviceKeys::generate();
    IdentityLog& log = created.log;

    void SetUp() override {
        ASSERT_TRUE(log.add_key(admin.signing, device.request(log.id(), Power::Device),
                                &created.identity_key)
                        .has_value());
        ASSERT_TRUE(log.add_key(root, admin2.request(log.id(), Power::Admin), &created.identity_key)
                        .has_value());
    }
};

TEST_F(KeysFixture, AddKeyChecksPowerAndProof) {
    const DeviceKeys other = DeviceKeys::generate();
    const SigningKey stranger = SigningKey::generate();
    // A root request is refused before the author is looked at.
    auto as_root = log.add_key(stranger, other.request(log.id(), Power::Root));
    EXPECT_EQ(as_root.error().message(), "not authorized: roots are added only by replacement");
    EXPECT_EQ(log.add_key(stranger, other.request(log.id(), Power::Device)).error().message(),
              "not authorized: the key is not in effect");
    EXPECT_EQ(log.add_key(device.signing, other.request(log.id(), Power::Device)).error().message(),
              "not authorized: the key's power is too low");
    // A proof made for another identity, or another power, does not verify.
    EXPECT_EQ(
        log.add_key(admin.signing, other.request(bytes_of(1), Power::Device)).error().message(),
        "malformed entry: bad proof of possession");
    KeyRequest wrong_power = other.request(log.id(), Power::Admin);
    wrong_power.power = Power::Device;
    EXPECT_EQ(log.add_key(admin.signing, wrong_power).error().kind(), Kind::Malformed);
    // Without the identity key only the add_key op is written.
    auto plain = log.add_key(admin.signing, other.request(log.id(), Power::Device));
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->ops().size(), 1u);
    EXPECT_TRUE(plain->ops()[0].is<OpBody::AddKey>());
}

TEST_F(KeysFixture, AddedDevicesOpenTheIdentityKey) {
    const Id entry = log.state()->keys.at(device.signing.public_key()).entry;
    const IdentityEntry& added = *log.get(entry);
    ASSERT_EQ(added.ops().size(), 2u);
    const auto* wrap = added.ops()[1].get_if<OpBody::WrapKeys>();
    ASSERT_NE(wrap, nullptr);
    EXPECT_EQ(wrap->wraps.at(0).fingerprint, created.identity_key.public_key().fingerprint());
    for (const DeviceKeys* d : {&admin, &device, &admin2}) {
        auto opened = log.open_encryption_key(*d);
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        EXPECT_EQ(opened->public_key(), created.identity_key.public_key());
    }
    EXPECT_EQ(log.open_encryption_key(DeviceKeys::generate()).error().kind(),
              Kind::NoEncryptionKey);
    auto by_phrase = log.open_with_phrase(created.phrase);
    ASSERT_TRUE(by_phrase.has_value());
    EXPECT_EQ(by_phrase->public_key(), created.identity_key.public_key());
    EXPECT_FALSE(log.open_with_phrase(RecoveryPhrase::from_entropy(bytes_of(5))).has_value());
    // Wraps in entries the rules do not accept are never opened: here one written by a
    // key the identity never added.
    const DeviceKeys outsider = DeviceKeys::generate();
    auto planted = EntryBuilder::make(log.id(), log.heads())
                       .op(IdentityOp::wrap({make_wrap(created.identity_key,
                                                       outsider.signing.public_key(),
                                                       outsider.hybrid.public_key(), log.id())}))
                       .sign(outsider.signing);
    ASSERT_TRUE(planted.has_value());
    ASSERT_TRUE(log.insert(*planted).has_value());
    EXPECT_FALSE(log.state()->is_valid(planted->id()));
    EXPECT_FALSE(log.open_encryption_key(outsider).has_value());
    EXPECT_TRUE(log.open_encryption_key(device).has_value());
}

TEST_F(KeysFixture, RemovalsGoStrictlyDown) {
    const Key r = root.public_key(), a = admin.signing.public_key(),
              a2 = admin2.signing.public_key(), d = device.signing.public_key();
    const Key unknown = bytes_of(0x42);
    struct Case {
        Key author, target;
        std::string error;  // empty: allowed
    };
    const std::vector<Case> cases = {
        {a, d, ""},
        {a, a2, "not authorized: removals go strictly down in power"},
        {d, d, "not authorized: removals go strictly down in power"},
        {r, a, ""},
        {r, unknown, "not authorized: the key is not in effect"},
        {unknown, d, "not authorized: the author is not in effect"},
    };
    for (const Case& c : cases) {
        auto result = log.check_removal(c.author, c.target);
        EXPECT_EQ(result.has_value(), c.error.empty());
        if (!result) {
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
    ASSERT_TRUE(log.remove_key(admin.signing, d).has_value());
    EXPECT_EQ(log.state()->power(d), 0);
    EXPECT_EQ(log.remove_key(admin.signing, d).error().message(),
              "not authorized: the key is not in effect");
}

TEST_F(KeysFixture, RemovingALostKeyWithNoTrailingEntriesBuildsOnTheHeads) {
    const auto heads = log.heads();
    auto removal = log.remove_lost_key(admin.signing, device.signing.public_key());
    ASSERT_TRUE(removal.has_value());
    EXPECT_EQ(removal->parents(), heads);
    EXPECT_EQ(log.remove_lost_key(device.signing, admin2.signing.public_key()).error().message(),
              "not authorized: the author is not in effect");
}

TEST(RemoveLostKey, ParentsSkipTheLostDevicesTrailingEntries) {
    DeviceKeys admin = DeviceKeys::generate();
    Created c = *IdentityLog::create(admin);
    DeviceKeys lost = DeviceKeys::generate();
    auto added = c.log.add_key(admin.signing, lost.request(c.log.id(), Power::Device));
    ASSERT_TRUE(added.has_value());
    auto x = c.log.append(lost.signing, {IdentityOp::object(bytes_of(1))});
    auto y = c.log.append(lost.signing, {IdentityOp::object(bytes_of(2))});
    ASSERT_TRUE(x && y);
    auto removal = c.log.remove_lost_key(admin.signing, lost.signing.public_key());
    ASSERT_TRUE(removal.has_value()) << removal.error().message();
    EXPECT_EQ(removal->parents(), std::vector<Id>{added->id()});
    // Once another head exists, it and the entry below the lost one's are the parents.
    auto heads = c.log.heads();
    EXPECT_EQ(heads.size(), 2u);
}

TEST_F(KeysFixture, RotationChainsEarlierKeys) {
    const HybridKeyPair next = HybridKeyPair::from_seed(bytes_of(0x60));
    const HybridKeyPair wrong = HybridKeyPair::from_seed(bytes_of(0x61));
    EXPECT_EQ(log.set_encryption_key(admin.signing, next).error().kind(), Kind::NoEncryptionKey);
    EXPECT_EQ(log.set_encryption_key(admin.signing, next, &wrong).error().kind(), Kind::WrongKey);
    EXPECT_EQ(log.set_encryption_key(device.signing, next, &created.identity_key).error().message(),
              "not authorized: the key's power is too low");
    auto rotated = log.set_encryption_key(admin.signing, next, &created.identity_key);
    ASSERT_TRUE(rotated.has_value()) << rotated.error().message();
    const auto* op = rotated->ops()[0].get_if<OpBody::SetEncryptionKey>();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->wraps.size(), 3u);           // every non-root key with a link key
    EXPECT_EQ(op->recovery_wraps.size(), 1u);  // the root's recovery key
    EXPECT_EQ(op->key_chain.size(), 1u);
    for (const DeviceKeys* d : {&admin, &device, &admin2})
        EXPECT_EQ(log.open_encryption_key(*d)->public_key(), next.public_key());
    EXPECT_EQ(log.open_with_phrase(created.phrase)->public_key(), next.public_key());

    const HybridKeyPair third = HybridKeyPair::from_seed(bytes_of(0x62));
    ASSERT_TRUE(log.set_encryption_key(admin.signing, third, &next).has_value());
    auto chain = log.key_chain(HybridKeyPair::from_seed(bytes_of(0x62)));
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[1].public_key(), next.public_key());
    EXPECT_EQ(chain[2].public_key(), created.identity_key.public_key());
    EXPECT_EQ(log.key_chain(HybridKeyPair::from_seed(bytes_of(0x70))).size(), 1u);

    // Only entries the rules accept may hand out earlier keys: an entry by a key the
    // identity never added announces the current key with a decoy "earlier" one.
    const HybridKeyPair decoy = HybridKeyPair::from_seed(bytes_of(0x63));
    const auto decoy_secret = decoy.secret_bytes();
    auto forged = EntryBuilder::make(log.id(), log.heads())
                      .op(IdentityOp::set_encryption_key(
                          third, {}, {},
                          {velkaron_crypto::seal::seal(third.public_key(), decoy_secret.bytes(),
                                                       guardians::context("key chain", log.id()))}))
                      .sign(SigningKey::generate());
    ASSERT_TRUE(forged.has_value());
    ASSERT_TRUE(log.insert(*forged).has_value());
    EXPECT_EQ(log.key_chain(HybridKeyPair::from_seed(bytes_of(0x62))).size(), 3u);
}

TEST(SetEncryptionKey, WithoutACurrentKeyWritesNoChain) {
    // A genesis written by hand that sets no encryption key.
    const SigningKey root = SigningKey::from_seed(bytes_of(1));
    const HybridKeyPair recovery = HybridKeyPair::from_seed(bytes_of(2));
    const DeviceKeys admin = DeviceKeys::generate();
    const HybridPublicKey& link = admin.hybrid.public_key();
    auto genesis =
        EntryBuilder::genesis(
            {IdentityOp::add_key(root.public_key(), Power::Root, std::nullopt, std::nullopt,
                                 recovery.public_key()),
             IdentityOp::add_key(admin.signing.public_key(), Power::Admin, link,
                                 velkaron_identity::entry::add_key_proof(
                                     admin.signing, root.public_key(), Power::Admin, &link),
                                 std::nullopt),
             IdentityOp::set_recovery_unguarded(std::nullopt, std::nullopt)},
            std::nullopt)
            .sign(root);
    IdentityLog log = *IdentityLog::from_genesis(*genesis);
    EXPECT_EQ(log.open_encryption_key(admin).error().kind(), Kind::NoEncryptionKey);
    const HybridKeyPair unrelated = HybridKeyPair::from_seed(bytes_of(3));
    const HybridKeyPair first = HybridKeyPair::from_seed(bytes_of(4));
    auto set = log.set_encryption_key(admin.signing, first, &unrelated);
    ASSERT_TRUE(set.has_value()) << set.error().message();
    EXPECT_TRUE(set->ops()[0].get_if<OpBody::SetEncryptionKey>()->key_chain.empty());
    EXPECT_EQ(log.open_encryption_key(admin)->public_key(), first.public_key());
}

TEST(WrapsAndCommitments, ContextsSeparate) {
    const HybridKeyPair pair = HybridKeyPair::from_seed(bytes_of(1));
    const HybridKeyPair link = HybridKeyPair::from_seed(bytes_of(2));
    const Bytes32 root = bytes_of(3), identity = bytes_of(4);
    const Wrap w = make_wrap(pair, bytes_of(5), link.public_key(), root);
    EXPECT_EQ(w.fingerprint, pair.public_key().fingerprint());
    auto opened = open_key(link, w.sealed, guardians::context("identity key", root));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->public_key(), pair.public_key());
    EXPECT_EQ(open_key(link, w.sealed, guardians::context("identity key", identity)).error().kind(),
              Kind::Crypto);
    const Wrap w2 = make_wrap(pair, bytes_of(5), link.public_key(), identity);
    EXPECT_FALSE(open_key(link, w2.sealed, guardians::context("identity key", root)));
    // Sealed material of another length than 96 bytes is refused.
    for (std::size_t n : {95u, 97u}) {
        const auto ad = guardians::context("key chain", identity);
        const Sealed box =
            velkaron_crypto::seal::seal(link.public_key(), std::vector<std::uint8_t>(n, 1), ad);
        EXPECT_EQ(open_key(link, box, ad).error().message(),
                  "malformed entry: sealed key material has the wrong length");
    }
    EXPECT_EQ(guardians::context("recovery share", identity).size(), 46u);
    EXPECT_EQ(guardians::context("identity key", identity).size(), 44u);
    const Bytes32 c = guardian_commitment(bytes_of(7), identity);
    EXPECT_EQ(c, guardian_commitment(bytes_of(7), identity));
    EXPECT_NE(c, guardian_commitment(bytes_of(8), identity));
    EXPECT_NE(c, guardian_commitment(bytes_of(7), root));
}

}  // namespace
}  // namespace velkaron_identity::log
