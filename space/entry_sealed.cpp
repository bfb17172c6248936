// Sealed entries: sealing an entry under its epoch key, reading the sealed record, and opening
// it with a known key or through a wrap, each with its checks in order.

#include <algorithm>
#include <cstring>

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

// The sealed record's encoding, fed to the hash in three parts so the ciphertext is not copied:
// the fields before it with its head, the ciphertext, and the fields after it. Also gives the
// encoding's length.
Id32 sealed_id_of(const Record& record, std::size_t& encoded_len) {
    namespace varint = velkaron_encoding::varint;
    namespace codec = velkaron_encoding::codec;
    std::vector<std::uint8_t> head;
    std::vector<std::uint8_t> tail;
    std::span<const std::uint8_t> ciphertext;
    head.reserve(96);
    varint::write_varint(head, (record.size() << 3) | codec::TYPE_RECORD);
    std::vector<std::uint8_t>* part = &head;
    for (const auto& [key, item] : record) {
        varint::write_varint(*part, key);
        const auto* b = key == sealed_field::CIPHERTEXT ? item.as_bytes() : nullptr;
        if (!b) {
            item.encode_into(*part);
            continue;
        }
        varint::write_varint(*part, (b->size() << 3) | codec::TYPE_BYTES);
        ciphertext = *b;
        part = &tail;
    }
    encoded_len = head.size() + ciphertext.size() + tail.size();
    return derive::hash_parts({head, ciphertext, tail});
}

}  // namespace

std::vector<std::uint8_t> aad(const EpochId& epoch, const Nonce& nonce) {
    return Record()
        .with(sealed_field::KIND, numbers::SEALED_ENTRY_KIND)
        .with(sealed_field::EPOCH, epoch)
        .with(sealed_field::NONCE, nonce)
        .encode();
}

Result<SealedEntry> SealedEntry::seal(const SpaceEntry& entry, const EpochKey& key,
                                      std::optional<std::vector<Sealed>> wraps) {
    if (key.id() != entry.epoch()) return sealed_fail(Error::mismatch("epoch"));

    std::optional<Value> wrap_list;
    if (wraps) {
        List items;
        items.reserve(wraps->size());
        for (const Sealed& wrap : *wraps) items.emplace_back(wrap.to_record());
        wrap_list = Value(std::move(items));
        const Id32 hash = derive::hash(wrap_list->encode());
        if (entry.wraps_hash() != hash) return sealed_fail(Error::mismatch("wraps hash"));
    } else if (entry.wraps_hash()) {
        return sealed_fail(Error::mismatch("wraps hash"));
    }
    if (entry.is_skeleton()) return sealed_fail(Error::not_allowed("a skeleton cannot be sealed"));

    const auto entry_key = key.entry_key();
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
    out.record_ = Record()
                      .with(sealed_field::KIND, numbers::SEALED_ENTRY_KIND)
                      .with(sealed_field::EPOCH, entry.epoch())
                      .with(sealed_field::NONCE, nonce)
                      .with(sealed_field::CIPHERTEXT, std::move(ciphertext));
    if (wrap_list) out.record_.insert(sealed_field::WRAPS, std::move(*wrap_list));
    std::size_t encoded_len = 0;
    out.sealed_id_ = sealed_id_of(out.record_, encoded_len);
    if (encoded_len > numbers::MAX_SEALED_ENTRY) return sealed_fail(Error::too_large());
    out.wraps_ = std::move(wraps);
    out.epoch_ = entry.epoch();
    out.nonce_ = nonce;
    return out;
}

Result<SealedEntry> SealedEntry::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > numbers::MAX_SEALED_ENTRY) return sealed_fail(Error::too_large());
    auto record = Record::decode(bytes);
    if (!record) return sealed_fail(record.error());
    const Record& r = *record;

    auto kind = r.kind();
    if (!kind) return sealed_fail(kind.error());
    if (kind->as_number() != numbers::SEALED_ENTRY_KIND)
        return sealed_fail(Error::malformed("not a sealed entry"));
    if (!r.empty() && r.fields().back().first > sealed_field::WRAPS)
        return sealed_fail(Error::malformed("a sealed entry holds only its five fields"));

    SealedEntry out;
    auto epoch = r.bytes_n<16>(sealed_field::EPOCH);
    if (!epoch) return sealed_fail(epoch.error());
    out.epoch_ = *epoch;

    auto wraps = r.opt_list(sealed_field::WRAPS);
    if (!wraps) return sealed_fail(wraps.error());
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
        out.wraps_ = std::move(list);
    }

    auto nonce = r.bytes_n<24>(sealed_field::NONCE);
    if (!nonce) return sealed_fail(nonce.error());
    out.nonce_ = *nonce;
    auto ciphertext = r.bytes(sealed_field::CIPHERTEXT);
    if (!ciphertext) return sealed_fail(ciphertext.error());

    // The encoding is canonical: the input bytes are the record's encoding.
    out.sealed_id_ = derive::hash(bytes);
    out.record_ = std::move(*record);
    return out;
}

std::span<const std::uint8_t> SealedEntry::ciphertext() const noexcept {
    const Value* v = record_.get(sealed_field::CIPHERTEXT);
    const auto* b = v ? v->as_bytes() : nullptr;
    if (!b) return {};
    return *b;
}

Result<SpaceEntry> SealedEntry::open_with(const EpochKey& key) const {
    if (key.id() != epoch_) return sealed_fail(Error::no_epoch_key());
    auto object = [&]() -> Result<SignedObject> {
        // The plaintext goes (wiped) once the signed object is read from it, before the entry
        // is: one entry-sized buffer fewer at a time.
        const auto entry_key = key.entry_key();
        auto plaintext = aead::xchacha20poly1305_decrypt(entry_key.bytes(), nonce_,
                                                         aad(epoch_, nonce_), ciphertext());
        if (!plaintext) return sealed_fail(Error::decrypt());
        WipeOnExit wipe_plaintext{*plaintext};
        const Nonce expected = nonce_of(entry_key, *plaintext);
        if (!derive::ct_eq(expected, nonce_)) return sealed_fail(Error::mismatch("nonce"));
        auto decoded = SignedObject::decode(*plaintext);
        if (!decoded) return sealed_fail(decoded.error());
        return std::move(*decoded);
    }();
    if (!object) return sealed_fail(std::move(object.error()));
    auto entry = SpaceEntry::from_signed(std::move(*object));
    if (!entry) return entry;
    if (entry->epoch() != key.id()) return sealed_fail(Error::mismatch("epoch"));

    if (const Value* wraps = record_.get(sealed_field::WRAPS)) {
        const Id32 hash = derive::hash(wraps->encode());
        if (entry->wraps_hash() != hash) return sealed_fail(Error::mismatch("wraps hash"));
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
        found = EpochKey::open_wraps(*wraps_, epoch_, key_pairs);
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
    if (wraps_) out += ", wraps: " + std::to_string(wraps_->size());
    return out + " }";
}

}  // namespace velkaron_space::entry
