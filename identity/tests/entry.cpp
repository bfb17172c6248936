/*
 * Feeds hand-built records to the identity entry reader and checks which are refused, with what
 * error, and which survive a round trip byte for byte. Most entry tests start from a small valid
 * body, change a field or two, sign it through one helper and hand the result to the reader; the
 * builder, the ops, the add-key proof and the error texts are then tested on their own. Keys come
 * from fixed seeds, and one link key pair is shared by the tests that need one. A changed field
 * number, message text or check order in the library shows up here as a failure.
 */
#include "identity/entry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "crypto/error.hpp"
#include "crypto/seal.hpp"
#include "encoding/error.hpp"
#include "identity/tests/filled_bytes.hpp"

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_identity::entry {
namespace {

using velkaron_crypto::sign::SigningKey;
using velkaron_encoding::signed_::ObjectSignature;
using velkaron_encoding::value::List;
using velkaron_encoding::value::Value;
using Kind = velkaron_identity::error::Error::Kind;

// Different fills stand for different signers, so a test that needs a second key only has to pick
// another byte, as 0x10 and 0x20 do below.
SigningKey key_of(std::uint8_t fill) {
    return SigningKey::from_seed(bytes_of(fill));
}

// The pair is built on the first call and lives until the program ends, so tests may keep
// references into it, such as its public key, without copying.
const HybridKeyPair& link_pair() {
    static const HybridKeyPair pair = HybridKeyPair::from_seed(bytes_of(0x77));
    return pair;
}

// A signed object over the body with the given signers; `forge` replaces the first
// signature's key after signing.
SignedObject object_of(const Record& body, std::vector<const SigningKey*> signers,
                       std::optional<Key> forge = std::nullopt) {
    // The signers come as pointers so that a call can name them in place, as in {&k}; they are
    // copied into one vector of keys because sign_object takes them together. With no signers the
    // object stays unsigned, which the missing-signature cases rely on.
    SignedObject object(body);
    std::vector<SigningKey> keys;
    for (const SigningKey* k : signers) keys.push_back(*k);
    if (!keys.empty()) velkaron_crypto::sign::sign_object(object, keys);
    // Forging needs at least one signer, since front() on an empty list is undefined. Only the key
    // named by the first signature changes; the signature bytes and the body stay, so the two no
    // longer belong together.
    if (forge) {
        // The signatures are edited in a local copy, so the object changes only once
        // replace_signatures is called.
        auto sigs = object.signatures();
        sigs.front().key = *forge;
        object.replace_signatures(sigs);
    }
    return object;
}

// A small body that the reader accepts once it has one signature: kind 2 in field 0, the identity
// in field 1, one parent in field 2 and an empty op list in field 3. Tests override single fields
// of it, so it must stay valid or the refusals below would have the wrong cause.
Record entry_body() {
    return Record()
        .with(0, std::uint64_t{2})
        .with(1, bytes_of(0xAA))
        .with(2, Value::list(std::vector<Bytes32>{bytes_of(1)}))
        .with(3, Value(List{}));
}

// A genesis differs by what it leaves out: without fields 1 and 2 it names neither an identity nor
// parents, and even an empty parent list in field 2 is refused.
Record genesis_body() {
    return Record().with(0, std::uint64_t{2}).with(3, Value(List{}));
}

// The reason is compared only when the kind is Malformed, without the common prefix of the
// message; for other kinds it stays empty and is not looked at.
struct ReadCase {
    std::string name;
    Record body;
    int signatures = 1;  // 0, 1 (key A), 2 (keys A and B), -1 (forged key)
    Kind kind;
    std::string reason;  // for Malformed
};

// Some bodies break two rules at once, and the expected error then fixes which check runs first.
// The kind 3 body is also unsigned, yet must be refused for its kind; the oversized one is
// unsigned too, yet must give TooLarge. Reordering the checks in the reader therefore fails here
// even if each check still works.
TEST(IdentityEntry, ReadChecksRefuseInOrder) {
    const Bytes32 a = bytes_of(1), b = bytes_of(2);
    const Record e = entry_body();
    const Record g = genesis_body();
    // The error kind depends on the place as well as the fault: an identity of 31 bytes is an
    // Encoding error, while a parent of 31 bytes is Malformed. Field 4 is tried as zero, as empty
    // bytes and as a record, because its mere presence must be refused, not just a meaningful
    // value.
    const std::vector<ReadCase> cases = {
        {"oversized", e.with(9, std::vector<std::uint8_t>(70000, 0)), 0, Kind::TooLarge, ""},
        {"kind is text", e.with(0, "two"), 0, Kind::Encoding, ""},
        {"kind 3 before signatures", e.with(0, std::uint64_t{3}), 0, Kind::Malformed,
         "not an identity entry"},
        {"32-byte kind", e.with(0, bytes_of(2)), 1, Kind::Malformed, "not an identity entry"},
        {"no signature", e, 0, Kind::Malformed, "an entry has exactly one signature"},
        {"two signatures", e, 2, Kind::Malformed, "an entry has exactly one signature"},
        {"signature names another key", e, -1, Kind::BadSignature, ""},
        {"identity of 31 bytes", e.with(1, std::vector<std::uint8_t>(31, 1)), 1, Kind::Encoding,
         ""},
        {"identity as text", e.with(1, "id"), 1, Kind::Encoding, ""},
        {"parents not a list", e.with(2, a), 1, Kind::Encoding, ""},
        {"parent of 31 bytes before field 4",
         e.with(2, Value::list({Value(std::vector<std::uint8_t>(31, 1))})).with(4, 0), 1,
         Kind::Malformed, "expected 32 bytes"},
        {"field 4 as 0", e.with(4, 0), 1, Kind::Malformed, "field 4 is reserved"},
        {"field 4 as empty bytes", e.with(4, std::vector<std::uint8_t>{}), 1, Kind::Malformed,
         "field 4 is reserved"},
        {"field 4 as record", e.with(4, Record()), 1, Kind::Malformed, "field 4 is reserved"},
        {"no field 2", Record(e).without({2}), 1, Kind::Malformed,
         "a non-genesis entry has parents"},
        {"empty field 2", e.with(2, Value(List{})), 1, Kind::Malformed,
         "a non-genesis entry has parents"},
        {"protocol outside genesis", e.with(5, Protocol{}.to_record()), 1, Kind::Malformed,
         "protocol is genesis only"},
        {"genesis with empty parents", g.with(2, Value(List{})), 1, Kind::Malformed,
         "genesis has no parents"},
        {"repeated parent", e.with(2, Value::list(std::vector<Bytes32>{a, b, a})), 1,
         Kind::Malformed, "repeated parent"},
        {"op is an integer", e.with(3, Value::list({Value(1)})), 1, Kind::Malformed,
         "an op is a record"},
        {"ops not a list", e.with(3, 1), 1, Kind::Encoding, ""},
        {"genesis protocol of 31 bytes",
         g.with(5, Record().with(1, std::vector<std::uint8_t>(31, 0))), 1, Kind::Encoding, ""},
    };
    // Both keys are declared outside the loop because the signer lists hold pointers to them.
    const SigningKey ka = key_of(0x10), kb = key_of(0x20);
    for (const ReadCase& c : cases) {
        std::vector<const SigningKey*> signers;
        std::optional<Key> forge;
        if (c.signatures >= 1) signers.push_back(&ka);
        if (c.signatures == 2) signers.push_back(&kb);
        // The entry is signed by the first key but names the second. It still carries exactly one
        // signature, so it passes the count check and must fail on the signature itself.
        if (c.signatures == -1) {
            signers.push_back(&ka);
            forge = kb.public_key();
        }
        auto r = IdentityEntry::from_signed(object_of(c.body, signers, forge));
        // A fatal assertion is needed here: the next lines read r.error(), which is only valid
        // when the result holds no value.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
        if (c.kind == Kind::Malformed) {
            EXPECT_EQ(r.error().message(), "malformed entry: " + c.reason) << c.name;
        }
    }
}

// These bodies are unusual but valid, and the reader must keep them as written. If it sorted the
// parents, dropped field 9 or filled in the absent op list, the encoded bytes and with them the id
// would change.
TEST(IdentityEntry, AcceptedFormsReencodeExactly) {
    const SigningKey k = key_of(0x10);
    const Bytes32 a = bytes_of(1), b = bytes_of(2);
    struct Accepted {
        std::string name;
        Record body;
    };
    const std::vector<Accepted> cases = {
        {"parents out of order", entry_body().with(2, Value::list(std::vector<Bytes32>{b, a}))},
        {"extra field 9", entry_body().with(9, "kept")},
        {"unknown op number", entry_body().with(3, Value::list({Value(Record().with(0, 11))}))},
        {"absent ops", Record(entry_body()).without({3})},
        {"genesis with protocol", genesis_body().with(5, Protocol{}.to_record())},
    };
    for (const Accepted& c : cases) {
        auto e = IdentityEntry::from_signed(object_of(c.body, {&k}));
        ASSERT_TRUE(e.has_value()) << c.name << ": " << e.error().message();
        // Encoding, decoding and encoding again must give equal bytes, and the id must match both
        // the first reading and the signed object underneath.
        const auto bytes = e->encode();
        auto again = IdentityEntry::decode(bytes);
        ASSERT_TRUE(again.has_value()) << c.name;
        EXPECT_EQ(again->encode(), bytes) << c.name;
        EXPECT_EQ(again->id(), e->id()) << c.name;
        EXPECT_EQ(again->id(), e->signed_object().id()) << c.name;
        EXPECT_EQ(again->signer(), k.public_key()) << c.name;
    }
    auto e = IdentityEntry::from_signed(
        object_of(entry_body().with(2, Value::list(std::vector<Bytes32>{b, a})), {&k}));
    // The parents come back in the written order, 2 before 1. Sorting is done by the builder only,
    // not by the reader.
    EXPECT_EQ(e->parents(), (std::vector<Bytes32>{b, a}));
    EXPECT_EQ(e->identity(), bytes_of(0xAA));
    EXPECT_FALSE(e->is_genesis());
    auto unknown = IdentityEntry::from_signed(
        object_of(entry_body().with(3, Value::list({Value(Record().with(0, 11))})), {&k}));
    // An op with number 11 does not make the entry fail; it stays in the list as one unreadable
    // op. An op that is not a record at all does refuse the whole entry, as the table of refusals
    // shows.
    ASSERT_EQ(unknown->ops().size(), 1u);
    EXPECT_FALSE(unknown->ops()[0].is_readable());
    auto g = IdentityEntry::from_signed(object_of(genesis_body(), {&k}));
    EXPECT_TRUE(g->is_genesis());
    // A genesis has no field 1 to read an identity from, so its own id serves as the identity.
    EXPECT_EQ(g->identity(), g->id());
    // The same body signed by another key is another entry.
    const SigningKey other = key_of(0x11);
    EXPECT_NE(IdentityEntry::from_signed(object_of(genesis_body(), {&other}))->id(), g->id());
}

TEST(IdentityEntry, SizeLimitIsExactly64KiB) {
    const SigningKey k = key_of(0x10);
    // Builds and signs a whole entry with a padding of this length in field 9 and measures it, so
    // the size includes the signature and all framing.
    auto object_size = [&](std::size_t pad) {
        return object_of(entry_body().with(9, std::vector<std::uint8_t>(pad, 7)), {&k})
            .encode()
            .size();
    };
    // The first guess assumes that each padding byte adds one byte, but the length prefix of the
    // padding may grow as well. If the empty case took 300 bytes, the guess would be 65236, and
    // two extra prefix bytes would give 65538; the first loop would then step down to 65234. The
    // second loop covers a guess that came out too small.
    std::size_t pad = 65536 - object_size(0);
    while (object_size(pad) > 65536) --pad;
    while (object_size(pad) < 65536) ++pad;
    // If no padding hits the limit exactly, the loops end on another size and the test stops here
    // instead of checking a wrong boundary.
    ASSERT_EQ(object_size(pad), 65536u);
    auto at_limit = IdentityEntry::from_signed(
        object_of(entry_body().with(9, std::vector<std::uint8_t>(pad, 7)), {&k}));
    // The limit is inclusive: 65536 bytes pass both from_signed and decode.
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
    EXPECT_EQ(at_limit->encoded_size(), 65536u);
    EXPECT_TRUE(IdentityEntry::decode(at_limit->encode()).has_value());
    // Confirms that one more padding byte adds exactly one encoded byte, so the refusal below is
    // for 65537 and not for some larger size.
    ASSERT_EQ(object_size(pad + 1), 65537u);
    auto over = IdentityEntry::from_signed(
        object_of(entry_body().with(9, std::vector<std::uint8_t>(pad + 1, 7)), {&k}));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "entry exceeds 64 KiB");
    // decode refuses 65,537 bytes before parsing them: garbage gives TooLarge, not Encoding.
    auto garbage = IdentityEntry::decode(std::vector<std::uint8_t>(65537, 0xFF));
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error().kind(), Kind::TooLarge);
    // The builder runs the same checks.
    auto built = EntryBuilder::make(bytes_of(0xAA), std::vector<Bytes32>{bytes_of(1)})
                     .extra(Record().with(9, std::vector<std::uint8_t>(70000, 1)))
                     .sign(k);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind(), Kind::TooLarge);
}

// The parents go in as 3, 1, 3, 2 and must come out as 1, 2, 3: sorted, with the repeat dropped.
// The reader would refuse a repeated parent, so the builder has to remove it before signing.
TEST(EntryBuilder, WritesSortedParentsAndAlwaysOps) {
    const Bytes32 a = bytes_of(1), b = bytes_of(2), c = bytes_of(3);
    EntryBuilder builder = EntryBuilder::make(bytes_of(0xAA), std::vector<Bytes32>{c, a, c, b});
    // The record is taken before the builder is moved from below; after that move the builder must
    // not be read again. At this point no op has been added, yet field 3 is already there as an
    // empty list.
    const Record body = builder.record();
    EXPECT_EQ(*body.get(2), Value::list(std::vector<Bytes32>{a, b, c}));
    EXPECT_EQ(*body.get(3), Value(List{}));
    EXPECT_EQ(*body.get(0), Value(std::uint64_t{2}));
    auto e = std::move(builder).op(IdentityOp::remove_key(bytes_of(9))).sign(key_of(0x10));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->parents(), (std::vector<Bytes32>{a, b, c}));
    ASSERT_EQ(e->ops().size(), 1u);
    EXPECT_EQ(e->ops()[0].get_if<OpBody::RemoveKey>()->key, bytes_of(9));
    // A genesis builder writes no field 1 or 2.
    const Record g = EntryBuilder::genesis({}, Protocol{}).record();
    EXPECT_FALSE(g.contains(1));
    EXPECT_FALSE(g.contains(2));
    EXPECT_EQ(*g.get(5), Protocol{}.to_record());
}

// The number is signed so that the cases can also write 0 and -1, which no op uses.
Record op_record(std::int64_t number) {
    return Record().with(0, number);
}

// Reading an op gives back an op even for a bad record: the fault shows only in is_readable, and
// the record is kept either way. This is what lets an entry with an unknown op be encoded again
// unchanged.
TEST(IdentityOp, ReadsOnlyWellFormedRecords) {
    const Bytes32 k = bytes_of(5);
    const Record link = link_pair().public_key().to_record();
    // A real sealed box is needed for the confirm case that must be readable; a record that merely
    // sits in the same field is refused.
    const Record sealed =
        velkaron_crypto::seal::seal(link_pair().public_key(), std::vector<std::uint8_t>{1}, {})
            .to_record();
    struct OpCase {
        std::string name;
        Record record;
        bool readable;
    };
    // The cases separate absent from broken. An optional field such as the add_key link may be
    // missing, but if present it must be well formed, or the whole op is unreadable. A missing
    // list in wrap or set_recovery is accepted, and an extra field 4 in add_key does no harm.
    const std::vector<OpCase> cases = {
        {"number 11", op_record(11), false},
        {"number 0", op_record(0), false},
        {"number -1", op_record(-1), false},
        {"no number", Record().with(1, k), false},
        {"number as text", Record().with(0, "1").with(1, k).with(2, 1), false},
        {"add_key", op_record(1).with(1, k).with(2, 1), true},
        {"add_key key of 31 bytes",
         op_record(1).with(1, std::vector<std::uint8_t>(31, 1)).with(2, 1), false},
        {"add_key proof of 63 bytes",
         op_record(1).with(1, k).with(2, 1).with(5, std::vector<std::uint8_t>(63, 1)), false},
        {"add_key link is an integer", op_record(1).with(1, k).with(2, 1).with(3, 4), false},
        {"add_key link is a record but no key",
         op_record(1).with(1, k).with(2, 1).with(3, Record()), false},
        {"add_key with a link", op_record(1).with(1, k).with(2, 1).with(3, link), true},
        {"add_key power 7", op_record(1).with(1, k).with(2, 7), true},
        {"add_key negative power", op_record(1).with(1, k).with(2, -1), false},
        {"add_key extra field 4", op_record(1).with(1, k).with(2, 2).with(4, "x"), true},
        {"remove_key", op_record(2).with(1, k), true},
        {"remove_key without key", op_record(2), false},
        {"set_encryption_key without key", op_record(3), false},
        {"set_encryption_key with only its key", op_record(3).with(1, link), true},
        {"wrap holding an integer", op_record(4).with(1, Value::list({Value(1)})), false},
        {"wrap without list", op_record(4), true},
        {"set_recovery with only its number", op_record(5), true},
        {"set_recovery commitment of 31 bytes",
         op_record(5).with(1, Value::list({Value(std::vector<std::uint8_t>(31, 0))})), false},
        {"set_recovery records hold an integer", op_record(5).with(4, Value::list({Value(3)})),
         false},
        {"recover without policy", op_record(6).with(1, k), false},
        {"recover with root and policy", op_record(6).with(1, k).with(4, k), true},
        {"endorse", op_record(7).with(1, k).with(2, 1).with(3, k), true},
        {"endorse without salt", op_record(7).with(1, k).with(2, 1), false},
        {"confirm without share", op_record(8).with(1, k).with(2, 1).with(3, k), true},
        {"confirm with share", op_record(8).with(1, k).with(2, 1).with(3, k).with(4, sealed), true},
        {"confirm share is an integer", op_record(8).with(1, k).with(2, 1).with(3, k).with(4, 1),
         false},
        {"confirm share is not a sealed box",
         op_record(8).with(1, k).with(2, 1).with(3, k).with(4, Record().with(1, 1)), false},
        {"object", op_record(9).with(1, k), true},
        {"set_protocol", op_record(10).with(1, Protocol{}.to_record()), true},
        {"set_protocol of 31 bytes",
         op_record(10).with(1, Record().with(1, std::vector<std::uint8_t>(31, 0))), false},
    };
    for (const OpCase& c : cases) {
        const IdentityOp op = IdentityOp::from_record(c.record);
        EXPECT_EQ(op.is_readable(), c.readable) << c.name;
        // Compared for unreadable ops as well, so a reader that dropped or normalised what it
        // could not understand would fail.
        EXPECT_EQ(op.record(), c.record) << c.name;
    }
    // The power is kept as the plain number from the record, so 7 reads back as 7 and is not cut
    // down to a named power.
    const auto power7 = IdentityOp::from_record(op_record(1).with(1, k).with(2, 7));
    EXPECT_EQ(power7.get_if<OpBody::AddKey>()->power, 7u);
    const auto bare = IdentityOp::from_record(op_record(5));
    const auto* policy = bare.get_if<OpBody::SetRecovery>();
    // Stops the test before the pointer is used, since get_if gives null when the op does not hold
    // that body.
    ASSERT_NE(policy, nullptr);
    EXPECT_TRUE(policy->commitments.empty());
    EXPECT_EQ(policy->threshold, 0u);
    // Fields missing from the record read as empty lists, a zero threshold and unset optionals,
    // not as a failure.
    EXPECT_FALSE(policy->recovery_key || policy->changes || policy->controller);
}

// Covers the writing side: each constructor must produce a record that the reader above
// understands and reads back as an equal body.
TEST(IdentityOp, ConstructorsWriteTheirRecords) {
    const Bytes32 k = bytes_of(5), d = bytes_of(6);
    const HybridPublicKey& link = link_pair().public_key();
    const Sealed box = velkaron_crypto::seal::seal(link, std::vector<std::uint8_t>{1}, {});
    const Wrap w{k, link.fingerprint(), box};
    // Without a policy the op still writes its lists and numbers, as empty lists and zeros in
    // fields 1 to 4, and leaves out the optional parts.
    EXPECT_EQ(
        IdentityOp::set_recovery_unguarded(std::nullopt, std::nullopt).record(),
        Record().with(0, 5).with(1, Value(List{})).with(2, 0).with(3, 0).with(4, Value(List{})));
    // The order matters: the loop expects the op at index i to have number i + 1, so set_recovery
    // at index 4 is number 5 and set_protocol at index 9 is number 10. A new op has to be added at
    // the place of its number.
    const std::vector<IdentityOp> ops = {
        IdentityOp::add_key(k, Power::Admin, link, Signature{}, link),
        IdentityOp::remove_key(k),
        IdentityOp::set_encryption_key(link_pair(), {w}, {box}, {}),
        IdentityOp::wrap({w}),
        IdentityOp::set_recovery({k}, 1, 60, {box}, link, {box}, d, k),
        IdentityOp::recover(k, {d}, link, d, std::nullopt),
        IdentityOp::endorse(d, 1, k),
        IdentityOp::confirm(d, 2, k, box),
        IdentityOp::object(d),
        IdentityOp::set_protocol(Protocol{k}),
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
        ASSERT_TRUE(ops[i].is_readable()) << i;
        EXPECT_EQ(ops[i].body().number(), i + 1);
        EXPECT_EQ(IdentityOp::from_record(ops[i].record()).body(), ops[i].body()) << i;
    }
    // An optional value that is not given leaves no field behind, here the link in field 3.
    EXPECT_FALSE(IdentityOp::add_key(k, Power::Device, std::nullopt, std::nullopt, std::nullopt)
                     .record()
                     .contains(3));
    // In recover the last optional goes the same way and leaves out field 5, but an empty list is
    // still written in field 2.
    EXPECT_FALSE(IdentityOp::recover(k, {}, std::nullopt, d, std::nullopt).record().contains(5));
    EXPECT_TRUE(IdentityOp::recover(k, {}, std::nullopt, d, std::nullopt).record().contains(2));
}

// The signed message is laid out by fixed offsets: 16 bytes of text, the identity at 16, the added
// key at 48, one byte of power at 80 and the encoded link key from 81. Changing any part of it
// would make existing proofs fail.
TEST(AddKeyProof, MessageLayoutAndBinding) {
    const SigningKey added = key_of(0x31);
    const Bytes32 identity = bytes_of(0xAB);
    const HybridPublicKey& link = link_pair().public_key();
    const auto message = add_key_proof_message(identity, added.public_key(), 2, &link);
    const std::string prefix(message.begin(), message.begin() + 16);
    EXPECT_EQ(prefix, "velkaron add key");
    EXPECT_TRUE(std::equal(identity.begin(), identity.end(), message.begin() + 16));
    EXPECT_TRUE(
        std::equal(added.public_key().begin(), added.public_key().end(), message.begin() + 48));
    EXPECT_EQ(message[80], 0x02);
    EXPECT_EQ(std::vector<std::uint8_t>(message.begin() + 81, message.end()), link.encode());
    // With a null link nothing follows the power byte, which leaves 16 + 32 + 32 + 1 = 81 bytes.
    EXPECT_EQ(add_key_proof_message(identity, added.public_key(), 2, nullptr).size(), 81u);

    // The proof is made with Power::Admin but checked with the number 2; both must put the same
    // byte into the message. Each refusal below changes just one input, in turn the identity, the
    // key, the power and the link, to show that the proof is bound to each.
    const Signature proof = add_key_proof(added, identity, Power::Admin, &link);
    EXPECT_TRUE(check_add_key_proof(identity, added.public_key(), 2, &link, proof));
    EXPECT_FALSE(check_add_key_proof(bytes_of(0xAC), added.public_key(), 2, &link, proof));
    EXPECT_FALSE(check_add_key_proof(identity, key_of(0x32).public_key(), 2, &link, proof));
    EXPECT_FALSE(check_add_key_proof(identity, added.public_key(), 1, &link, proof));
    EXPECT_FALSE(check_add_key_proof(identity, added.public_key(), 2, nullptr, proof));
    // A second pair shows that the proof depends on which link key is given, not only on whether
    // there is one.
    const HybridKeyPair other = HybridKeyPair::from_seed(bytes_of(0x78));
    EXPECT_FALSE(check_add_key_proof(identity, added.public_key(), 2, &other.public_key(), proof));
}

TEST(WrapAndProtocol, RecordReaders) {
    const Sealed box =
        velkaron_crypto::seal::seal(link_pair().public_key(), std::vector<std::uint8_t>{1}, {});
    const Wrap w{bytes_of(1), bytes_of(2), box};
    auto back = Wrap::from_record(w.to_record());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, w);
    // A recipient one byte too long is refused, not cut to 32 bytes.
    auto long_recipient =
        Wrap::from_record(w.to_record().with(1, std::vector<std::uint8_t>(33, 1)));
    ASSERT_FALSE(long_recipient.has_value());
    EXPECT_EQ(long_recipient.error().kind(), Kind::Encoding);
    // Field 2 is not part of what is read here, and its presence must not make the protocol fail.
    auto p = Protocol::from_record(Record().with(1, Bytes32{}).with(2, 5));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->id, Bytes32{});
}

// Whole strings are compared, so a reworded message fails here even if the kind is still right.
TEST(IdentityError, TextsAndConversions) {
    using velkaron_identity::error::Error;
    EXPECT_EQ(Error::bad_genesis("exactly one root key").message(),
              "bad genesis entry: exactly one root key");
    EXPECT_EQ(Error::not_authorized("the key is not in effect").message(),
              "not authorized: the key is not in effect");
    EXPECT_EQ(Error::wrong_identity().message(), "entry of another identity");
    EXPECT_EQ(Error::no_encryption_key().message(), "no usable encryption key");
    EXPECT_EQ(Error::wrong_key().message(), "a sealed key is not the key it claims to be");
    EXPECT_EQ(Error::malformed("repeated parent").debug(), "Malformed(\"repeated parent\")");
    const auto schema = velkaron_encoding::error::SchemaError::missing(2);
    // The schema error is wrapped twice, first as a crypto error and then as an identity error.
    // The conversion must look through the crypto layer: the kind is Encoding and the text gets
    // one prefix, with no mention of crypto.
    const Error wrapped{velkaron_crypto::error::Error(schema)};
    EXPECT_EQ(wrapped.kind(), Error::Kind::Encoding);
    EXPECT_EQ(wrapped.message(), "encoding: " + schema.message());
    // A crypto error with no schema error inside keeps the Crypto kind and gets the crypto prefix
    // instead.
    const Error plain{velkaron_crypto::error::Error::decrypt()};
    EXPECT_EQ(plain.kind(), Error::Kind::Crypto);
    EXPECT_EQ(plain.message(), "crypto: decryption failed");
    // The powers are compared with the plain less-than operator, so the order Device, Admin, Root
    // is part of what callers may rely on.
    EXPECT_LT(Power::Device, Power::Admin);
    EXPECT_LT(Power::Admin, Power::Root);
    EXPECT_EQ(power_name(Power::Admin), "Admin");
}

}  // namespace
}  // namespace velkaron_identity::entry
