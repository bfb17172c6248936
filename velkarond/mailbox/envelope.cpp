/*
 * Builds and opens envelopes as two nested records: an outer one with kind, epoch, nonce and
 * sealed bytes, and inside the seal an inner one with its own kind and the payload. The epoch
 * stays readable outside the seal, so epoch_of can tell which epoch an envelope belongs to before
 * a key is at hand.
 */
#include "velkarond/mailbox/envelope.hpp"

#include "crypto/aead.hpp"
#include "velkarond/net/access.hpp"

namespace velkarond::mailbox {

namespace {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

// False for a missing field, a value that is no integer and a negative one, so callers need no
// checks of their own.
bool is_uint(const Value* v, std::uint64_t n) {
    const auto* i = v ? v->as_int() : nullptr;
    return i && !i->is_negative() && static_cast<std::uint64_t>(i->get()) == n;
}

}  // namespace

Bytes seal(const EpochId& epoch, std::span<const std::uint8_t, 32> key, Value payload) {
    const auto plain = Record().with(0, payload_kind).with(1, std::move(payload)).encode();
    auto [nonce, sealed] = velkaron_crypto::aead::xchacha20poly1305_encrypt_random(key, {}, plain);
    return Record()
        .with(0, envelope_kind)
        .with(1, epoch)
        .with(2, nonce)
        .with(3, std::move(sealed))
        .encode();
}

// Wraps the bytes as a byte-string value, which open_envelope gives back as EntryBytes.
Bytes seal(const EpochId& epoch, std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> payload) {
    return seal(epoch, key, Value(payload));
}

Opened open_envelope(std::span<const std::uint8_t> envelope, std::span<const std::uint8_t, 32> key) {
    auto outer = Record::decode(envelope);
    if (!outer || !is_uint(outer->get(0), envelope_kind)) return Nothing{};
    const auto* nonce_field = outer->get(2);
    const auto* nonce = nonce_field ? nonce_field->as_bytes() : nullptr;
    const auto* sealed_field = outer->get(3);
    const auto* sealed = sealed_field ? sealed_field->as_bytes() : nullptr;
    // Exactly 24 bytes are asked for because the copy below fills a fixed array of that length.
    if (!nonce || nonce->size() != 24 || !sealed) return Nothing{};
    std::array<std::uint8_t, 24> n{};
    std::copy(nonce->begin(), nonce->end(), n.begin());
    auto plain = velkaron_crypto::aead::xchacha20poly1305_decrypt(key, n, {}, *sealed);
    // Decryption fails on a wrong key as well as on altered bytes; both end in the same Nothing as
    // a malformed record.
    if (!plain) return Nothing{};
    auto inner = Record::decode(*plain);
    if (!inner || !is_uint(inner->get(0), payload_kind)) return Nothing{};
    const auto* carried = inner->get(1);
    if (!carried) return Nothing{};
    // The type of the payload decides: a byte string is an entry, and anything else must parse as
    // a message with op 4 and an id list.
    if (const auto* bytes = carried->as_bytes()) return EntryBytes{*bytes};
    auto message = net::from_value(*carried);
    if (!message || message->op() != 4) return Nothing{};
    const auto* list = std::get_if<velkaron_sync::message::IdList>(&message->body);
    if (!list) return Nothing{};
    HeadIds heads;
    heads.ids.reserve(list->ids.size());
    for (const auto& id : list->ids) {
        Id32 out{};
        std::copy(id.begin(), id.end(), out.begin());
        heads.ids.push_back(out);
    }
    return heads;
}

// Needs no key and decrypts nothing, so a result does not mean that the envelope will open.
std::optional<EpochId> epoch_of(std::span<const std::uint8_t> envelope) {
    auto outer = Record::decode(envelope);
    if (!outer) return std::nullopt;
    const auto* field = outer->get(1);
    const auto* bytes = field ? field->as_bytes() : nullptr;
    if (!bytes || bytes->size() != 16) return std::nullopt;
    EpochId epoch{};
    std::copy(bytes->begin(), bytes->end(), epoch.begin());
    return epoch;
}

}  // namespace velkarond::mailbox
