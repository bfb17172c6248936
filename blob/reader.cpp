/*
 * Turns a byte range into chunk reads: the range is clamped to the blob's size, the index tree is
 * descended level by level from the reference's root, and the chunks reached are loaded, decrypted
 * and copied out. Reads and walks get their objects through load, which tries the store before the
 * fetch source and admits only bytes that hash to their id. Decoded nodes are cached by id, but
 * their level and length are judged against the parent entry, so that check is repeated at every
 * use. The node cache, the last chunk and the stream position change without a lock, so calls on
 * one reader must not overlap.
 */
#include "blob/reader.hpp"

#include <algorithm>
#include <cstring>

#include "blob/convergent.hpp"

namespace velkaron_blob::reader {

BlobReader::BlobReader(store::ObjectStore& store, Fetch& fetch, reference::BlobRef blob)
    : store_(store), fetch_(fetch), blob_(std::move(blob)) {}

// Presents the reference as if a parent node had named the root, so the root passes the same level
// and length checks as its descendants. With levels 0 this entry is the blob's single chunk.
index::IndexEntry BlobReader::root_entry() const {
    return index::IndexEntry{blob_.id, blob_.key, blob_.size};
}

// At the limit the whole cache is dropped instead of one victim being picked. Nodes are shared
// pointers, so callers that already hold one keep it alive.
void BlobReader::cache(const ObjectId& id, Node node) {
    if (index_cache_.size() >= INDEX_CACHE_LIMIT) index_cache_.clear();
    index_cache_.insert_or_assign(id, std::move(node));
}

// On success the batch holds every id asked for; a single one that can't be had fails the whole
// call.
std::expected<BlobReader::Batch, BlobError> BlobReader::load(const std::vector<ObjectId>& ids) {
    Batch batch;
    std::vector<ObjectId> missing;
    for (const ObjectId& id : ids) {
        // Skips only repeats already found in the store; repeats of a missing id are pushed again
        // and removed after the sort.
        if (batch.contains(id)) continue;
        auto got = store_.get(id);
        if (!got) return std::unexpected(BlobError(std::move(got.error())));
        if (!*got) {
            missing.push_back(id);
            continue;
        }
        if (object_id(**got) == id) {
            // Marks the object as used for the clean-up of unnamed objects.
            if (auto touched = store_.touch(id); !touched) {
                return std::unexpected(BlobError(std::move(touched.error())));
            }
            batch.emplace(id, std::move(**got));
        } else {
            // A damaged copy is thrown away and sought again.
            if (auto gone = store_.remove(id); !gone) {
                return std::unexpected(BlobError(std::move(gone.error())));
            }
            missing.push_back(id);
        }
    }
    if (missing.empty()) return batch;
    // Sorting serves three needs: unique drops only neighbouring repeats, the source is promised
    // ascending ids, and the binary search below relies on the order.
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    auto delivered = fetch_.fetch(missing);
    if (!delivered) return std::unexpected(BlobError(std::move(delivered.error())));
    for (auto& [id, bytes] : *delivered) {
        if (!std::binary_search(missing.begin(), missing.end(), id)) continue;
        // A wrong copy is skipped, not treated as an error, so a good copy of the same id later in
        // the delivery still counts.
        if (batch.contains(id) || object_id(bytes) != id) continue;
        // put_hashed fits because the hash was computed just above. The put must come before the
        // emplace, which moves the bytes away.
        if (auto put = store_.put_hashed(id, bytes); !put) {
            return std::unexpected(BlobError(std::move(put.error())));
        }
        batch.emplace(id, std::move(bytes));
    }
    // Reports the lowest id still absent, since missing is in ascending order.
    for (const ObjectId& id : missing) {
        if (!batch.contains(id)) return std::unexpected(BlobError::missing(id));
    }
    return batch;
}

std::expected<BlobReader::Node, BlobError> BlobReader::decode_node(const index::IndexEntry& entry,
                                                                   const Batch& batch) {
    auto stored = batch.find(entry.id);
    if (stored == batch.end()) return std::unexpected(BlobError::missing(entry.id));
    auto plain = convergent::decrypt(entry.key.bytes(), stored->second);
    if (!plain) return std::unexpected(std::move(plain.error()));
    auto decoded = index::Index::decode(*plain);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    Node node = std::make_shared<const index::Index>(std::move(*decoded));
    // Cached before its level and length are checked, so presence in the cache says only that the
    // node decrypted and decoded; indexes does the rest.
    cache(entry.id, node);
    return node;
}

// Ties a node to the place it was reached from. For a blob of levels 2 the root must say level 1
// and its children level 0, and each node's entries must add up to the len its parent gave.
// covered also refuses sums that overflow, which leaves relies on when it adds up starts.
std::expected<void, BlobError> BlobReader::check_node(const index::Index& node,
                                                      const index::IndexEntry& entry,
                                                      std::uint64_t level) {
    if (node.level != level) {
        return std::unexpected(BlobError::corrupt("index level does not match its position"));
    }
    auto covered = node.covered();
    if (!covered) return std::unexpected(std::move(covered.error()));
    if (*covered != entry.len) {
        return std::unexpected(BlobError::corrupt("index lengths do not match its parent"));
    }
    return {};
}

std::expected<std::vector<BlobReader::Leaf>, BlobError> BlobReader::leaves(std::uint64_t offset,
                                                                           std::uint64_t length) {
    if (length == 0 || offset >= blob_.size) return std::vector<Leaf>{};
    // Clamping the length first keeps the sum from wrapping: size 10, offset 8 and length 5 give
    // end 10.
    const std::uint64_t end = offset + std::min<std::uint64_t>(length, blob_.size - offset);

    // The entries still to open and where each starts in the blob.
    std::vector<Leaf> frontier{Leaf{0, root_entry()}};
    std::vector<index::IndexEntry> entries;
    // Counts down to the level expected of the nodes opened in each round: levels 2 opens level 1,
    // then level 0. With levels 0 the loop never runs and the root entry itself is the one leaf.
    for (std::uint64_t remaining = blob_.levels; remaining > 0;) {
        --remaining;
        // One batch for the whole level.
        entries.clear();
        for (const Leaf& l : frontier) entries.push_back(l.entry);
        auto nodes = indexes(entries, remaining);
        if (!nodes) return std::unexpected(std::move(nodes.error()));
        std::vector<Leaf> next;
        for (std::size_t i = 0; i < frontier.size(); ++i) {
            std::uint64_t s = frontier[i].start;
            for (const index::IndexEntry& e : (*nodes)[i]->entries) {
                // Keeps the entries that overlap [offset, end). With lengths 4, 4, 2 and the range
                // [5, 9), the entry at 0 ends too early, while those at 4 and 8 are kept. Empty
                // entries are dropped, as they hold no byte of the range.
                if (s >= end) break;
                // Lengths add up to the parent's (checked), so s + len fits.
                if (e.len > 0 && offset < s + e.len) next.push_back(Leaf{s, e});
                s += e.len;
            }
        }
        frontier = std::move(next);
    }
    return frontier;
}

std::expected<std::optional<Bytes>, BlobError> BlobReader::checked_chunk(store::ObjectStore& store,
                                                                         const index::IndexEntry& entry,
                                                                         Bytes&& stored) {
    // A mismatch is an empty result, not an error, so the caller can tell a bad stored copy from a
    // blob whose key or length is wrong. The hash has to be taken before decrypt is given the
    // buffer.
    if (object_id(stored) != entry.id) return std::optional<Bytes>{};
    // Marks the object as used for the clean-up of unnamed objects.
    if (auto touched = store.touch(entry.id); !touched) return std::unexpected(BlobError(std::move(touched.error())));
    auto plain = convergent::decrypt(entry.key.bytes(), std::move(stored));
    if (!plain) return std::unexpected(std::move(plain.error()));
    if (plain->size() != entry.len) return std::unexpected(BlobError::corrupt("chunk length does not match its index"));
    return std::optional<Bytes>(std::move(*plain));
}

// Fills the whole clamped range or fails; a short count comes only from the blob's end.
std::expected<std::uint64_t, BlobError> BlobReader::read_at(std::uint64_t offset,
                                                            std::span<std::uint8_t> buffer) {
    if (buffer.empty() || offset >= blob_.size) return 0;
    const std::uint64_t end = offset + std::min<std::uint64_t>(buffer.size(), blob_.size - offset);
    auto found = leaves(offset, end - offset);
    if (!found) return std::unexpected(std::move(found.error()));
    std::vector<index::IndexEntry> frontier;
    std::vector<std::uint64_t> starts;
    frontier.reserve(found->size());
    starts.reserve(found->size());
    for (const Leaf& l : *found) {
        frontier.push_back(l.entry);
        starts.push_back(l.start);
    }

    std::vector<ObjectId> ids;
    for (const index::IndexEntry& e : frontier) {
        // The last chunk of the previous read is kept in plaintext, so small sequential reads
        // inside one chunk need neither store nor decryption for it.
        if (!last_chunk_ || last_chunk_->first != e.id) ids.push_back(e.id);
    }
    Batch batch;
    if (!ids.empty()) {
        auto loaded = load(ids);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        batch = std::move(*loaded);
    }
    std::vector<std::shared_ptr<const Bytes>> chunks;
    chunks.reserve(frontier.size());
    for (const index::IndexEntry& e : frontier) {
        std::shared_ptr<const Bytes> chunk;
        // last_chunk_ is left alone until this loop ends, so the ids left out of the batch are
        // exactly those served here.
        if (last_chunk_ && last_chunk_->first == e.id) {
            chunk = last_chunk_->second;
        } else {
            auto stored = batch.find(e.id);
            if (stored == batch.end()) return std::unexpected(BlobError::missing(e.id));
            // Decrypted in its own buffer, unless the range names the chunk
            // again further on.
            const bool again = std::count_if(frontier.begin(), frontier.end(),
                                             [&](const index::IndexEntry& o) { return o.id == e.id; }) > 1;
            auto plain = again ? convergent::decrypt(e.key.bytes(), stored->second)
                               : convergent::decrypt(e.key.bytes(), std::move(stored->second));
            if (!plain) return std::unexpected(std::move(plain.error()));
            chunk = std::make_shared<const Bytes>(std::move(*plain));
        }
        // Also for the cached chunk: one id may stand in a tree twice with
        // different lengths.
        if (chunk->size() != e.len) {
            return std::unexpected(BlobError::corrupt("chunk length does not match its index"));
        }
        chunks.push_back(std::move(chunk));
    }
    // Replaced only once all chunks have passed their checks. The final chunk is the one kept
    // because a sequential read goes on from there.
    if (!frontier.empty()) last_chunk_.emplace(frontier.back().id, chunks.back());

    // The buffer is untouched until every chunk is loaded and measured. For chunks at 4 (4 bytes)
    // and 8 (2 bytes), offset 5 and end 9, the first gives 3 bytes from its position 1 to buffer
    // position 0, the second 1 byte to position 3, and reached becomes 4.
    std::uint64_t reached = 0;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
        const std::uint64_t s = starts[i];
        const std::uint64_t from = std::max(offset, s);
        const std::uint64_t to = std::min({s + frontier[i].len, end,
                                           s + static_cast<std::uint64_t>(chunks[i]->size())});
        if (from >= to) continue;
        std::memcpy(buffer.data() + (from - offset), chunks[i]->data() + (from - s), to - from);
        reached = std::max(reached, to - offset);
    }
    if (reached != end - offset) {
        return std::unexpected(BlobError::corrupt("chunks do not cover the requested range"));
    }
    return reached;
}

std::expected<Bytes, BlobError> BlobReader::read_range(std::uint64_t offset, std::uint64_t maximum) {
    // Clamped before the allocation, so a huge maximum costs no more than what is left of the
    // blob: size 10, offset 8 and maximum 100 allocate 2 bytes. At or past the end the result is
    // empty.
    const std::uint64_t k = offset < blob_.size ? std::min(maximum, blob_.size - offset) : 0;
    Bytes out(static_cast<std::size_t>(k));
    auto n = read_at(offset, out);
    if (!n) return std::unexpected(std::move(n.error()));
    out.resize(static_cast<std::size_t>(*n));
    return out;
}

// A failed read leaves the position where it was, so the same call can be repeated; 0 for a
// non-empty buffer means the end.
std::expected<std::uint64_t, error::IoError> BlobReader::read(std::span<std::uint8_t> buffer) {
    auto n = read_at(position_, buffer);
    if (!n) return std::unexpected(n.error().to_io());
    position_ += *n;
    return *n;
}

// Returns one node per entry, in the same order, which lets leaves pair nodes[i] with frontier[i].
// Everything not cached is loaded in a single batch.
std::expected<std::vector<BlobReader::Node>, BlobError> BlobReader::indexes(
    std::span<const index::IndexEntry> entries, std::uint64_t level) {
    // Cached nodes are held before any decoding, which may empty the cache.
    std::vector<Node> nodes(entries.size());
    std::vector<ObjectId> ids;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (auto it = index_cache_.find(entries[i].id); it != index_cache_.end()) {
            nodes[i] = it->second;
        } else {
            ids.push_back(entries[i].id);
        }
    }
    Batch batch;
    if (!ids.empty()) {
        auto loaded = load(ids);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        batch = std::move(*loaded);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!nodes[i]) {
            // Looked up again because an id repeated in entries may have been decoded earlier in
            // this loop. If the cache was emptied since, the batch still has the bytes to decode
            // once more.
            auto it = index_cache_.find(entries[i].id);
            if (it != index_cache_.end()) {
                nodes[i] = it->second;
            } else {
                auto node = decode_node(entries[i], batch);
                if (!node) return std::unexpected(std::move(node.error()));
                nodes[i] = std::move(*node);
            }
        }
        // Checked at every use: the same node may be reached from another entry.
        if (auto checked = check_node(*nodes[i], entries[i], level); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
    }
    return nodes;
}

std::expected<void, BlobError> BlobReader::for_each_entry(const Visitor& visitor) {
    // A blob without index nodes is reported from the reference alone; returning here also keeps
    // levels - 1 below from wrapping.
    if (blob_.levels == 0) {
        visitor(blob_.id, EntryKind::Chunk, blob_.size);
        return {};
    }
    std::unordered_set<ObjectId, store::IdHash> seen;
    return walk_entries(root_entry(), blob_.levels - 1, visitor, seen);
}

std::expected<void, BlobError> BlobReader::walk_entries(
    const index::IndexEntry& entry, std::uint64_t level, const Visitor& visitor,
    std::unordered_set<ObjectId, store::IdHash>& seen) {
    // An id seen before ends the descent, so a subtree shared by several parents is opened and
    // reported once. Nodes and chunks share the one set.
    if (!seen.insert(entry.id).second) return {};
    // Called before the node is loaded, so a visitor has already been given the id when loading it
    // fails.
    visitor(entry.id, EntryKind::IndexNode, 0);
    auto nodes = indexes(std::span(&entry, 1), level);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    // The shared pointer keeps the entries valid during the loop, although deeper calls may empty
    // the cache.
    const Node node = nodes->front();
    for (const index::IndexEntry& e : node->entries) {
        if (level > 0) {
            if (auto walked = walk_entries(e, level - 1, visitor, seen); !walked) return walked;
        } else if (seen.insert(e.id).second) {
            visitor(e.id, EntryKind::Chunk, e.len);
        }
    }
    return {};
}

}  // namespace velkaron_blob::reader
