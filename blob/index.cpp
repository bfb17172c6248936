/*
 * Converts index nodes to records and back, and builds the tree that leads from one reference to
 * all chunks. Entries gather per level; a full level is encoded, encrypted and stored as one node,
 * whose own entry goes one level up. finish then closes the part-filled levels from the bottom
 * until a single entry is left as the root. Identical nodes encrypt to identical objects, so they
 * are stored and counted once.
 */
#include "blob/index.hpp"

#include "blob/store.hpp"
#include "encoding/error.hpp"

namespace velkaron_blob::index {

using velkaron_encoding::error::SchemaError;
using velkaron_encoding::value::Value;

std::string IndexEntry::debug() const {
    return "IndexEntry { id: " + reference::hex(id) + ", len: " + std::to_string(len) + " }";
}

// Fields 0 to 2 hold the kind, the level and the list; within each listed record, 1 to 3 hold id,
// key and length. from_record reads by the same numbers, so a change must be made in both. The
// entry count is checked only on reading.
Record Index::to_record() const {
    std::vector<Value> list;
    list.reserve(entries.size());
    for (const IndexEntry& e : entries) {
        list.emplace_back(Record()
                              .with(1, e.id)
                              .with(2, std::span<const std::uint8_t>(e.key.bytes()))
                              .with(3, e.len));
    }
    return Record()
        .with(0, velkaron_encoding::kind::BLOB_INDEX)
        .with(1, level)
        .with(2, std::move(list));
}

std::vector<std::uint8_t> Index::encode() const {
    return to_record().encode();
}

std::expected<Index, error::BlobError> Index::from_record(const Record& record) {
    using velkaron_encoding::kind::Kind;
    auto kind = record.kind();
    if (!kind) return std::unexpected(error::BlobError(std::move(kind.error())));
    // Checked before the other fields, so a record of another kind is reported as such and not as
    // one with a bad field.
    if (*kind != Kind::number(velkaron_encoding::kind::BLOB_INDEX)) {
        return std::unexpected(error::BlobError(
            SchemaError::wrong_kind(Kind::number(velkaron_encoding::kind::BLOB_INDEX), *kind)));
    }
    auto level = record.uint(1);
    if (!level) return std::unexpected(error::BlobError(std::move(level.error())));
    auto items = record.record_list(2);
    if (!items) return std::unexpected(error::BlobError(std::move(items.error())));
    if (items->empty() || items->size() > MAX_ENTRIES) {
        return std::unexpected(
            error::BlobError(SchemaError::invalid("index must hold 1 to 3000 entries")));
    }
    Index out;
    out.level = *level;
    out.entries.reserve(items->size());
    // One bad entry rejects the whole node; no partly filled Index is returned.
    for (const Record* item : *items) {
        auto id = item->bytes_n<32>(1);
        if (!id) return std::unexpected(error::BlobError(std::move(id.error())));
        auto key = item->bytes_n<32>(2);
        if (!key) return std::unexpected(error::BlobError(std::move(key.error())));
        auto len = item->uint(3);
        if (!len) return std::unexpected(error::BlobError(std::move(len.error())));
        out.entries.push_back(IndexEntry{*id, convergent::ChunkKey(std::move(*key)), *len});
    }
    return out;
}

std::expected<Index, error::BlobError> Index::decode(std::span<const std::uint8_t> bytes) {
    auto record = Record::decode(bytes);
    if (!record) return std::unexpected(error::BlobError(std::move(record.error())));
    return from_record(*record);
}

std::expected<std::uint64_t, error::BlobError> Index::covered() const {
    std::uint64_t total = 0;
    for (const IndexEntry& e : entries) {
        // Lengths read from a record are only claims. Two of 2^63 would wrap to a total of 0, so
        // overflow is reported as corruption.
        if (__builtin_add_overflow(total, e.len, &total)) {
            return std::unexpected(error::BlobError::corrupt("index lengths overflow"));
        }
    }
    return total;
}

std::expected<void, error::BlobError> put_counted(WriteContext ctx,
                                                  const convergent::Encrypted& object) {
    auto added = ctx.store.put_hashed(object.id, object.bytes);
    if (!added) return std::unexpected(error::BlobError(std::move(added.error())));
    // Only a put that answers true is counted, so the counters measure what was added and not what
    // was offered.
    if (*added) {
        ctx.objects += 1;
        ctx.bytes += object.bytes.size();
    }
    return {};
}

IndexBuilder::IndexBuilder(std::size_t fanout) : levels_(1), fanout_(fanout) {
    // With a fanout of 1 each entry would fill its level at once, and push_at would climb without
    // end.
    if (fanout < 2) velkaron_encoding::error::broken_invariant("assertion failed: fanout >= 2");
}

std::expected<void, error::BlobError> IndexBuilder::push_at(
    std::size_t depth, IndexEntry entry, const convergent::ConvergenceSecret& secret,
    WriteContext ctx) {
    // A node climbs one level at a time, so depth is at most one past the last level and a single
    // new one is enough.
    if (depth == levels_.size()) levels_.emplace_back();
    levels_[depth].entries.push_back(std::move(entry));
    if (levels_[depth].entries.size() < fanout_) return {};
    auto node = flush(depth, secret, ctx);
    if (!node) return std::unexpected(std::move(node.error()));
    // With a fanout of 3, the third chunk closes a node at level 0 and the ninth also closes one
    // at level 1.
    return push_at(depth + 1, std::move(*node), secret, ctx);
}

std::expected<IndexEntry, error::BlobError> IndexBuilder::flush(
    std::size_t depth, const convergent::ConvergenceSecret& secret, WriteContext ctx) {
    Index node;
    node.level = depth;
    node.entries = std::move(levels_[depth].entries);
    // A moved-from vector has no promised content, so it is cleared before the level takes new
    // entries.
    levels_[depth].entries.clear();
    levels_[depth].written += 1;
    auto covered = node.covered();
    if (!covered) return std::unexpected(std::move(covered.error()));
    const convergent::Encrypted object = convergent::encrypt(secret, node.encode());
    if (auto put = put_counted(ctx, object); !put) return std::unexpected(std::move(put.error()));
    // The length is the sum over the entries below, not the size of the node's own bytes.
    return IndexEntry{object.id, object.key, *covered};
}

std::expected<reference::BlobRef, error::BlobError> IndexBuilder::finish(
    const convergent::ConvergenceSecret& secret, WriteContext ctx) && {
    // No waiting entries is not enough to mean an empty blob: after an exact multiple of the
    // fanout, level 0 is empty too, but written is not 0. A blob without chunks becomes one
    // encrypted empty chunk.
    if (levels_[0].entries.empty() && levels_[0].written == 0) {
        const convergent::Encrypted empty = convergent::encrypt(secret, {});
        if (auto put = put_counted(ctx, empty); !put) return std::unexpected(std::move(put.error()));
        return reference::BlobRef{empty.id, empty.key, 0, 0};
    }
    for (std::size_t d = 0;; ++d) {
        Level& level = levels_[d];
        // A lone entry on the top level is the root. A single chunk is thus its own root with 0
        // levels. With a fanout of 3, four chunks leave one waiting beside one written node;
        // closing it gives two nodes on level 1, then one entry on level 2, so levels is 2.
        if (d + 1 == levels_.size() && level.written == 0 && level.entries.size() == 1) {
            const IndexEntry& root = level.entries.front();
            return reference::BlobRef{root.id, root.key, size, d};
        }
        if (!levels_[d].entries.empty()) {
            auto node = flush(d, secret, ctx);
            if (!node) return std::unexpected(std::move(node.error()));
            if (d + 1 == levels_.size()) levels_.emplace_back();
            levels_[d + 1].entries.push_back(std::move(*node));
            // The node just added may fill the level above, which must be closed at once as
            // push_at would. With a fanout of 3 and seven chunks, level 1 holds two nodes, the
            // leftover chunk's node makes three, and their parent goes to level 2.
            if (levels_[d + 1].entries.size() == fanout_) {
                auto up = flush(d + 1, secret, ctx);
                if (!up) return std::unexpected(std::move(up.error()));
                if (auto pushed = push_at(d + 2, std::move(*up), secret, ctx); !pushed) {
                    return std::unexpected(std::move(pushed.error()));
                }
            }
        }
    }
}

}  // namespace velkaron_blob::index
