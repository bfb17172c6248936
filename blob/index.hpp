#pragma once
// Index nodes (records of kind 5) that list a blob's chunks in order, and
// the builder that grows the tree of them while chunks are written.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "blob/convergent.hpp"
#include "blob/error.hpp"
#include "blob/reference.hpp"
#include "encoding/value.hpp"

namespace velkaron_blob::store {
class ObjectStore;
}

namespace velkaron_blob::index {

using velkaron_encoding::value::Record;

inline constexpr std::size_t MAX_ENTRIES = 3000;

// Entry record {1: id, 2: key, 3: len}, no kind field.
struct IndexEntry {
    ObjectId id{};
    convergent::ChunkKey key;
    // Plaintext bytes covered: a chunk's length, or a node's total.
    std::uint64_t len = 0;

    // "IndexEntry { id: <hex>, len: <n> }"; the key is never shown.
    std::string debug() const;
    friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

struct Index {
    // 0 when the entries name chunks, n + 1 when they name nodes of level n.
    std::uint64_t level = 0;
    std::vector<IndexEntry> entries;

    Record to_record() const;
    std::vector<std::uint8_t> encode() const;
    static std::expected<Index, error::BlobError> from_record(const Record& record);
    static std::expected<Index, error::BlobError> decode(std::span<const std::uint8_t> bytes);
    // The sum of the entries' len; `Corrupt` "index lengths overflow".
    std::expected<std::uint64_t, error::BlobError> covered() const;

    friend bool operator==(const Index&, const Index&) = default;
};

// Where the builder's nodes go and the caller's counts of what was new.
struct WriteContext {
    store::ObjectStore& store;
    std::uint64_t& objects;
    std::uint64_t& bytes;
};

class IndexBuilder {
  public:
    IndexBuilder() : IndexBuilder(MAX_ENTRIES) {}
    // A fanout below 2 stops the program.
    static IndexBuilder with_fanout(std::size_t fanout) { return IndexBuilder(fanout); }

    std::uint64_t size = 0;

    // Adds one entry at a depth (0 for chunks), writing the node when it fills.
    std::expected<void, error::BlobError> push_at(std::size_t depth, IndexEntry entry,
                                                  const convergent::ConvergenceSecret& secret,
                                                  WriteContext ctx);
    // Writes the node of a depth from the entries gathered there.
    std::expected<IndexEntry, error::BlobError> flush(std::size_t depth,
                                                      const convergent::ConvergenceSecret& secret,
                                                      WriteContext ctx);
    std::expected<reference::BlobRef, error::BlobError> finish(
        const convergent::ConvergenceSecret& secret, WriteContext ctx) &&;

  private:
    explicit IndexBuilder(std::size_t fanout);
    struct Level {
        std::vector<IndexEntry> entries;
        std::uint64_t written = 0;
    };
    std::vector<Level> levels_;
    std::size_t fanout_;
};

// Puts an encrypted object, counting it when the store reports it new;
// store failures are `Io`.
std::expected<void, error::BlobError> put_counted(WriteContext ctx,
                                                  const convergent::Encrypted& object);

}  // namespace velkaron_blob::index
