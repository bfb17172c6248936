// Sealed entries: sealing and opening between two members, the refusals of sealing, reading and
// opening in their order, and the size limit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/derive.hpp"
#include "space/entry.hpp"
#include "space/space.hpp"
#include "space/tests/entry_fixture.hpp"

namespace {

using namespace space_test;
namespace aead = velkaron_crypto::aead;
namespace derive = velkaron_crypto::derive;
using Body = SpaceOpBody;

constexpr std::size_t LIMIT = 262'144;

Nonce nonce_for(const EpochKey& key, std::span<const std::uint8_t> plaintext) {
    const auto digest = derive::keyed_hash(key.entry_key().bytes(), plaintext);
    Nonce out;
    std::copy(digest.begin(), digest.begin() + 24, out.begin());
    return out;
}

// A sealed record built by hand: any plaintext, nonce and epoch field.
std::vector<std::uint8_t> raw_sealed(const EpochKey& key, std::span<const std::uint8_t> plaintext,
                                     const Nonce& nonce, const EpochId& epoch) {
    auto ciphertext = aead::xchacha20poly1305_encrypt(key.entry_key().bytes(), nonce,
                                                      aad(epoch, nonce), plaintext);
    return Record()
        .with(0, 3u)
        .with(1, epoch)
        .with(2, nonce)
        .with(3, std::move(ciphertext))
        .encode();
}

SpaceEntry genesis_for(const EpochKey& key, const std::vector<Sealed>& wraps) {
    SpaceEntryBuilder b;
    b.author = ALICE;
    b.cites = filled_id32(0xc1);
    b.epoch = key.id();
    b.time = 1'700'000'000'000;
    b.op(SpaceOp::start(NodeKind::uint(3)))
        .op(SpaceOp::add_member(ALICE, 3))
        .op(SpaceOp::add_member(BOB, 1));
    b.wraps(wraps);
    return *b.sign(key_a());
}

SpaceEntry plain_entry(const EpochKey& key, std::vector<SpaceOp> ops = {}) {
    SpaceEntryBuilder b(filled_id32(0x5a), std::vector<Id32>{filled_id32(1)}, ALICE,
                        filled_id32(0xc1), key.id());
    b.with_ops(std::move(ops));
    return *b.sign(key_a());
}

// Every op kind in one entry, the creates naming each other by index.
std::vector<SpaceOp> every_op(const EpochKey& carried) {
    const std::vector<EpochKey> keys = {carried};
    const std::vector<Id32> heads = {filled_id32(0x21), filled_id32(0x22)};
    Succession succession;
    succession.predecessor = filled_id32(0x40);
    succession.cut = heads;
    const NodeKind kind = NodeKind::uint(2);
    return {
        SpaceOp::start_with(NodeKind::uint(3), Record().with(1, filled_id32(9)), succession),
        SpaceOp::add_member(BOB, 2),
        SpaceOp::add_agent(BOB, 1, filled_id32(0x41)),
        SpaceOp::leave(),
        SpaceOp::rotate(keys),
        SpaceOp::keep(key_b().public_key(), heads),
        SpaceOp::succeed(filled_id32(0x42)),
        SpaceOp::succeed_with(filled_id32(0x43), heads),
        SpaceOp::create(kind, node(0), "folder", Record()),
        SpaceOp::create_under(kind, 8, "file", Record().with(1, "content")),
        SpaceOp::set(node(5), 2, Value("text")),
        SpaceOp::set_beside(node(5), 3, std::nullopt),
        SpaceOp::mv(node(5), node(0), "renamed"),
        SpaceOp::mv_under(node(6), 8, "moved"),
        SpaceOp::delete_(node(5)),
        SpaceOp::delete_beside(node(6)),
        SpaceOp::restore(node(5)),
        SpaceOp::checkpoint(heads, filled_id32(0x44)),
        SpaceOp::from_record(Record().with(0, 99u).with(1, "newer")),
    };
}

TEST(SealedEntry, MembersSealAndOpenThroughWraps) {
    const EpochKey first = EpochKey::generate();
    const std::vector<Sealed> wraps = {first.wrap(pair_a().public_key()),
                                       first.wrap(pair_b().public_key())};
    const SpaceEntry genesis = genesis_for(first, wraps);
    auto sealed = SealedEntry::seal(genesis, first, wraps);
    ASSERT_TRUE(sealed) << sealed.error().message();
    const auto sent = sealed->encode();
    // The nonce and ciphertext depend only on entry and key: sealing again is byte-identical.
    auto resealed = SealedEntry::seal(genesis, first, wraps);
    ASSERT_TRUE(resealed);
    EXPECT_EQ(resealed->encode(), sent);
    EXPECT_EQ(resealed->sealed_id(), sealed->sealed_id());
    EXPECT_EQ(sealed->sealed_id(), derive::hash(sent));

    // B holds no key yet: the wrap hands it over.
    Keyring ring_b;
    const std::vector<HybridKeyPair> pairs_b = {pair_b()};
    auto received = SealedEntry::decode(sent);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->encode(), sent);
    EXPECT_EQ(received->sealed_id(), sealed->sealed_id());
    auto opened = received->open(ring_b, pairs_b);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->entry.id(), genesis.id());
    EXPECT_EQ(opened->entry.ops(), genesis.ops());
    EXPECT_EQ(opened->entry, genesis);
    EXPECT_EQ(opened->key, first);
    EXPECT_TRUE(ring_b.empty());  // open does not add the key
    ring_b.add(opened->key);

    // A normal entry with every op, sealed without wraps, opens from the keyring.
    SpaceEntryBuilder b(genesis.id(), std::vector<Id32>{genesis.id()}, ALICE, filled_id32(0xc1),
                        first.id());
    b.with_ops(every_op(EpochKey::generate()));
    auto normal = b.sign(key_a());
    ASSERT_TRUE(normal);
    ASSERT_EQ(normal->ops().size(), 19u);
    for (std::size_t i = 0; i + 1 < normal->ops().size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(normal->ops()[i].is_unparsed());
    }
    auto sealed_normal = SealedEntry::seal(*normal, first);
    ASSERT_TRUE(sealed_normal);
    EXPECT_FALSE(sealed_normal->wraps());
    auto opened_normal = SealedEntry::decode(sealed_normal->encode())->open(ring_b, pairs_b);
    ASSERT_TRUE(opened_normal);
    EXPECT_EQ(opened_normal->entry.id(), normal->id());
    EXPECT_EQ(opened_normal->entry.ops(), normal->ops());

    // Sealing again gives the same bytes and sealed id.
    auto again = SealedEntry::seal(*normal, first);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->encode(), sealed_normal->encode());
    EXPECT_EQ(again->sealed_id(), sealed_normal->sealed_id());
    EXPECT_EQ(again->nonce(), sealed_normal->nonce());

    // A new epoch: its key reaches B through a wrap even though B holds the old one.
    const EpochKey second = EpochKey::generate();
    const std::vector<EpochKey> carried = {first};
    const std::vector<Sealed> next_wraps = {second.wrap(pair_b().public_key())};
    SpaceEntryBuilder r(genesis.id(), std::vector<Id32>{normal->id()}, ALICE, filled_id32(0xc1),
                        second.id());
    r.op(SpaceOp::rotate(carried)).wraps(next_wraps);
    auto rotating = r.sign(key_a());
    ASSERT_TRUE(rotating);
    auto sealed_rotating = SealedEntry::seal(*rotating, second, next_wraps);
    ASSERT_TRUE(sealed_rotating);
    auto opened_rotating = sealed_rotating->open(ring_b, pairs_b);
    ASSERT_TRUE(opened_rotating);
    EXPECT_EQ(opened_rotating->key, second);
    EXPECT_EQ(opened_rotating->entry.ops()[0].get_if<Body::Rotate>()->keys[0].key, first);

    // A holds the keyring entry: no key pair is needed and the wraps are not looked at.
    Keyring ring_a;
    ring_a.add(second);
    EXPECT_TRUE(sealed_rotating->open(ring_a, std::span<const HybridKeyPair>{}));
    // Nothing held and no key pair that opens: no key.
    auto stranger = sealed_rotating->open(Keyring{}, std::span<const HybridKeyPair>{});
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error(), Error::no_epoch_key());
    const HybridKeyPair* only_a[] = {&pair_a()};
    EXPECT_FALSE(sealed_rotating->open(Keyring{}, only_a));
}

TEST(SealedEntry, SealingRefusals) {
    const EpochKey key = epoch_key(0x33);
    const EpochKey other = epoch_key(0x34);
    const std::vector<Sealed> wraps = {key.wrap(pair_b().public_key())};
    const SpaceEntry with_hash = genesis_for(key, wraps);
    const SpaceEntry without_hash = plain_entry(key);
    const SpaceEntry big = plain_entry(key, {SpaceOp::set(node(1), 1, Value(bytes(LIMIT)))});

    struct Case {
        const char* name;
        Result<SealedEntry> result;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"key of another epoch", SealedEntry::seal(without_hash, other),
         "sealed entry does not match: epoch"},
        {"wraps hash, no wraps", SealedEntry::seal(with_hash, key),
         "sealed entry does not match: wraps hash"},
        {"no wraps hash, empty wraps", SealedEntry::seal(without_hash, key, std::vector<Sealed>{}),
         "sealed entry does not match: wraps hash"},
        {"other wraps",
         SealedEntry::seal(with_hash, key, std::vector<Sealed>{key.wrap(pair_a().public_key())}),
         "sealed entry does not match: wraps hash"},
        {"skeleton", SealedEntry::seal(without_hash.skeleton(), key),
         "not allowed: a skeleton cannot be sealed"},
        {"too large", SealedEntry::seal(big, key), "sealed entry exceeds 256 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error().message(), c.message);
    }
    // An empty wraps list is a present field 4, matched by the hash of the empty list.
    SpaceEntryBuilder b(filled_id32(0x5a), std::vector<Id32>{filled_id32(1)}, ALICE,
                        filled_id32(0xc1), key.id());
    b.wraps(std::vector<Sealed>{});
    auto empty = SealedEntry::seal(*b.sign(key_a()), key, std::vector<Sealed>{});
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->wraps());
    EXPECT_TRUE(empty->wraps()->empty());
    EXPECT_TRUE(empty->record().contains(4));
    EXPECT_TRUE(SealedEntry::decode(empty->encode())->open_with(key));
}

TEST(SealedEntry, ReadingAndOpeningRefusals) {
    const EpochKey key = epoch_key(0x33);
    const EpochKey other = epoch_key(0x34);
    const std::vector<Sealed> wraps = {key.wrap(pair_b().public_key())};
    const SpaceEntry genesis = genesis_for(key, wraps);
    const Record sealed_wrapped = SealedEntry::seal(genesis, key, wraps)->record();
    const SpaceEntry plain = plain_entry(key);
    const Record sealed_plain = SealedEntry::seal(plain, key)->record();

    Record flipped_nonce = sealed_plain;
    flipped_nonce.get_mut(2)->as_bytes()->at(0) ^= 0x01;
    Record flipped_ciphertext = sealed_plain;
    flipped_ciphertext.get_mut(3)->as_bytes()->at(10) ^= 0x01;
    // Another plaintext, well encrypted under the first entry's nonce.
    const SpaceEntry second = plain_entry(key, {SpaceOp::leave()});
    const auto other_plain =
        raw_sealed(key, second.encode(), SealedEntry::seal(plain, key)->nonce(), key.id());
    // An entry of epoch `other` encrypted under `key`, with the record naming `key`'s epoch.
    const SpaceEntry foreign = plain_entry(other);
    const auto foreign_bytes = foreign.encode();
    const auto wrong_epoch =
        raw_sealed(key, foreign_bytes, nonce_for(key, foreign_bytes), key.id());
    const auto not_signed = bytes(5, 0x07);
    const auto garbage = raw_sealed(key, not_signed, nonce_for(key, not_signed), key.id());
    // An entry whose signature fails, sealed properly.
    SignedObject tampered = signed_by(plain_body(key.id()), {&key_a()});
    auto sig = tampered.signatures().front();
    sig.signature[0] ^= 1;
    tampered.replace_signatures({sig});
    const auto tampered_bytes = tampered.encode();
    const auto bad_signature =
        raw_sealed(key, tampered_bytes, nonce_for(key, tampered_bytes), key.id());

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const EpochKey* key;  // null: decode only
        std::string message;  // empty: opens
    };
    const std::vector<Case> cases = {
        {"wrapped", sealed_wrapped.encode(), &key, ""},
        {"plain", sealed_plain.encode(), &key, ""},
        {"flipped nonce byte", flipped_nonce.encode(), &key, "entry does not decrypt"},
        {"flipped ciphertext byte", flipped_ciphertext.encode(), &key, "entry does not decrypt"},
        {"another epoch's key", sealed_plain.encode(), &other, "no key for this epoch"},
        {"other plaintext under the nonce", other_plain, &key,
         "sealed entry does not match: nonce"},
        {"entry of another epoch inside", wrong_epoch, &key, "sealed entry does not match: epoch"},
        {"plaintext not a signed object", garbage, &key, "encoding: "},
        {"entry with a bad signature", bad_signature, &key, "bad signature"},
        {"wraps removed", sealed_wrapped.without({4}).encode(), &key,
         "sealed entry does not match: wraps hash"},
        {"wraps added", sealed_plain.with(4, List{}).encode(), &key,
         "sealed entry does not match: wraps hash"},
        {"no field 0", sealed_plain.without({0}).encode(), nullptr, "encoding: missing field 0"},
        {"kind 4", sealed_plain.with(0, 4u).encode(), nullptr,
         "malformed entry: not a sealed entry"},
        {"kind of 32 bytes", sealed_plain.with(0, bytes(32)).encode(), nullptr,
         "malformed entry: not a sealed entry"},
        {"kind below zero", sealed_plain.with(0, Value(-3)).encode(), nullptr, ""},
        {"no ciphertext", sealed_plain.without({3}).encode(), nullptr, "encoding: missing field 3"},
        {"field 5", sealed_plain.with(5, 0u).encode(), nullptr,
         "malformed entry: a sealed entry holds only its five fields"},
        {"field 5 and a bad epoch", sealed_plain.with(5, 0u).with(1, 0u).encode(), nullptr,
         "malformed entry: a sealed entry holds only its five fields"},
        {"epoch of 15 bytes", sealed_plain.with(1, bytes(15)).encode(), nullptr,
         "encoding: field 1: expected 16 bytes, found 15"},
        {"wraps not a list", sealed_plain.with(4, 1u).encode(), nullptr,
         "encoding: field 4: expected list, found uint"},
        {"a wrap that is a uint", sealed_plain.with(4, Value::list({Value(1u)})).encode(), nullptr,
         "malformed entry: wrap"},
        {"a wrap without its ciphertext",
         sealed_wrapped.with(4, Value::list({wraps[0].to_record().without({2})})).encode(), nullptr,
         "encoding: missing field 2"},
        // Wraps are read before the nonce.
        {"a bad wrap and no nonce",
         sealed_plain.without({2}).with(4, Value::list({Value(1u)})).encode(), nullptr,
         "malformed entry: wrap"},
        {"nonce of 16 bytes", sealed_plain.with(2, node(1)).encode(), nullptr,
         "encoding: field 2: expected 24 bytes, found 16"},
        {"ciphertext a text", sealed_plain.with(3, "x").encode(), nullptr,
         "encoding: field 3: expected bytes, found text"},
        {"trailing byte",
         [&] {
             auto b = sealed_plain.encode();
             b.push_back(0);
             return b;
         }(),
         nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sealed = SealedEntry::decode(c.bytes);
        if (!c.key) {
            ASSERT_FALSE(sealed);
            if (c.message.empty()) {
                EXPECT_EQ(sealed.error().kind(), Error::Kind::Encoding);
            } else {
                EXPECT_EQ(sealed.error().message(), c.message);
            }
            continue;
        }
        ASSERT_TRUE(sealed) << sealed.error().message();
        auto opened = sealed->open_with(*c.key);
        if (c.message.empty()) {
            EXPECT_TRUE(opened) << opened.error().message();
        } else {
            ASSERT_FALSE(opened);
            // Full texts, except the decoder's own detail after "encoding: ".
            EXPECT_EQ(opened.error().message().rfind(c.message, 0), 0u) << opened.error().message();
        }
    }

    // Opened ahead as a batch, whose signatures are checked together, each entry opens as it
    // does alone: with the bad signature among them (the batch is opened again one by one)
    // and without it.
    velkaron_space::space::Keyring ring;
    ring.add(key);
    for (const bool with_bad_signature : {true, false}) {
        SCOPED_TRACE(with_bad_signature ? "with the bad signature" : "without it");
        std::vector<SealedEntry> batch;
        for (int i = 0; i < 20; ++i) batch.push_back(*SealedEntry::decode(sealed_plain.encode()));
        for (const Case& c : cases) {
            const bool bad = c.bytes == bad_signature;
            if (c.key && (!bad || with_bad_signature)) batch.push_back(*SealedEntry::decode(c.bytes));
        }
        batch.push_back(*SealedEntry::decode(sealed_wrapped.encode()));
        const std::span<const velkaron_identity::log::HybridKeyPair> no_pairs;
        const auto opened = velkaron_space::space::Space::open_ahead(filled_id32(0x5a), ring, batch, no_pairs);
        ASSERT_EQ(opened.entries.size(), batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto alone = batch[i].open(ring, no_pairs);
            ASSERT_TRUE(opened.entries[i].opened);
            const auto& ahead = *opened.entries[i].opened;
            ASSERT_EQ(ahead.has_value(), alone.has_value()) << i;
            if (!alone) EXPECT_EQ(ahead.error().message(), alone.error().message()) << i;
            EXPECT_EQ(opened.entries[i].sealed.sealed_id(), batch[i].sealed_id()) << i;
        }
    }
}

// The sealed id is hashed from the record's parts without encoding it: it must be the hash of
// the encoding for every length of the ciphertext's head, with and without wraps, and sealing
// must refuse exactly what is over the limit.
TEST(SealedEntry, SealedIdAndCiphertextReadBackAtEverySize) {
    const EpochKey key = epoch_key(0x35);
    const std::vector<Sealed> wraps = {key.wrap(pair_a().public_key())};
    for (const bool with_wraps : {false, true}) {
        for (const std::size_t pad : {0u, 1u, 3u, 2'000u, 2'100u, 70'000u, 262'000u}) {
            SCOPED_TRACE(testing::Message() << "pad " << pad << ", wraps " << with_wraps);
            SpaceEntryBuilder b(filled_id32(0x5a), std::vector<Id32>{filled_id32(1)}, ALICE,
                                filled_id32(0xc1), key.id());
            if (pad) b.op(SpaceOp::set(node(1), 1, Value(bytes(pad))));
            if (with_wraps) b.wraps(wraps);
            const SpaceEntry entry = *b.sign(key_a());
            auto sealed = with_wraps ? SealedEntry::seal(entry, key, wraps)
                                     : SealedEntry::seal(entry, key);
            if (!sealed) {
                EXPECT_EQ(sealed.error(), Error::too_large());
                continue;
            }
            const auto encoded = sealed->encode();
            EXPECT_LE(encoded.size(), LIMIT);
            EXPECT_EQ(sealed->sealed_id(), derive::hash(encoded));
            auto decoded = SealedEntry::decode(encoded);
            ASSERT_TRUE(decoded) << decoded.error().message();
            EXPECT_EQ(decoded->sealed_id(), sealed->sealed_id());
            // Read back where the encoding puts it, before the wraps or at the end.
            EXPECT_TRUE(std::ranges::equal(decoded->ciphertext(), sealed->ciphertext()));
            EXPECT_EQ(decoded->encode(), encoded);
            auto opened = decoded->open_with(key);
            ASSERT_TRUE(opened) << opened.error().message();
            EXPECT_EQ(opened->id(), entry.id());
        }
    }

    // Entries whose sealed form is just at the limit and one byte over it.
    auto sealed_of = [&](std::size_t pad) {
        SpaceEntryBuilder b(filled_id32(0x5a), std::vector<Id32>{filled_id32(1)}, ALICE,
                            filled_id32(0xc1), key.id());
        b.op(SpaceOp::set(node(1), 1, Value(bytes(pad))));
        return SealedEntry::seal(*b.sign(key_a()), key);
    };
    std::size_t pad = LIMIT - 500;
    // The over-limit seal is refused, so the size is found from below: grow until refused.
    for (;;) {
        auto s = sealed_of(pad);
        ASSERT_TRUE(s) << pad;
        const std::size_t size = s->encode().size();
        if (size == LIMIT) break;
        pad += LIMIT - size;
    }
    EXPECT_TRUE(sealed_of(pad));
    auto over = sealed_of(pad + 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), Error::too_large());
}

// The associated data is written without building its record: it must be
// that record's encoding byte for byte, or no stored entry opens again.
TEST(SealedEntry, TheAssociatedDataIsTheRecordOfKindEpochAndNonce) {
    for (const std::uint8_t fill : {0x00, 0x7f, 0xff}) {
        EpochId epoch;
        epoch.fill(fill);
        Nonce nonce;
        nonce.fill(static_cast<std::uint8_t>(fill ^ 0x5a));
        EXPECT_EQ(aad(epoch, nonce), Record().with(0, 3u).with(1, epoch).with(2, nonce).encode());
    }
}

TEST(SealedEntry, SizeLimitIsCheckedBeforeDecoding) {
    // A well-formed sealed record of exactly the limit, and of one byte more.
    auto sized = [](std::size_t total) {
        std::size_t n = total - 60;
        for (;;) {
            auto b =
                Record().with(0, 3u).with(1, node(1)).with(2, bytes(24)).with(3, bytes(n)).encode();
            if (b.size() == total) return b;
            n += total - b.size();
        }
    };
    const auto at_limit = sized(LIMIT);
    ASSERT_EQ(at_limit.size(), LIMIT);
    auto ok = SealedEntry::decode(at_limit);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->encode(), at_limit);

    const auto over = sized(LIMIT + 1);
    auto refused = SealedEntry::decode(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::too_large());
    // Not even looked at: garbage of that size is too large, not an encoding error.
    auto garbage = SealedEntry::decode(bytes(LIMIT + 1, 0xff));
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().message(), "sealed entry exceeds 256 KiB");
}

}  // namespace
