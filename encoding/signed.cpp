#include "encoding/signed.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/derive.hpp"
#include "crypto/secret.hpp"
#include "encoding/codec.hpp"
#include "encoding/kind.hpp"
#include "encoding/varint.hpp"

namespace velkaron_encoding::signed_ {
namespace {

using error::SchemaError;
using value::Record;
using value::Value;

// Up to this many signing keys, an object id is hashed from heads written on the stack: every
// entry a start opens has its id taken, and nearly all have one key.
constexpr std::size_t FEW_KEYS = 4;

constexpr std::uint8_t type_bytes = 2;
constexpr std::uint8_t type_list = 4;
constexpr std::uint8_t type_record = 5;

template <class Out>
void write_head(Out& out, std::uint64_t arg, std::uint8_t type) {
    varint::write_varint((arg << 3) | type, out);
}

bool key_less(const ObjectSignature& a, const ObjectSignature& b) {
    return a.key < b.key;
}

// The signature record of one signature, appended in its canonical form:
// {1: key, 2: signature}.
void encode_signature(std::vector<std::uint8_t>& out, const ObjectSignature& signature) {
    write_head(out, 2, type_record);
    out.push_back(1);
    write_head(out, signature.key.size(), type_bytes);
    out.insert(out.end(), signature.key.begin(), signature.key.end());
    out.push_back(2);
    write_head(out, signature.signature.size(), type_bytes);
    out.insert(out.end(), signature.signature.begin(), signature.signature.end());
}

// Zeroes every byte string and text of the value, in place and all the way
// down; the buffers stay where they are, so nothing is copied.
void wipe_value(Value& v) noexcept {
    if (auto* bytes = v.as_bytes()) {
        velkaron_crypto::secret::wipe(*bytes);
    } else if (auto* text = v.as_text()) {
        velkaron_crypto::secret::wipe(std::span(reinterpret_cast<std::uint8_t*>(text->data()), text->size()));
    } else if (auto* list = v.as_list()) {
        for (Value& item : *list) wipe_value(item);
    } else if (auto* record = v.as_record()) {
        for (auto& field : value::detail::Access::fields(*record)) wipe_value(field.second);
    }
}

}  // namespace

// ---- ObjectSignature ----

Record ObjectSignature::to_record() const {
    return Record().with(1, key).with(2, signature);
}

std::expected<ObjectSignature, error::Error> ObjectSignature::from_record(const Record& record) {
    for (const auto& field : record.fields()) {
        if (field.first != 1 && field.first != 2) {
            return std::unexpected(
                SchemaError::invalid("a signature record holds only a key and a signature"));
        }
    }
    auto key = record.bytes_n<32>(1);
    if (!key) return std::unexpected(std::move(key.error()));
    auto signature = record.bytes_n<64>(2);
    if (!signature) return std::unexpected(std::move(signature.error()));
    return ObjectSignature{*key, *signature};
}

void wipe_record(Record& record) noexcept {
    for (auto& field : value::detail::Access::fields(record)) wipe_value(field.second);
}

// ---- Body ----

Body& Body::operator=(const Body& other) {
    if (this == &other) return *this;
    wipe_record(record_);
    record_ = other.record_;
    return *this;
}

Body& Body::operator=(Body&& other) noexcept {
    if (this == &other) return *this;
    wipe_record(record_);
    record_ = std::move(other.record_);
    return *this;
}

Body::~Body() { wipe_record(record_); }

// ---- SignedObject ----

SignedObject::SignedObject(Record body) : body_bytes_(body.encode()) { wipe_record(body); }

SignedObject::SignedObject(std::vector<std::uint8_t> body_bytes,
                           std::vector<ObjectSignature> signatures)
    : body_bytes_(std::move(body_bytes)), signatures_(std::move(signatures)) {}

SignedObject& SignedObject::operator=(const SignedObject& other) {
    if (this == &other) return *this;
    wipe();
    body_bytes_ = other.body_bytes_;
    signatures_ = other.signatures_;
    return *this;
}

SignedObject& SignedObject::operator=(SignedObject&& other) noexcept {
    if (this == &other) return *this;
    wipe();
    body_bytes_ = std::move(other.body_bytes_);
    signatures_ = std::move(other.signatures_);
    return *this;
}

SignedObject::~SignedObject() { wipe(); }

void SignedObject::wipe() noexcept {
    velkaron_crypto::secret::wipe(body_bytes_);
}

Body SignedObject::body() const {
    auto body = Record::decode(body_bytes_);
    if (!body) error::broken_invariant("a signed object's body no longer decodes");
    return Body(std::move(*body));
}

std::expected<SignedObject, error::DecodeError> SignedObject::from_body(
    std::span<const std::uint8_t> body_bytes) {
    auto body = Record::decode(body_bytes);
    if (!body) return std::unexpected(std::move(body.error()));
    wipe_record(*body);
    return SignedObject(std::vector<std::uint8_t>(body_bytes.begin(), body_bytes.end()), {});
}

std::vector<PublicKey> SignedObject::signer_keys() const {
    std::vector<PublicKey> keys;
    keys.reserve(signatures_.size());
    for (const auto& signature : signatures_) keys.push_back(signature.key);
    return keys;
}

void SignedObject::add_signature(ObjectSignature signature) {
    auto at = std::lower_bound(signatures_.begin(), signatures_.end(), signature, key_less);
    if (at != signatures_.end() && at->key == signature.key) {
        *at = signature;
    } else {
        signatures_.insert(at, signature);
    }
}

void SignedObject::replace_signatures(std::vector<ObjectSignature> signatures) {
    // A stable sort keeps the given order among equal keys, so the last one can win.
    std::stable_sort(signatures.begin(), signatures.end(), key_less);
    std::vector<ObjectSignature> unique;
    unique.reserve(signatures.size());
    for (auto& signature : signatures) {
        if (!unique.empty() && unique.back().key == signature.key) {
            unique.back() = signature;
        } else {
            unique.push_back(signature);
        }
    }
    signatures_ = std::move(unique);
}

ObjectId SignedObject::id() const {
    if (signatures_.size() <= FEW_KEYS) {
        std::array<PublicKey, FEW_KEYS> keys;
        for (std::size_t i = 0; i < signatures_.size(); ++i) keys[i] = signatures_[i].key;
        return object_id(body_bytes_, std::span<const PublicKey>(keys.data(), signatures_.size()));
    }
    return object_id(body_bytes_, signer_keys());
}

SigningMessage SignedObject::signing_message() const {
    return signed_::signing_message(id());
}

Record SignedObject::to_record() const {
    std::vector<Value> signatures;
    signatures.reserve(signatures_.size());
    for (const auto& signature : signatures_) signatures.emplace_back(signature.to_record());
    return Record()
        .with(0, kind::SIGNED_OBJECT)
        .with(1, std::span<const std::uint8_t>(body_bytes_))
        .with(2, Value(std::move(signatures)));
}

std::vector<std::uint8_t> SignedObject::encode() const {
    // Written directly (the same bytes as to_record().encode()) so the body is
    // copied once.
    std::vector<std::uint8_t> out;
    out.reserve(body_bytes_.size() + 16 + signatures_.size() * 104);
    write_head(out, 3, type_record);
    out.push_back(0);
    write_head(out, kind::SIGNED_OBJECT, 0);
    out.push_back(1);
    write_head(out, body_bytes_.size(), type_bytes);
    out.insert(out.end(), body_bytes_.begin(), body_bytes_.end());
    out.push_back(2);
    write_head(out, signatures_.size(), type_list);
    for (const auto& signature : signatures_) encode_signature(out, signature);
    return out;
}

namespace {

struct Parts {
    Body body;
    std::vector<ObjectSignature> signatures;
};

// Every check of a signed object record, in order; the body bytes are left in the record.
std::expected<Parts, error::Error> read_parts(const Record& record) {
    auto found_kind = record.kind();
    if (!found_kind) return std::unexpected(std::move(found_kind.error()));
    const auto expected_kind = kind::Kind::number(kind::SIGNED_OBJECT);
    if (!(*found_kind == expected_kind)) {
        return std::unexpected(SchemaError::wrong_kind(expected_kind, *found_kind));
    }
    if (!record.empty() && record.fields().back().first >= 3) {
        return std::unexpected(
            SchemaError::invalid("a signed object holds only its body and signatures"));
    }

    auto body_bytes = record.bytes(1);
    if (!body_bytes) return std::unexpected(std::move(body_bytes.error()));
    auto body = Record::decode(*body_bytes);
    if (!body) return std::unexpected(std::move(body.error()));

    auto items = record.record_list(2);
    if (!items) return std::unexpected(std::move(items.error()));
    std::vector<ObjectSignature> signatures;
    signatures.reserve(items->size());
    for (const Record* item : *items) {
        auto signature = ObjectSignature::from_record(*item);
        if (!signature) return std::unexpected(std::move(signature.error()));
        signatures.push_back(*signature);
    }
    for (std::size_t i = 1; i < signatures.size(); ++i) {
        if (!(signatures[i - 1].key < signatures[i].key)) {
            return std::unexpected(
                SchemaError::invalid("signature keys must be sorted and unique"));
        }
    }
    return Parts{Body(std::move(*body)), std::move(signatures)};
}

// A signed object in its usual form, {0: 1, 1: body, 2: [{1: key, 2: signature} ...]} with the
// keys ascending, read from its bytes without building the outer record: every entry a start
// opens is one. Anything else is left to the long way, which gives the errors; what this
// takes, the long way takes the same.
struct PlainParts {
    std::span<const std::uint8_t> body_bytes;
    Record body;
    std::vector<ObjectSignature> signatures;
};

std::optional<PlainParts> read_plain(std::span<const std::uint8_t> bytes) {
    codec::Cursor in(bytes);
    const auto is = [](const auto& head, std::uint8_t type) {
        return head && head->type == type;
    };
    const auto key = [&](std::uint64_t want) {
        auto k = in.varint();
        return k && *k == want;
    };
    // A bytes item of exactly N, borrowed.
    const auto bytes_of = [&](std::size_t n) -> std::optional<std::span<const std::uint8_t>> {
        auto head = in.head();
        if (!is(head, codec::TYPE_BYTES) || head->arg != n) return std::nullopt;
        auto body = in.bytes_body(*head);
        if (!body) return std::nullopt;
        return *body;
    };
    auto head = in.head();
    if (!is(head, codec::TYPE_RECORD) || head->arg != 3) return std::nullopt;
    if (!key(0)) return std::nullopt;
    auto kind = in.head();
    if (!is(kind, codec::TYPE_UINT) || kind->arg != kind::SIGNED_OBJECT) return std::nullopt;
    if (!key(1)) return std::nullopt;
    auto body_head = in.head();
    if (!is(body_head, codec::TYPE_BYTES)) return std::nullopt;
    auto body_bytes = in.bytes_body(*body_head);
    if (!body_bytes || !key(2)) return std::nullopt;
    auto list = in.head();
    // Each signature takes more than a byte: the count is tested before anything is kept.
    if (!is(list, codec::TYPE_LIST) || list->arg > in.remaining()) return std::nullopt;
    std::vector<ObjectSignature> signatures;
    signatures.reserve(list->arg);
    for (std::uint64_t i = 0; i < list->arg; ++i) {
        auto item = in.head();
        if (!is(item, codec::TYPE_RECORD) || item->arg != 2 || !key(1)) return std::nullopt;
        auto public_key = bytes_of(std::tuple_size_v<PublicKey>);
        if (!public_key || !key(2)) return std::nullopt;
        auto signature = bytes_of(std::tuple_size_v<decltype(ObjectSignature::signature)>);
        if (!signature) return std::nullopt;
        ObjectSignature read;
        std::memcpy(read.key.data(), public_key->data(), read.key.size());
        std::memcpy(read.signature.data(), signature->data(), read.signature.size());
        if (!signatures.empty() && !(signatures.back().key < read.key)) return std::nullopt;
        signatures.push_back(read);
    }
    if (!in.at_end()) return std::nullopt;
    auto body = Record::decode(*body_bytes);
    if (!body) return std::nullopt;
    return PlainParts{*body_bytes, std::move(*body), std::move(signatures)};
}

}  // namespace

std::expected<SignedObject, error::Error> SignedObject::from_record(const Record& record) {
    auto parts = read_parts(record);
    if (!parts) return std::unexpected(std::move(parts.error()));
    const auto& body_bytes = *record.get(1)->as_bytes();
    return SignedObject(body_bytes, std::move(parts->signatures));
}

std::expected<SignedObject::WithBody, error::Error> SignedObject::decode_with_body(
    std::span<const std::uint8_t> bytes) {
    if (auto plain = read_plain(bytes)) {
        std::vector<std::uint8_t> body_bytes(plain->body_bytes.begin(), plain->body_bytes.end());
        return WithBody{SignedObject(std::move(body_bytes), std::move(plain->signatures)),
                        Body(std::move(plain->body))};
    }
    auto record = Record::decode(bytes);
    if (!record) return std::unexpected(std::move(record.error()));
    auto parts = read_parts(*record);
    if (!parts) return std::unexpected(std::move(parts.error()));
    // The record is ours: its body bytes move into the object instead of being copied.
    return WithBody{SignedObject(std::move(*record->get_mut(1)->as_bytes()), std::move(parts->signatures)),
                    std::move(parts->body)};
}

std::expected<SignedObject, error::Error> SignedObject::decode(
    std::span<const std::uint8_t> bytes) {
    auto read = decode_with_body(bytes);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->object);
}

// ---- ids and messages ----

namespace {

// A short buffer on the stack, written like the vectors the encoder fills.
template <std::size_t N>
struct StackBytes {
    std::array<std::uint8_t, N> bytes{};
    std::size_t size = 0;

    void push_back(std::uint8_t b) { bytes[size++] = b; }
    std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// The end of an object id's encoding, after the body: field 2, the list of keys.
template <class Out>
void write_key_list(Out& out, std::span<const PublicKey> keys) {
    out.push_back(2);
    write_head(out, keys.size(), type_list);
    for (const auto& key : keys) {
        write_head(out, key.size(), type_bytes);
        for (const std::uint8_t b : key) out.push_back(b);
    }
}

}  // namespace

ObjectId object_id(std::span<const std::uint8_t> body_bytes, std::span<const PublicKey> keys) {
    // The canonical encoding of {1: body bytes, 2: [keys]}, fed to the hash in
    // three parts so the body is not copied.
    StackBytes<2 * varint::MAX_LEN + 1> head;
    write_head(head, 2, type_record);
    head.push_back(1);
    write_head(head, body_bytes.size(), type_bytes);

    if (keys.size() <= FEW_KEYS) {
        StackBytes<1 + varint::MAX_LEN + FEW_KEYS * (2 + std::tuple_size_v<PublicKey>)> tail;
        write_key_list(tail, keys);
        return velkaron_crypto::derive::hash_parts({head.view(), body_bytes, tail.view()});
    }
    std::vector<std::uint8_t> tail;
    tail.reserve(12 + keys.size() * 34);
    write_key_list(tail, keys);
    return velkaron_crypto::derive::hash_parts({head.view(), body_bytes, tail});
}

SigningMessage signing_message(std::span<const std::uint8_t, 32> id) {
    SigningMessage message;
    std::memcpy(message.data(), signing_prefix.data(), signing_prefix.size());
    std::memcpy(message.data() + signing_prefix.size(), id.data(), id.size());
    return message;
}

}  // namespace velkaron_encoding::signed_
