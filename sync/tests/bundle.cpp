/*
 * Tests bundles, which carry objects messages either as a plain list or sealed to a public key.
 * Each form is built, encoded, decoded and read back through messages(), which needs the key pair
 * only for the sealed form. The refusals cover both building and decoding, the latter with records
 * put together by hand. Key 0 holds the kind, 12, key 1 the plain list, and keys 2 and 3 belong to
 * the sealed form.
 */
#include "sync/bundle.hpp"

#include <gtest/gtest.h>

#include "sync/tests/support.hpp"

namespace velkaron_sync::bundle {
namespace {

using message::Objects;
using message::Want;
using testing::filled;
using velkaron_crypto::hybrid::HybridKeyPair;

const Id LABEL = filled(0x55);

// The fixed seed and the static give the same pair on each call, so what one call seals another
// can open.
const HybridKeyPair& keys() {
    static const HybridKeyPair k = HybridKeyPair::from_seed(std::vector<std::uint8_t>{1, 2, 3});
    return k;
}

// The second message holds no objects, so the round trips also cover an empty one.
std::vector<Message> objects() {
    return {Message{LABEL, Objects{{{1, 2, 3}, {4}}}}, Message{LABEL, Objects{}}};
}

Record kind12() {
    return Record().with(0, std::uint64_t{12});
}

// Turns the result into text, so accepted and refused records can be checked with the same
// comparison.
std::string refusal(const Record& r) {
    auto b = Bundle::decode(r.encode());
    return b ? "accepted" : b.error().message();
}

TEST(SyncBundle, RoundTripsPlainAndSealed) {
    auto plain = Bundle::plain(objects());
    ASSERT_TRUE(plain);
    auto back = Bundle::decode(plain->encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->messages(nullptr).value(), objects());
    EXPECT_EQ(back->to_record(), plain->to_record());

    auto sealed = Bundle::sealed(filled(9), keys().public_key(), objects());
    ASSERT_TRUE(sealed);
    auto opened = Bundle::decode(sealed->encode());
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->is_sealed());
    EXPECT_EQ(opened->to_record(), sealed->to_record());
    EXPECT_EQ(opened->messages(&keys()).value(), objects());

    // Decoding a sealed bundle needs no key; a missing or wrong one shows only when the messages
    // are read.
    EXPECT_EQ(opened->messages(nullptr).error().message(), "bundle: sealed bundle needs a key");
    const HybridKeyPair wrong = HybridKeyPair::from_seed(std::vector<std::uint8_t>{9});
    EXPECT_TRUE(opened->messages(&wrong).error().is<error::SyncError::Crypto>());
}

TEST(SyncBundle, Refusals) {
    // One message of another type at the end is enough to have the whole bundle refused, plain or
    // sealed.
    auto mixed = objects();
    mixed.push_back(Message{LABEL, Want{}});
    EXPECT_EQ(Bundle::plain(mixed).error().message(), "bundle: a bundle holds only objects messages");
    EXPECT_EQ(Bundle::sealed(filled(1), keys().public_key(), mixed).error().text(),
              "a bundle holds only objects messages");

    // Bundle::plain would refuse this list, so it is built from raw records to reach the check in
    // decode.
    velkaron_encoding::value::List records;
    for (const Message& m : mixed) records.emplace_back(m.to_record());
    EXPECT_EQ(refusal(kind12().with(1, Value(records))), "bundle: a bundle holds only objects messages");
    EXPECT_EQ(refusal(kind12().with(1, Value(velkaron_encoding::value::List{})).with(2, filled(1))),
              "bundle: a bundle is either plain or sealed");
    EXPECT_EQ(refusal(kind12()), "bundle: a bundle is either plain or sealed");
    EXPECT_EQ(refusal(kind12().with(1, Value(velkaron_encoding::value::List{Value(std::uint64_t{4})}))),
              "bundle: bundle items must be records");
    // An empty list counts as a plain bundle, unlike a record with no list at all.
    EXPECT_EQ(refusal(kind12().with(1, Value(velkaron_encoding::value::List{}))), "accepted");
    EXPECT_TRUE(Bundle::decode(Record().with(0, std::uint64_t{11}).encode()).error().is<error::SyncError::Schema>());
    EXPECT_TRUE(Bundle::decode(kind12().with(1, std::uint64_t{3}).encode()).error().is<error::SyncError::Schema>());
    EXPECT_TRUE(Bundle::decode(kind12().with(2, filled(1)).with(3, Record()).encode()).error().is<error::SyncError::Crypto>());
    EXPECT_TRUE(Bundle::decode(std::vector<std::uint8_t>{0xff}).error().is<error::SyncError::Decode>());

    // A sealed plaintext that is a record rather than a list.
    auto box = velkaron_crypto::seal::seal(keys().public_key(), Record().with(1, std::uint64_t{1}).encode(),
                                           std::vector<std::uint8_t>{'b', 'u', 'n', 'd', 'l', 'e'});
    // The box opens with the right key, and decode does not look inside it, so the wrong shape is
    // found only by messages().
    auto odd = Bundle::decode(kind12().with(2, filled(1)).with(3, box.to_record()).encode());
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->messages(&keys()).error().message(), "bundle: sealed bundle must hold a list");
}

}  // namespace
}  // namespace velkaron_sync::bundle
