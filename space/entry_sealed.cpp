// Sealed entries: sealing an entry under its epoch key, reading the sealed record, and opening
// it with a known key or through a wrap, each with its checks in order.

#include <algorithm>
#include <cstring>
#include <optional>

#include "crypto/aead.hpp"
#include "crypto/derive.hpp"
#include "crypto/secret.hpp"
#include "encoding/codec.hpp"
#include "encoding/varint.hpp"
#include "space/entry.hpp"
#include "space/entry_text.hpp"
#include "space/numbers.hpp"

namespace velkaron_space::entry {

namespace aead = velkaron_crypto::aead;
namespace derive = velkaron_crypto::derive;
namespace sealed_field = numbers::sealed_field;
using velkaron_encoding::value::List;

namespace {

std::unexpected<Error> sealed_fail(Error e) {
    return std::unexpected(std::move(e));
}

// Wipes a buffer that held an entry's plaintext (it may carry epoch keys) when it goes.
struct WipeOnExit {
    std::vector<std::uint8_t>& bytes;
    ~WipeOnExit() { velkaron_crypto::secret::wipe(bytes); }
};

Nonce nonce_of(const velkaron_crypto::secret::Secret32& entry_key,
               std::span<const std::uint8_t> plaintext) {
    const auto digest = derive::keyed_hash(entry_key.bytes(), plaintext);
    Nonce out;
    std::memcpy(out.data(), digest.data(), out.size());
    return out;
}

// The sealed record's encoding in three parts: the fields before the ciphertext with its head,
// the ciphertext, and the fields after it; so that where the ciphertext lies in the encoding is
// known without looking for it, and building the encoding copies the ciphertext once.
struct SealedParts {
    std::vector<std::uint8_t> head;
    std::span<const std::uint8_t> ciphertext;
    std::vector<std::uint8_t> tail;
};

SealedParts sealed_parts(const Record& record) {
    namespace varint = velkaron_encoding::varint;
    namespace codec = velkaron_encoding::codec;
    SealedParts parts;
    parts.head.reserve(96);
    varint::write_varint(parts.head, (record.size() << 3) | codec::TYPE_RECORD);
    std::vector<std::uint8_t>* part = &parts.head;
    for (const auto& [key, item] : record) {
        varint::write_varint(*part, key);
        const auto* b = key == sealed_field::CIPHERTEXT ? item.as_bytes() : nullptr;
        if (!b) {
            item.encode_into(*part);
            continue;
        }
        varint::write_varint(*part, (b->size() << 3) | codec::TYPE_BYTES);
        parts.ciphertext = *b;
        part = &parts.tail;
    }
    return parts;
}

// What nearly every sealed entry is, read where it lies with nothing built: one canonical
// record of exactly its kind, epoch, nonce and ciphertext, and no wraps. A start decodes every
// stored entry of a long history, and building the whole record for each, only to copy four
// fields out of it, cost it more than the rest of the decoding. Anything else (wraps, another
// shape, bytes that are no record) is left to the whole decoder, which says what is wrong.
struct PlainForm {
    EpochId epoch{};
    Nonce nonce{};
    std::size_t ciphertext_at = 0;
    std::size_t ciphertext_size = 0;
};

std::optional<PlainForm> plain_form(std::span<const std::uint8_t> bytes) {
    namespace codec = velkaron_encoding::codec;
    // Every length, key order and varint is checked here as the whole decoder checks them.
    if (!codec::check_record(bytes)) return std::nullopt;
    codec::Cursor at(bytes);
    const auto record = at.head();
    if (!record || record->arg != 4) return std::nullopt;
    const auto field = [&](std::uint64_t key, std::uint8_t type) -> std::optional<codec::Head> {
        const auto k = at.varint();
        if (!k || *k != key) return std::nullopt;
        const auto head = at.head();
        if (!head || head->type != type) return std::nullopt;
        return *head;
    };
    const auto fixed = [&](std::uint64_t key, auto& out) {
        const auto head = field(key, codec::TYPE_BYTES);
        if (!head || head->arg != out.size()) return false;
        const auto body = at.bytes_body(*head);
        if (!body) return false;
        std::copy(body->begin(), body->end(), out.begin());
        return true;
    };
    const auto kind = field(sealed_field::KIND, codec::TYPE_UINT);
    if (!kind || kind->arg != numbers::SEALED_ENTRY_KIND) return std::nullopt;
    PlainForm out;
    if (!fixed(sealed_field::EPOCH, out.epoch) || !fixed(sealed_field::NONCE, out.nonce)) return std::nullopt;
    const auto ciphertext = field(sealed_field::CIPHERTEXT, codec::TYPE_BYTES);
    if (!ciphertext) return std::nullopt;
    out.ciphertext_at = at.offset();
    const auto body = at.bytes_body(*ciphertext);
    if (!body || !at.at_end()) return std::nullopt;
    out.ciphertext_size = body->size();
    return out;
}

}  // namespace

// The record {kind, epoch, nonce} in its canonical encoding, written straight
// out: every entry a start opens needs one, and building the record for it
// cost more than the hash of the entry.
std::vector<std::uint8_t> aad(const EpochId& epoch, const Nonce& nonce) {
    namespace varint = velkaron_encoding::varint;
    namespace codec = velkaron_encoding::codec;
    std::vector<std::uint8_t> out;
    out.reserve(64);
    varint::write_varint(out, (std::uint64_t{3} << 3) | codec::TYPE_RECORD);
    varint::write_varint(out, sealed_field::KIND);
    varint::write_varint(out, (std::uint64_t{numbers::SEALED_ENTRY_KIND} << 3) | codec::TYPE_UINT);
    varint::write_varint(out, sealed_field::EPOCH);
    varint::write_varint(out, (std::uint64_t{epoch.size()} << 3) | codec::TYPE_BYTES);
    out.insert(out.end(), epoch.begin(), epoch.end());
    varint::write_varint(out, sealed_field::NONCE);
    varint::write_varint(out, (std::uint64_t{nonce.size()} << 3) | codec::TYPE_BYTES);
    out.insert(out.end(), nonce.begin(), nonce.end());
    return out;
}

Result<SealedEntry> SealedEntry::seal(const SpaceEntry& entry, const EpochKey& key,
                                      std::optional<std::vector<Sealed>> wraps) {
    if (key.id() != entry.epoch()) return sealed_fail(Error::mismatch("epoch"));

    std::optional<Value> wrap_list;
    Id32 wraps_hash{};
    if (wraps) {
        List items;
        items.reserve(wraps->size());
        for (const Sealed& wrap : *wraps) items.emplace_back(wrap.to_record());
        wrap_list = Value(std::move(items));
        wraps_hash = derive::hash(wrap_list->encode());
        if (entry.wraps_hash() != wraps_hash) return sealed_fail(Error::mismatch("wraps hash"));
    } else if (entry.wraps_hash()) {
        return sealed_fail(Error::mismatch("wraps hash"));
    }
    if (entry.is_skeleton()) return sealed_fail(Error::not_allowed("a skeleton cannot be sealed"));

    const auto& entry_key = key.entry_key();
    Nonce nonce;
    std::vector<std::uint8_t> ciphertext;
    {
        // The plaintext goes (wiped) before the record is built: one entry-sized buffer fewer
        // at a time.
        std::vector<std::uint8_t> plaintext = entry.encode();
        WipeOnExit wipe_plaintext{plaintext};
        nonce = nonce_of(entry_key, plaintext);
        ciphertext = aead::xchacha20poly1305_encrypt(entry_key.bytes(), nonce,
                                                     aad(entry.epoch(), nonce), plaintext);
    }

    SealedEntry out;
    if (wraps) out.wraps_ = std::make_shared<const Wraps>(Wraps{std::move(*wraps), wraps_hash});
    Record record = Record()
                        .with(sealed_field::KIND, numbers::SEALED_ENTRY_KIND)
                        .with(sealed_field::EPOCH, entry.epoch())
                        .with(sealed_field::NONCE, nonce)
                        .with(sealed_field::CIPHERTEXT, std::move(ciphertext));
    if (wrap_list) record.insert(sealed_field::WRAPS, std::move(*wrap_list));
    const SealedParts parts = sealed_parts(record);
    const std::size_t encoded_len = parts.head.size() + parts.ciphertext.size() + parts.tail.size();
    if (encoded_len > numbers::MAX_SEALED_ENTRY) return sealed_fail(Error::too_large());
    out.bytes_.reserve(encoded_len);
    out.bytes_.insert(out.bytes_.end(), parts.head.begin(), parts.head.end());
    out.bytes_.insert(out.bytes_.end(), parts.ciphertext.begin(), parts.ciphertext.end());
    out.bytes_.insert(out.bytes_.end(), parts.tail.begin(), parts.tail.end());
    out.ciphertext_at_ = static_cast<std::uint32_t>(parts.head.size());
    out.ciphertext_size_ = static_cast<std::uint32_t>(parts.ciphertext.size());
    out.sealed_id_ = derive::hash(out.bytes_);
    out.epoch_ = entry.epoch();
    out.nonce_ = nonce;
    return out;
}

Result<SealedEntry> SealedEntry::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > numbers::MAX_SEALED_ENTRY) return sealed_fail(Error::too_large());
    SealedEntry out;
    if (const auto plain = plain_form(bytes)) {
        out.bytes_.assign(bytes.begin(), bytes.end());
        out.epoch_ = plain->epoch;
        out.nonce_ = plain->nonce;
        out.sealed_id_ = derive::hash(bytes);
        out.ciphertext_at_ = static_cast<std::uint32_t>(plain->ciphertext_at);
        out.ciphertext_size_ = static_cast<std::uint32_t>(plain->ciphertext_size);
        return out;
    }
    // The bytes kept are made before the record read only to check them, so that its buffers,
    // freed on return, leave no hole among what a held space keeps.
    out.bytes_.assign(bytes.begin(), bytes.end());
    auto record = Record::decode(bytes);
    if (!record) return sealed_fail(record.error());
    const Record& r = *record;

    auto kind = r.kind();
    if (!kind) return sealed_fail(kind.error());
    if (kind->as_number() != numbers::SEALED_ENTRY_KIND)
        return sealed_fail(Error::malformed("not a sealed entry"));
    if (!r.empty() && r.fields().back().first > sealed_field::WRAPS)
        return sealed_fail(Error::malformed("a sealed entry holds only its five fields"));

    auto epoch = r.bytes_n<16>(sealed_field::EPOCH);
    if (!epoch) return sealed_fail(epoch.error());
    out.epoch_ = *epoch;

    auto wraps = r.opt_list(sealed_field::WRAPS);
    if (!wraps) return sealed_fail(wraps.error());
    std::vector<std::uint8_t> wraps_encoded;
    if (*wraps) {
        std::vector<Sealed> list;
        list.reserve((*wraps)->size());
        for (const Value& item : **wraps) {
            const Record* wrap = item.as_record();
            if (!wrap) return sealed_fail(Error::malformed("wrap"));
            auto sealed = Sealed::from_record(*wrap);
            if (!sealed) return sealed_fail(sealed.error());
            list.push_back(std::move(*sealed));
        }
        wraps_encoded = r.get(sealed_field::WRAPS)->encode();
        out.wraps_ = std::make_shared<const Wraps>(Wraps{std::move(list), derive::hash(wraps_encoded)});
    }

    auto nonce = r.bytes_n<24>(sealed_field::NONCE);
    if (!nonce) return sealed_fail(nonce.error());
    out.nonce_ = *nonce;
    auto ciphertext = r.bytes(sealed_field::CIPHERTEXT);
    if (!ciphertext) return sealed_fail(ciphertext.error());

    // The encoding is canonical: the input bytes are the record's encoding, and the ciphertext
    // lies in them where it lies in the encoding.
    out.sealed_id_ = derive::hash(bytes);
    // The fields are in order and none lies past the wraps, so the ciphertext ends where the
    // wraps' field (a one-byte key and their encoding) begins, or at the end: found without
    // encoding the head again. Checked against the bytes all the same, so that a decoder fault
    // refuses the entry rather than misplace what is opened.
    const std::size_t tail = *wraps ? 1 + wraps_encoded.size() : 0;
    if (tail + ciphertext->size() > bytes.size()) return sealed_fail(Error::malformed("ciphertext"));
    const std::size_t at = bytes.size() - tail - ciphertext->size();
    if (!std::equal(ciphertext->begin(), ciphertext->end(), bytes.begin() + static_cast<std::ptrdiff_t>(at)))
        return sealed_fail(Error::malformed("ciphertext"));
    out.ciphertext_at_ = static_cast<std::uint32_t>(at);
    out.ciphertext_size_ = static_cast<std::uint32_t>(ciphertext->size());
    return out;
}

Record SealedEntry::record() const {
    auto record = Record::decode(bytes_);
    if (!record) error::broken_invariant("a sealed entry's bytes no longer decode");
    return std::move(*record);
}

Result<SpaceEntry> SealedEntry::open_with(const EpochKey& key) const {
    if (key.id() != epoch_) return sealed_fail(Error::no_epoch_key());
    auto object = [&]() -> Result<SignedObject::WithBody> {
        // The plaintext goes (wiped) once the signed object is read from it, before the entry
        // is: one entry-sized buffer fewer at a time.
        const auto& entry_key = key.entry_key();
        auto plaintext = aead::xchacha20poly1305_decrypt(entry_key.bytes(), nonce_,
                                                         aad(epoch_, nonce_), ciphertext());
        if (!plaintext) return sealed_fail(Error::decrypt());
        WipeOnExit wipe_plaintext{*plaintext};
        const Nonce expected = nonce_of(entry_key, *plaintext);
        if (!derive::ct_eq(expected, nonce_)) return sealed_fail(Error::mismatch("nonce"));
        auto decoded = SignedObject::decode_with_body(*plaintext);
        if (!decoded) return sealed_fail(decoded.error());
        return std::move(*decoded);
    }();
    if (!object) return sealed_fail(std::move(object.error()));
    auto entry = SpaceEntry::from_signed(std::move(object->object), object->body.record());
    if (!entry) return entry;
    if (entry->epoch() != key.id()) return sealed_fail(Error::mismatch("epoch"));

    if (wraps_) {
        if (entry->wraps_hash() != wraps_->hash) return sealed_fail(Error::mismatch("wraps hash"));
    } else if (entry->wraps_hash()) {
        return sealed_fail(Error::mismatch("wraps hash"));
    }
    return entry;
}

template <class Pairs>
Result<Opened> SealedEntry::open_any(const Keyring& keyring, Pairs key_pairs) const {
    std::optional<EpochKey> found;
    if (const EpochKey* held = keyring.get(epoch_)) {
        found = *held;
    } else if (wraps_) {
        found = EpochKey::open_wraps(wraps_->list, epoch_, key_pairs);
    }
    if (!found) return sealed_fail(Error::no_epoch_key());
    auto entry = open_with(*found);
    if (!entry) return sealed_fail(std::move(entry.error()));
    return Opened{std::move(*entry), std::move(*found)};
}

Result<Opened> SealedEntry::open(const Keyring& keyring,
                                 std::span<const HybridKeyPair> key_pairs) const {
    return open_any(keyring, key_pairs);
}

Result<Opened> SealedEntry::open(const Keyring& keyring,
                                 std::span<const HybridKeyPair* const> key_pairs) const {
    return open_any(keyring, key_pairs);
}

std::string SealedEntry::debug() const {
    std::string out = "SealedEntry { sealed_id: " + text::short_hex(sealed_id_) +
                      ", epoch: " + text::short_hex(epoch_) +
                      ", ciphertext: " + std::to_string(ciphertext().size()) + " bytes";
    if (wraps_) out += ", wraps: " + std::to_string(wraps_->list.size());
    return out + " }";
}

}  // namespace velkaron_space::entry
