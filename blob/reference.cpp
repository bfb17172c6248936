/*
 * Converts a blob reference to and from its record form and to a printable one. Encoding and
 * decoding go through the record, so the field numbers in to_record and from_record must stay in
 * step.
 */
#include "blob/reference.hpp"

#include "encoding/text.hpp"

namespace velkaron_blob::reference {

using velkaron_encoding::error::SchemaError;

std::string hex(std::span<const std::uint8_t> bytes) {
    return velkaron_encoding::text::hex(bytes);
}

// Field 2 is the root's decryption key in plain form, so the encoded reference is enough to
// decrypt the root, unlike the text from debug.
Record BlobRef::to_record() const {
    return Record()
        .with(1, id)
        .with(2, std::span<const std::uint8_t>(key.bytes()))
        .with(3, size)
        .with(4, levels);
}

std::vector<std::uint8_t> BlobRef::encode() const {
    return to_record().encode();
}

std::expected<BlobRef, velkaron_encoding::error::Error> BlobRef::from_record(const Record& record) {
    auto levels = record.uint(4);
    if (!levels) return std::unexpected(std::move(levels.error()));
    // 8 still passes and 9 is refused; the reader opens one tree level per count, so this bounds
    // its descent.
    if (*levels > MAX_LEVELS) {
        return std::unexpected(SchemaError::invalid("blob reference levels out of range"));
    }
    // After the levels, the first failure in the order id, key, size is the one returned. Both
    // byte fields are read as exactly 32 bytes.
    auto id = record.bytes_n<32>(1);
    if (!id) return std::unexpected(std::move(id.error()));
    auto key = record.bytes_n<32>(2);
    if (!key) return std::unexpected(std::move(key.error()));
    auto size = record.uint(3);
    if (!size) return std::unexpected(std::move(size.error()));
    BlobRef out;
    out.id = *id;
    out.key = convergent::ChunkKey(std::move(*key));
    out.size = *size;
    out.levels = *levels;
    return out;
}

std::expected<BlobRef, velkaron_encoding::error::Error> BlobRef::decode(
    std::span<const std::uint8_t> bytes) {
    // Malformed bytes and a well-formed record with unfit fields both come back as the same error
    // type.
    auto record = Record::decode(bytes);
    if (!record) return std::unexpected(std::move(record.error()));
    return from_record(*record);
}

std::string BlobRef::debug() const {
    return "BlobRef { id: " + hex(id) + ", size: " + std::to_string(size) +
           ", levels: " + std::to_string(levels) + " }";
}

}  // namespace velkaron_blob::reference
