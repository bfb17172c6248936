// Signed objects: the record form byte for byte, the object id and signing
// message, signing and verifying, and every refusal of the record reader.

#include "encoding/signed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/derive.hpp"
#include "crypto/sign.hpp"
#include "crypto/tests/hex.hpp"
#include "encoding/value.hpp"

namespace velkaron_encoding::signed_ {
namespace {

using error::DecodeError;
using error::SchemaError;
using value::Record;
using value::Value;
using velkaron_crypto::sign::sign_object;
using velkaron_crypto::sign::SigningKey;
using velkaron_crypto::sign::Unsigned;
using velkaron_crypto::sign::verify_object;
using velkaron_crypto::sign::verify_object_signature;
using velkaron_crypto::testing::hex;

Record sample_body() {
    return Record()
        .with(0, std::uint64_t{2})
        .with(1, std::string("an entry"))
        .with(4, Value::list({Value(std::uint64_t{1}), Value(std::string("a"))}));
}

SigningKey key_from(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(fill);
    return SigningKey::from_seed(seed);
}

// Three keys with their public keys in ascending order.
std::vector<SigningKey> sorted_keys() {
    std::vector<SigningKey> keys = {key_from(1), key_from(2), key_from(3)};
    std::sort(keys.begin(), keys.end(), [](const SigningKey& a, const SigningKey& b) {
        return a.public_key() < b.public_key();
    });
    return keys;
}

TEST(SignedObject, UnsignedObjectRecordForm) {
    const SignedObject object(sample_body());
    EXPECT_EQ(object.body_bytes(), sample_body().encode());
    EXPECT_EQ(object.body().record(), sample_body());
    EXPECT_TRUE(object.signatures().empty());

    const Record expected = Record()
                                .with(0, std::uint64_t{1})
                                .with(1, sample_body().encode())
                                .with(2, Value(value::List{}));
    EXPECT_EQ(object.to_record(), expected);
    EXPECT_EQ(object.encode(), expected.encode());
    const auto back = SignedObject::decode(object.encode());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, object);

    // An unsigned object verifies only when the caller says so.
    const auto refused = verify_object(object);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "invalid signature");
    const auto accepted = verify_object(object, Unsigned::accept);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_TRUE(accepted->empty());
}

TEST(SignedObject, SignedRoundTripIsByteForByte) {
    const auto keys = sorted_keys();
    for (std::size_t count = 1; count <= keys.size(); ++count) {
        SCOPED_TRACE(count);
        SignedObject object(sample_body());
        sign_object(object, std::span<const SigningKey>(keys.data(), count));
        ASSERT_EQ(object.signatures().size(), count);

        const auto bytes = object.encode();
        EXPECT_EQ(bytes, object.to_record().encode());
        const auto back = SignedObject::decode(bytes);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, object);
        EXPECT_EQ(back->encode(), bytes);
        EXPECT_EQ(back->body().record(), sample_body());
        EXPECT_EQ(back->id(), object.id());

        const auto signers = verify_object(*back);
        ASSERT_TRUE(signers.has_value());
        EXPECT_EQ(*signers, back->signer_keys());
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ((*signers)[i], keys[i].public_key());
    }
}

TEST(SignedObject, IdCoversBodyAndSignerSet) {
    const auto keys = sorted_keys();
    SignedObject object(sample_body());
    sign_object(object, {std::cref(keys[0]), std::cref(keys[1])});

    // The id is BLAKE3 of {1: body, 2: [keys]} with no kind field.
    const Record id_record =
        Record()
            .with(1, object.body_bytes())
            .with(2,
                  Value::list(std::vector<PublicKey>{keys[0].public_key(), keys[1].public_key()}));
    EXPECT_EQ(object.id(), velkaron_crypto::derive::hash(id_record.encode()));
    const std::vector<PublicKey> signer_keys = object.signer_keys();
    EXPECT_EQ(object_id(object.body_bytes(), signer_keys), object.id());
    // object_id keeps the order it is given.
    const std::vector<PublicKey> reversed = {signer_keys[1], signer_keys[0]};
    EXPECT_NE(object_id(object.body_bytes(), reversed), object.id());

    // New signature bytes for the same signer set keep the id.
    SignedObject changed_signature = object;
    auto signature = object.signatures()[0];
    signature.signature[10] ^= 1;
    changed_signature.add_signature(signature);
    EXPECT_EQ(changed_signature.id(), object.id());

    // One byte of the body changes it.
    SignedObject other_body(sample_body().with(1, std::string("an entrY")));
    sign_object(other_body, {std::cref(keys[0]), std::cref(keys[1])});
    EXPECT_NE(other_body.id(), object.id());

    // So does a further signer; the old signatures then no longer verify.
    SignedObject more = object;
    more.add_signature({keys[2].public_key(), keys[2].sign(object.signing_message())});
    EXPECT_NE(more.id(), object.id());
    EXPECT_FALSE(verify_object(more).has_value());
    ASSERT_TRUE(verify_object(object).has_value());
}

TEST(SignedObject, SigningMessage) {
    const SignedObject object(sample_body());
    const auto message = object.signing_message();
    EXPECT_EQ(message.size(), 46u);
    EXPECT_EQ(std::string(message.begin(), message.begin() + 14), "velkaron sig 1");
    const auto id = object.id();
    EXPECT_TRUE(std::equal(id.begin(), id.end(), message.begin() + 14));
    EXPECT_EQ(signing_message(id), message);
}

TEST(SignedObject, SigningReplacesSignatures) {
    const auto keys = sorted_keys();
    SignedObject object(sample_body());
    // One key given twice signs once.
    sign_object(object, {std::cref(keys[1]), std::cref(keys[1])});
    ASSERT_EQ(object.signatures().size(), 1u);
    EXPECT_TRUE(verify_object(object).has_value());

    // Signing again with another key leaves only the new key's signature.
    keys[2].sign_object(object);
    ASSERT_EQ(object.signatures().size(), 1u);
    EXPECT_EQ(object.signatures()[0].key, keys[2].public_key());
    EXPECT_TRUE(verify_object(object).has_value());

    // Keys given in any order are stored ascending.
    const std::vector<const SigningKey*> pointers = {&keys[2], &keys[0], &keys[1]};
    sign_object(object, pointers);
    ASSERT_EQ(object.signatures().size(), 3u);
    EXPECT_EQ(
        object.signer_keys(),
        (std::vector<PublicKey>{keys[0].public_key(), keys[1].public_key(), keys[2].public_key()}));
    EXPECT_TRUE(verify_object(object).has_value());
}

TEST(SignedObject, AddSignatureKeepsKeyOrder) {
    const auto keys = sorted_keys();
    SignedObject object(sample_body());
    const auto signature_for = [&](const SigningKey& key, std::uint8_t fill) {
        ObjectSignature signature{key.public_key(), {}};
        signature.signature.fill(fill);
        return signature;
    };
    object.add_signature(signature_for(keys[2], 1));
    object.add_signature(signature_for(keys[0], 2));
    object.add_signature(signature_for(keys[1], 3));
    object.add_signature(signature_for(keys[0], 4));  // replaces
    ASSERT_EQ(object.signatures().size(), 3u);
    EXPECT_EQ(object.signatures()[0], signature_for(keys[0], 4));
    EXPECT_EQ(object.signatures()[1], signature_for(keys[1], 3));
    EXPECT_EQ(object.signatures()[2], signature_for(keys[2], 1));
}

TEST(SignedObject, VerifyingOneSignature) {
    const auto keys = sorted_keys();
    SignedObject object(sample_body());
    keys[0].sign_object(object);
    // A signature that is not among the object's, over its message.
    const ObjectSignature outside{keys[1].public_key(), keys[1].sign(object.signing_message())};
    EXPECT_TRUE(verify_object_signature(object, outside).has_value());
    EXPECT_TRUE(verify_object_signature(object, object.signatures()[0]).has_value());
    const ObjectSignature wrong_key{keys[2].public_key(), outside.signature};
    const auto refused = verify_object_signature(object, wrong_key);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), velkaron_crypto::error::Error::bad_signature());
}

// Every single-bit change of an encoded two-signer object is refused, by the
// reader or by verification.
TEST(SignedObject, TamperingWithAnyByteIsRefused) {
    const auto keys = sorted_keys();
    SignedObject object(sample_body());
    sign_object(object, {std::cref(keys[0]), std::cref(keys[1])});
    const auto bytes = object.encode();
    std::size_t read_but_unverified = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        for (const std::uint8_t bit : {0x01, 0x80}) {
            auto changed = bytes;
            changed[i] ^= bit;
            const auto decoded = SignedObject::decode(changed);
            if (!decoded) continue;
            const auto verified = verify_object(*decoded);
            EXPECT_FALSE(verified.has_value()) << "byte " << i << " bit " << int(bit);
            ++read_but_unverified;
        }
    }
    // Most changes (body text, keys, signatures) still read and must fail
    // verification; the rest break the record form.
    EXPECT_GT(read_but_unverified, bytes.size());
}

// The record reader's refusals, in its order of checks, and decoding's from the same bytes.
TEST(SignedObject, FromRecordRefusals) {
    const auto keys = sorted_keys();
    SignedObject good(sample_body());
    sign_object(good, {std::cref(keys[0]), std::cref(keys[1])});
    const Record valid = good.to_record();
    const Record sig0 = good.signatures()[0].to_record();
    const Record sig1 = good.signatures()[1].to_record();
    const auto with_signatures = [&](std::vector<Value> items) {
        return valid.with(2, Value(std::move(items)));
    };

    struct Case {
        const char* name;
        Record record;
        const char* message;
    };
    const Case cases[] = {
        {"no kind", valid.without({0}), "missing field 0"},
        {"kind of text", valid.with(0, std::string("x")),
         "field 0: expected kind (uint or bytes(32)), found text"},
        {"another kind", valid.with(0, std::uint64_t{2}),
         "expected Kind(1: signed object), found Kind(2: identity entry)"},
        {"field 3", valid.with(3, std::uint64_t{0}),
         "a signed object holds only its body and signatures"},
        {"field 3 before missing body", valid.without({1}).with(7, std::uint64_t{0}),
         "a signed object holds only its body and signatures"},
        {"no body", valid.without({1}), "missing field 1"},
        {"body of text", valid.with(1, std::string("body")), "field 1: expected bytes, found text"},
        {"body not canonical", valid.with(1, std::vector<std::uint8_t>{0x0d, 0x00, 0x80, 0x00}),
         "non-minimal varint at byte 2"},
        {"body not a record", valid.with(1, std::vector<std::uint8_t>{0x28}),
         "expected a record, found uint"},
        {"no signature list", valid.without({2}), "missing field 2"},
        {"signatures not a list", valid.with(2, std::uint64_t{0}),
         "field 2: expected list, found uint"},
        {"signature not a record", with_signatures({Value(sig0), Value(std::uint64_t{7})}),
         "field 2: expected list of records, found uint"},
        {"signature with field 3", with_signatures({Value(sig0.with(3, std::uint64_t{0}))}),
         "a signature record holds only a key and a signature"},
        {"signature with field 0", with_signatures({Value(sig0.with(0, std::uint64_t{1}))}),
         "a signature record holds only a key and a signature"},
        {"short key", with_signatures({Value(sig0.with(1, std::vector<std::uint8_t>(31)))}),
         "field 1: expected 32 bytes, found 31"},
        {"key checked before signature",
         with_signatures({Value(Record().with(2, std::vector<std::uint8_t>(3)))}),
         "missing field 1"},
        {"no signature bytes", with_signatures({Value(sig0.without({2}))}), "missing field 2"},
        {"long signature", with_signatures({Value(sig0.with(2, std::vector<std::uint8_t>(65)))}),
         "field 2: expected 64 bytes, found 65"},
        {"signature of text", with_signatures({Value(sig0.with(2, std::string("s")))}),
         "field 2: expected bytes, found text"},
        {"repeated key", with_signatures({Value(sig0), Value(sig0)}),
         "signature keys must be sorted and unique"},
        {"descending keys", with_signatures({Value(sig1), Value(sig0)}),
         "signature keys must be sorted and unique"},
    };
    for (const auto& c : cases) {
        const auto result = SignedObject::from_record(c.record);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
        // From its bytes, the same refusal: decoding reads the usual form without the outer
        // record, and leaves every other form to the record reader.
        const auto decoded = SignedObject::decode(c.record.encode());
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error().message(), c.message) << c.name;
    }

    // The structured forms of a few.
    const auto wrong_kind = SignedObject::from_record(valid.with(0, std::uint64_t{2}));
    ASSERT_TRUE(wrong_kind.error().is_schema());
    EXPECT_TRUE(wrong_kind.error().as_schema()->is<SchemaError::WrongKind>());
    const auto bad_body =
        SignedObject::from_record(valid.with(1, std::vector<std::uint8_t>{0x0d, 0x00, 0x80, 0x00}));
    ASSERT_TRUE(bad_body.error().is_decode());
    EXPECT_EQ(*bad_body.error().as_decode(), DecodeError(DecodeError::NonMinimalVarint{2}));

    // The valid record itself reads, and an empty signature list is allowed.
    EXPECT_TRUE(SignedObject::from_record(valid).has_value());
    EXPECT_TRUE(SignedObject::from_record(with_signatures({})).has_value());
    for (const Record& record : {valid, with_signatures({}), with_signatures({Value(sig1)})}) {
        const auto decoded = SignedObject::decode_with_body(record.encode());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->object, *SignedObject::from_record(record));
        EXPECT_EQ(decoded->body.record(), sample_body());
    }
}

TEST(SignedObject, DecodeAndFromBodyRefuseNonCanonicalBytes) {
    auto bytes = SignedObject(sample_body()).encode();
    bytes.push_back(0x00);
    const auto trailing = SignedObject::decode(bytes);
    ASSERT_FALSE(trailing.has_value());
    EXPECT_EQ(trailing.error().message(),
              "trailing bytes after value at byte " + std::to_string(bytes.size() - 1));

    const std::vector<std::uint8_t> non_minimal = {0x0d, 0x00, 0x80, 0x00};
    const auto from_body = SignedObject::from_body(non_minimal);
    ASSERT_FALSE(from_body.has_value());
    EXPECT_EQ(from_body.error(), DecodeError(DecodeError::NonMinimalVarint{2}));

    const auto body = sample_body().encode();
    const auto made = SignedObject::from_body(body);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->body().record(), sample_body());
    EXPECT_EQ(made->body_bytes(), body);
    EXPECT_EQ(*made, SignedObject(sample_body()));
}

TEST(SignedObject, ObjectSignatureRecord) {
    ObjectSignature signature;
    signature.key.fill(0x11);
    signature.signature.fill(0x22);
    const Record record = signature.to_record();
    EXPECT_EQ(record, Record().with(1, signature.key).with(2, signature.signature));
    const auto back = ObjectSignature::from_record(record);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, signature);
}

}  // namespace
}  // namespace velkaron_encoding::signed_
