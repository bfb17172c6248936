/*
 * Packs objects messages into a record, either as a plain list or sealed to a recipient's public
 * key, and reads them back. Both forms carry the same list of message records, built by records_of
 * and parsed by messages_from. Decoding a plain bundle parses its messages at once, while a sealed
 * one keeps its box closed until messages is called with a key pair, so errors in its contents
 * appear only then.
 */
#include "sync/bundle.hpp"

#include "crypto/secret.hpp"
#include "encoding/codec.hpp"
#include "encoding/kind.hpp"

namespace velkaron_sync::bundle {

namespace {

using velkaron_encoding::kind::Kind;
using velkaron_encoding::error::SchemaError;

// Given to both seal and open, which must agree on it. Spelled as single characters, it has six
// bytes and no terminating zero.
constexpr std::uint8_t AD[] = {'b', 'u', 'n', 'd', 'l', 'e'};
constexpr std::string_view ONLY_OBJECTS = "a bundle holds only objects messages";
constexpr std::string_view PLAIN_OR_SEALED = "a bundle is either plain or sealed";

// The error keeps only a view of the text, so pass literals or constants that live as long as the
// program.
std::unexpected<error::SyncError> bundle_error(std::string_view text) {
    return std::unexpected(error::SyncError::bundle(text));
}

bool all_objects(const std::vector<Message>& messages) {
    for (const Message& m : messages)
        if (!m.objects()) return false;
    return true;
}

Value records_of(const std::vector<Message>& messages) {
    velkaron_encoding::value::List list;
    list.reserve(messages.size());
    for (const Message& m : messages) list.emplace_back(m.to_record());
    return Value(std::move(list));
}

// Wipes a buffer on every path out of the scope.
struct Wiped {
    // A reference, so the buffer must be declared before its Wiped: destruction runs in reverse
    // order, and the bytes are overwritten before their memory is freed.
    std::vector<std::uint8_t>& bytes;
    ~Wiped() { velkaron_crypto::secret::wipe(bytes); }
};

}  // namespace

// The first bad item fails the whole list, with no partial result. An empty list gives an empty
// vector.
error::Result<std::vector<Message>> messages_from(std::span<const Value> items) {
    std::vector<Message> out;
    out.reserve(items.size());
    for (const Value& item : items) {
        const Record* r = item.as_record();
        if (!r) return bundle_error("bundle items must be records");
        auto m = Message::from_record(*r);
        if (!m) return std::unexpected(m.error());
        if (!m->objects()) return bundle_error(ONLY_OBJECTS);
        out.push_back(std::move(*m));
    }
    return out;
}

error::Result<Bundle> Bundle::plain(std::vector<Message> messages) {
    if (!all_objects(messages)) return bundle_error(ONLY_OBJECTS);
    return Bundle(Plain{std::move(messages)});
}

error::Result<Bundle> Bundle::sealed(const std::array<std::uint8_t, 32>& value,
                                     const velkaron_crypto::hybrid::HybridPublicKey& recipient,
                                     const std::vector<Message>& messages) {
    if (!all_objects(messages)) return bundle_error(ONLY_OBJECTS);
    std::vector<std::uint8_t> plaintext = records_of(messages).encode();
    Wiped wipe{plaintext};
    return Bundle(Sealed{value, velkaron_crypto::seal::seal(recipient, plaintext, AD)});
}

// Field 0 is the kind. A plain bundle adds its list as field 1; a sealed one adds value as field 2
// and the box as field 3, so value can be read without the key.
Record Bundle::to_record() const {
    Record r = Record().with(0, Kind::number(velkaron_encoding::kind::BUNDLE));
    if (const auto* p = std::get_if<Plain>(&v_)) return std::move(r).with(1, records_of(p->messages));
    const auto& s = std::get<Sealed>(v_);
    return std::move(r).with(2, s.value).with(3, s.box.to_record());
}

std::vector<std::uint8_t> Bundle::encode() const {
    return to_record().encode();
}

error::Result<Bundle> Bundle::decode(std::span<const std::uint8_t> bytes) {
    auto r = Record::decode(bytes);
    if (!r) return std::unexpected(error::SyncError(r.error()));
    auto kind = r->kind();
    if (!kind) return std::unexpected(error::SyncError(kind.error()));
    const Kind want = Kind::number(velkaron_encoding::kind::BUNDLE);
    if (*kind != want) return std::unexpected(error::SyncError(SchemaError::wrong_kind(want, *kind)));
    auto list = r->opt_list(1);
    if (!list) return std::unexpected(error::SyncError(list.error()));
    // Field 2 decides the form. With field 1 beside it the record is refused as mixed, and with
    // neither field it falls through to the same error at the end.
    if (r->contains(2)) {
        auto value = r->bytes_n<32>(2);
        if (!value) return std::unexpected(error::SyncError(value.error()));
        if (*list) return bundle_error(PLAIN_OR_SEALED);
        auto box_record = r->record(3);
        if (!box_record) return std::unexpected(error::SyncError(box_record.error()));
        auto box = velkaron_crypto::seal::Sealed::from_record(**box_record);
        if (!box) return std::unexpected(error::SyncError(error::SyncError::Crypto{box.error()}));
        return Bundle(Sealed{*value, std::move(*box)});
    }
    // Tests whether field 1 is present, not whether it has items, so a plain bundle with an empty
    // list is accepted.
    if (*list) {
        auto messages = messages_from(**list);
        if (!messages) return std::unexpected(messages.error());
        return Bundle(Plain{std::move(*messages)});
    }
    return bundle_error(PLAIN_OR_SEALED);
}

// A plain bundle ignores key_pair and returns a copy of its messages. A sealed one is opened and
// parsed anew on each call.
error::Result<std::vector<Message>> Bundle::messages(
    const velkaron_crypto::hybrid::HybridKeyPair* key_pair) const {
    if (const auto* p = std::get_if<Plain>(&v_)) return p->messages;
    if (!key_pair) return bundle_error("sealed bundle needs a key");
    auto plaintext = velkaron_crypto::seal::open(*key_pair, std::get<Sealed>(v_).box, AD);
    if (!plaintext) return std::unexpected(error::SyncError(error::SyncError::Crypto{plaintext.error()}));
    Wiped wipe{*plaintext};
    // The sealed plaintext is a bare list with no record around it, hence the general codec and
    // not Record::decode.
    auto value = velkaron_encoding::codec::decode(*plaintext);
    if (!value) return std::unexpected(error::SyncError(value.error()));
    const auto* list = value->as_list();
    if (!list) return bundle_error("sealed bundle must hold a list");
    return messages_from(*list);
}

}  // namespace velkaron_sync::bundle
