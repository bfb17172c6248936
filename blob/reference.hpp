#pragma once
// The reference that names a stored blob: its root object, size and the
// height of its index tree.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "blob/convergent.hpp"
#include "blob/error.hpp"
#include "encoding/value.hpp"

namespace velkaron_blob::reference {

using velkaron_encoding::value::Record;

// Index levels above the chunks that a reference may name.
inline constexpr std::uint64_t MAX_LEVELS = 8;

// Two lowercase hexadecimal digits per byte, high nibble first.
std::string hex(std::span<const std::uint8_t> bytes);

// Record {1: root id, 2: root key, 3: size, 4: levels}, no kind field.
struct BlobRef {
    ObjectId id{};
    convergent::ChunkKey key;
    std::uint64_t size = 0;
    std::uint64_t levels = 0;

    Record to_record() const;
    std::vector<std::uint8_t> encode() const;
    // Levels are checked first: above 8 is "blob reference levels out of
    // range" whatever else is wrong.
    static std::expected<BlobRef, velkaron_encoding::error::Error> from_record(const Record& record);
    static std::expected<BlobRef, velkaron_encoding::error::Error> decode(
        std::span<const std::uint8_t> bytes);

    // "BlobRef { id: <hex>, size: <n>, levels: <n> }"; the key is left out.
    std::string debug() const;

    friend bool operator==(const BlobRef&, const BlobRef&) = default;
};

// From the space layer's reference ({root, key, size, levels}), field by
// field. That layer checks no levels, so a value above 8 is refused here as
// the record reader refuses it.
template <class SpaceRef>
std::expected<BlobRef, velkaron_encoding::error::SchemaError> from_space(const SpaceRef& ref) {
    if (ref.levels > MAX_LEVELS) {
        return std::unexpected(
            velkaron_encoding::error::SchemaError::invalid("blob reference levels out of range"));
    }
    return BlobRef{ref.root, convergent::ChunkKey(std::span<const std::uint8_t, 32>(ref.key)),
                   ref.size, ref.levels};
}

}  // namespace velkaron_blob::reference
