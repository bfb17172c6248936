#pragma once
// BlobReader: a BlobRef back into bytes. It walks the encrypted index tree
// down to the chunks of a range, takes objects from the store or else from a
// fetch source, checks every object against its id and every length the tree
// promises, and copies the bytes out.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "blob/error.hpp"
#include "blob/index.hpp"
#include "blob/reference.hpp"
#include "blob/store.hpp"

namespace velkaron_blob::reader {

using error::BlobError;
using Bytes = std::vector<std::uint8_t>;

// A source of objects the store lacks.
class Fetch {
  public:
    virtual ~Fetch() = default;
    // `ids` are distinct, ascending and never empty. Any subset may come
    // back, in any order, with extra items; an error ends the read.
    virtual std::expected<std::vector<std::pair<ObjectId, Bytes>>, error::IoError> fetch(
        std::span<const ObjectId> ids) = 0;
};

// Never delivers anything: a reader over it reads only the store.
class NoFetch final : public Fetch {
  public:
    std::expected<std::vector<std::pair<ObjectId, Bytes>>, error::IoError> fetch(
        std::span<const ObjectId>) override {
        return std::vector<std::pair<ObjectId, Bytes>>{};
    }
};

enum class EntryKind : std::uint8_t { IndexNode, Chunk };

// Index nodes kept decoded, at most this many.
inline constexpr std::size_t INDEX_CACHE_LIMIT = 32;

// One blob, one thread at a time. The store and the fetch source must
// outlive the reader.
class BlobReader {
  public:
    // (object id, kind, plaintext length; 0 for an index node).
    using Visitor = std::function<void(const ObjectId&, EntryKind, std::uint64_t)>;

    BlobReader(store::ObjectStore& store, Fetch& fetch, reference::BlobRef blob);

    // min(buffer size, size - offset) bytes from offset; 0 at or past the end.
    std::expected<std::uint64_t, BlobError> read_at(std::uint64_t offset,
                                                    std::span<std::uint8_t> buffer);
    // At most `maximum` bytes from offset.
    std::expected<Bytes, BlobError> read_range(std::uint64_t offset, std::uint64_t maximum);

    // A chunk of the blob and where its bytes start.
    struct Leaf {
        std::uint64_t start = 0;
        index::IndexEntry entry;
    };
    // The chunks that hold bytes of [offset, offset + length), in order; the
    // index nodes on the way are read (and fetched) as read_at reads them.
    std::expected<std::vector<Leaf>, BlobError> leaves(std::uint64_t offset, std::uint64_t length);
    // A chunk's plaintext from its stored bytes, which the caller read from
    // the store itself (a thread of its own waits for the disk), checked
    // against its entry: none when they are not what the entry names
    // (read_at then throws the copy away and fetches it). Safe on any
    // thread: it uses the store only, to touch the object. The plaintext
    // takes the stored bytes' buffer.
    static std::expected<std::optional<Bytes>, BlobError> checked_chunk(store::ObjectStore& store,
                                                                        const index::IndexEntry& entry,
                                                                        Bytes&& stored);
    // The byte-stream form: reads at the position and moves it on success.
    std::expected<std::uint64_t, error::IoError> read(std::span<std::uint8_t> buffer);
    // Every distinct object of the blob once, nodes before their children;
    // chunks are not read.
    std::expected<void, BlobError> for_each_entry(const Visitor& visitor);

    const reference::BlobRef& blob() const { return blob_; }
    std::uint64_t position() const { return position_; }
    std::size_t cached_nodes() const { return index_cache_.size(); }

  private:
    using Node = std::shared_ptr<const index::Index>;
    using Batch = std::unordered_map<ObjectId, Bytes, store::IdHash>;

    std::expected<Batch, BlobError> load(const std::vector<ObjectId>& ids);
    std::expected<Node, BlobError> decode_node(const index::IndexEntry& entry, const Batch& batch);
    static std::expected<void, BlobError> check_node(const index::Index& node,
                                                     const index::IndexEntry& entry,
                                                     std::uint64_t level);
    std::expected<std::vector<Node>, BlobError> indexes(std::span<const index::IndexEntry> entries,
                                                        std::uint64_t level);
    std::expected<void, BlobError> walk_entries(const index::IndexEntry& entry,
                                                std::uint64_t level, const Visitor& visitor,
                                                std::unordered_set<ObjectId, store::IdHash>& seen);
    void cache(const ObjectId& id, Node node);
    index::IndexEntry root_entry() const;

    store::ObjectStore& store_;
    Fetch& fetch_;
    std::unordered_map<ObjectId, Node, store::IdHash> index_cache_;
    reference::BlobRef blob_;
    std::optional<std::pair<ObjectId, std::shared_ptr<const Bytes>>> last_chunk_;
    std::uint64_t position_ = 0;
};

}  // namespace velkaron_blob::reader
