// Envelopes: sealing, opening and the epoch read without opening.

#include <gtest/gtest.h>

#include "crypto/aead.hpp"
#include "crypto/derive.hpp"
#include "sync/message.hpp"
#include "velkarond/mailbox/envelope.hpp"

namespace mailbox_envelope_test {

namespace mb = velkarond::mailbox;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

std::array<std::uint8_t, 32> key_of(std::uint8_t seed) {
    std::array<std::uint8_t, 32> k{};
    k.fill(seed);
    return k;
}

const mb::EpochId epoch = [] {
    mb::EpochId e{};
    e.fill(0x42);
    return e;
}();

// An envelope built by hand around a payload record sealed under the key.
mb::Bytes hand_sealed(const Record& payload, const std::array<std::uint8_t, 32>& key, Record outer) {
    auto [nonce, sealed] = velkaron_crypto::aead::xchacha20poly1305_encrypt_random(key, {}, payload.encode());
    // A nonce the caller put in field 2 is kept although the payload was sealed under the random
    // one. The cases with 23 and 25 bytes rely on this to carry a nonce of the wrong length.
    if (!outer.contains(2)) outer = std::move(outer).with(2, nonce);
    return std::move(outer).with(3, std::move(sealed)).encode();
}

// op_field picks the body and is not written anywhere itself: 4 gives an id list, and another
// value gives an empty Objects body with ids ignored.
Record heads_message(std::uint64_t op_field, std::vector<std::array<std::uint8_t, 32>> ids) {
    velkaron_sync::message::Message m;
    m.label = key_of(9);
    if (op_field == 4) {
        velkaron_sync::message::IdList list;
        list.ids.assign(ids.begin(), ids.end());
        m.body = list;
    } else {
        m.body = velkaron_sync::message::Objects{};
    }
    return m.to_record();
}

TEST(MailboxEnvelope, SealedBytesOpenToTheSameBytesAndNoncesDiffer) {
    const auto key = key_of(1);
    // Size 0 shows that an empty payload still seals and opens to empty EntryBytes, which is a
    // different result from Nothing.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{900}}) {
        const mb::Bytes payload(size, 0x5a);
        const auto a = mb::seal(epoch, key, payload);
        const auto b = mb::seal(epoch, key, payload);
        // Both envelopes come from identical input, so this fails if sealing ever repeats its
        // nonce under one key.
        EXPECT_NE(a, b) << size;
        EXPECT_EQ(mb::open_envelope(a, key), mb::Opened(mb::EntryBytes{payload})) << size;
        EXPECT_EQ(mb::open_envelope(b, key), mb::Opened(mb::EntryBytes{payload})) << size;
        EXPECT_EQ(mb::epoch_of(a), epoch);
    }
}

TEST(MailboxEnvelope, HeadsOpenToTheirIdsAndOtherOpsToNothing) {
    const auto key = key_of(2);
    const std::vector<std::array<std::uint8_t, 32>> ids{key_of(7), key_of(8)};
    const auto heads = mb::seal(epoch, key, Value(heads_message(4, ids)));
    EXPECT_EQ(mb::open_envelope(heads, key), mb::Opened(mb::HeadIds{ids}));
    const auto objects = mb::seal(epoch, key, Value(heads_message(3, {})));
    EXPECT_EQ(mb::open_envelope(objects, key), mb::Opened(mb::Nothing{}));
    // A record that is no sync message, and text.
    EXPECT_EQ(mb::open_envelope(mb::seal(epoch, key, Value(Record().with(0, std::uint64_t{99}))), key),
              mb::Opened(mb::Nothing{}));
    EXPECT_EQ(mb::open_envelope(mb::seal(epoch, key, Value("text")), key), mb::Opened(mb::Nothing{}));
}

// Opening and reading the epoch are judged apart, since epoch_of gets no key and opening does not
// need the epoch. An envelope with 15 bytes in field 1 therefore opens but has no epoch, while one
// of kind 12 has an epoch but does not open.
TEST(MailboxEnvelope, MalformedEnvelopesOpenToNothing) {
    const auto key = key_of(3);
    const Record payload = Record().with(0, std::uint64_t{7}).with(1, mb::Bytes{1, 2, 3});
    // Field 2 is left out here so that hand_sealed fills in the nonce that really sealed the
    // payload; the nonce cases add their own to a copy.
    const Record plain = Record().with(0, std::uint64_t{11}).with(1, epoch);
    struct Case {
        const char* name;
        mb::Bytes envelope;
        bool opens;
        bool has_epoch;
    };
    const std::vector<Case> cases{
        {"well formed", hand_sealed(payload, key, plain), true, true},
        {"no field 1", hand_sealed(payload, key, Record().with(0, std::uint64_t{11})), true, false},
        {"field 1 of 15 bytes", hand_sealed(payload, key, Record().with(0, std::uint64_t{11}).with(1, mb::Bytes(15))),
         true, false},
        {"kind 12", hand_sealed(payload, key, Record().with(0, std::uint64_t{12}).with(1, epoch)), false, true},
        {"nonce of 23", hand_sealed(payload, key, Record(plain).with(2, mb::Bytes(23))), false, true},
        {"nonce of 25", hand_sealed(payload, key, Record(plain).with(2, mb::Bytes(25))), false, true},
        {"payload kind 8", hand_sealed(Record().with(0, std::uint64_t{8}).with(1, mb::Bytes{1}), key, plain), false, true},
        {"payload without field 1", hand_sealed(Record().with(0, std::uint64_t{7}), key, plain), false, true},
        {"not a record", mb::Bytes{0xff, 0x00}, false, false},
    };
    for (const auto& c : cases) {
        // Opening counts here when it gives EntryBytes; Nothing and HeadIds both count as not
        // opened.
        const bool opened = std::holds_alternative<mb::EntryBytes>(mb::open_envelope(c.envelope, key));
        EXPECT_EQ(opened, c.opens) << c.name;
        EXPECT_EQ(mb::epoch_of(c.envelope).has_value(), c.has_epoch) << c.name;
    }
    // The envelope is the well formed one plus a single zero byte, so the extra byte alone must
    // make it open to Nothing.
    auto trailing = hand_sealed(payload, key, plain);
    trailing.push_back(0);
    EXPECT_EQ(mb::open_envelope(trailing, key), mb::Opened(mb::Nothing{}));
}

TEST(MailboxEnvelope, EveryFlippedCiphertextBitAndAnotherEpochKeyGiveNothing) {
    const auto epoch_key = key_of(4);
    const auto other_epoch_key = key_of(5);
    // The envelope key is derived from the epoch key under the Mailbox context, and seal and
    // open_envelope both take the derived key.
    const auto key = velkaron_crypto::derive::derive(velkaron_crypto::derive::DeriveContext::Mailbox, epoch_key);
    const auto other = velkaron_crypto::derive::derive(velkaron_crypto::derive::DeriveContext::Mailbox, other_epoch_key);
    const auto sealed = mb::seal(epoch, key.bytes(), mb::Bytes{9, 9, 9});
    // The envelope is intact here, so Nothing comes from the key alone.
    EXPECT_EQ(mb::open_envelope(sealed, other.bytes()), mb::Opened(mb::Nothing{}));
    auto outer = Record::decode(sealed).value();
    const auto ciphertext = *outer.get(3)->as_bytes();
    for (std::size_t bit = 0; bit < ciphertext.size() * 8; ++bit) {
        auto flipped = ciphertext;
        // The bit index splits into a byte and a mask: bit 10 is in byte 1 with mask 4. Since
        // flipped is copied anew in each round, exactly one bit differs from the sealed bytes.
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        // Field 3 is replaced in a copy of the decoded record, so the kind, epoch and nonce stay
        // valid and the envelope still parses. The refusal then has to come from authenticating
        // the ciphertext.
        const auto bad = Record(outer).with(3, flipped).encode();
        ASSERT_EQ(mb::open_envelope(bad, key.bytes()), mb::Opened(mb::Nothing{})) << bit;
    }
}

}  // namespace mailbox_envelope_test
