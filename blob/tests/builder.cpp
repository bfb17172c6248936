// Tree shapes the index builder writes.

#include <gtest/gtest.h>

#include "blob/index.hpp"
#include "blob/store.hpp"
#include "support.hpp"

namespace velkaron_blob::testing {
namespace {

using index::IndexBuilder;
using index::IndexEntry;
using reference::BlobRef;

// Makes entry i from its number alone, so tests can rebuild the expected entry instead of keeping
// it. The low bytes of i come first: 258 gives id[0] = 2, id[1] = 1 and length 258 % 5 + 1 = 4.
IndexEntry chunk_entry(std::uint64_t i) {
    ObjectId id{};
    for (std::size_t b = 0; b < 8; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
    // Keeps the id of entry 0 from being all zeros.
    id[31] = 0xcc;
    return IndexEntry{id, convergent::ChunkKey(id), i % 5 + 1};
}

struct Built {
    BlobRef blob;
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
};

// Pushes the entries at level 0 and finishes the tree. The builder counts written objects and
// bytes into out as it goes. Failures are thrown, so a test that expects one can catch it with
// EXPECT_THROW.
Built build(store::ObjectStore& store, std::uint64_t chunks, std::size_t fanout = 3000) {
    auto builder = IndexBuilder::with_fanout(fanout);
    Built out;
    const auto secret = test_secret();
    for (std::uint64_t i = 0; i < chunks; ++i) {
        // The total size is added here by the caller, and the tests expect it back as blob.size.
        builder.size += chunk_entry(i).len;
        auto pushed = builder.push_at(0, chunk_entry(i), secret, {store, out.objects, out.bytes});
        if (!pushed) throw std::runtime_error(pushed.error().message());
    }
    auto blob = std::move(builder).finish(secret, {store, out.objects, out.bytes});
    if (!blob) throw std::runtime_error(blob.error().message());
    out.blob = *blob;
    return out;
}

// Walks the tree and answers the chunk entries in order, checking levels and
// lengths, and counts the nodes of each level.
void collect(store::ObjectStore& store, const IndexEntry& entry, std::uint64_t level,
             std::vector<IndexEntry>& chunks, std::vector<std::size_t>& nodes_per_level) {
    const auto node = node_of(store, entry.id, entry.key.bytes());
    EXPECT_EQ(node.level, level);
    EXPECT_EQ(*node.covered(), entry.len);
    // The first call is for the root, which has the highest level, so this normally sizes the
    // vector once for the whole walk.
    if (nodes_per_level.size() <= level) nodes_per_level.resize(level + 1);
    nodes_per_level[level] += 1;
    for (const IndexEntry& e : node.entries) {
        // Level 0 nodes hold chunk entries, which must not be opened as nodes. Stopping here also
        // keeps the unsigned level - 1 from wrapping.
        if (level == 0) {
            chunks.push_back(e);
        } else {
            collect(store, e, level - 1, chunks, nodes_per_level);
        }
    }
}

// nodes_per_level starts at the bottom: index 0 counts the nodes directly above the chunks, and
// the last element is the root.
struct Shape {
    std::uint64_t chunks;
    std::size_t fanout;
    std::uint64_t levels;
    std::vector<std::size_t> nodes_per_level;
};

TEST(BlobIndexBuilder, TreeShapes) {
    // Each level has the count below it divided by the fanout, rounded up, until one node is left.
    // For 28 chunks at fanout 3 that is 10, 4, 2, 1, so four levels. A single chunk needs no node
    // at all.
    const Shape shapes[] = {
        {1, 3000, 0, {}},
        {2, 3000, 1, {1}},
        {3000, 3000, 1, {1}},
        {3001, 3000, 2, {2, 1}},
        {8, 2, 3, {4, 2, 1}},
        {9, 2, 4, {5, 3, 2, 1}},
        {27, 3, 3, {9, 3, 1}},
        {28, 3, 4, {10, 4, 2, 1}},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(::testing::Message() << s.chunks << " chunks, fanout " << s.fanout);
        store::MemStore store;
        const Built built = build(store, s.chunks, s.fanout);
        EXPECT_EQ(built.blob.levels, s.levels);
        std::uint64_t size = 0;
        for (std::uint64_t i = 0; i < s.chunks; ++i) size += chunk_entry(i).len;
        EXPECT_EQ(built.blob.size, size);
        std::size_t nodes = 0;
        for (std::size_t n : s.nodes_per_level) nodes += n;
        // The chunks themselves are never put, so the store holds nodes only. It keeps one entry
        // per id, so the equality also needs every node to have an id of its own.
        EXPECT_EQ(store.usage().objects, nodes);
        EXPECT_EQ(built.objects, nodes);
        EXPECT_EQ(built.bytes, store.usage().bytes);
        // Without levels the reference names the chunk directly, and there is no tree to walk.
        if (s.levels == 0) {
            EXPECT_EQ(built.blob.id, chunk_entry(0).id);
            continue;
        }
        std::vector<IndexEntry> chunks;
        std::vector<std::size_t> per_level;
        // levels counts the levels of nodes while node levels start at 0, so the root of a 4-level
        // tree is at level 3.
        collect(store, IndexEntry{built.blob.id, built.blob.key, built.blob.size}, s.levels - 1,
                chunks, per_level);
        EXPECT_EQ(per_level, s.nodes_per_level);
        ASSERT_EQ(chunks.size(), s.chunks);
        for (std::uint64_t i = 0; i < s.chunks; ++i) EXPECT_EQ(chunks[i], chunk_entry(i));
        // The same entries under the same secret give the same reference.
        store::MemStore again;
        EXPECT_EQ(build(again, s.chunks, s.fanout).blob, built.blob);
    }
}

TEST(BlobIndexBuilder, LastNodeOfALevelMayHoldOneEntry) {
    store::MemStore store;
    const Built built = build(store, 3001);
    const auto root = node_of(store, built.blob.id, built.blob.key.bytes());
    // 3001 entries at the default fanout of 3000 fill one node and leave a single entry over,
    // which still gets its own node below the root.
    ASSERT_EQ(root.entries.size(), 2u);
    EXPECT_EQ(node_of(store, root.entries[0].id, root.entries[0].key.bytes()).entries.size(), 3000u);
    EXPECT_EQ(node_of(store, root.entries[1].id, root.entries[1].key.bytes()).entries.size(), 1u);
}

TEST(BlobIndexBuilder, EmptyBlobIsTheEncryptionOfNothing) {
    store::MemStore store;
    const Built built = build(store, 0);
    const auto empty = convergent::encrypt(test_secret(), {});
    // Zero levels here as with a single chunk, but this time finish itself stores an object: the
    // 16 bytes that encrypting empty input yields.
    EXPECT_EQ(built.blob, (BlobRef{empty.id, empty.key, 0, 0}));
    EXPECT_EQ(store.usage().objects, 1u);
    EXPECT_EQ(store.usage().bytes, 16u);
    EXPECT_EQ(built.objects, 1u);
    EXPECT_EQ(built.bytes, 16u);
}

TEST(BlobIndexBuilder, StoreFailuresAreIo) {
    ScriptedStore store;
    store.fail_put = true;
    // With no chunks pushed, the put that fails is the one finish makes for the empty blob.
    EXPECT_THROW(build(store, 0), std::runtime_error);
    // Two entries do not fill a node of 3000, so this failure too comes from finish. The fanout of
    // 2 below brings it out of push_at instead.
    EXPECT_THROW(build(store, 2), std::runtime_error);
    auto builder = IndexBuilder::with_fanout(2);
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
    // The first entry is only held in the builder, so it succeeds although every put would fail.
    // The second fills the node and triggers the write.
    ASSERT_TRUE(builder.push_at(0, chunk_entry(0), test_secret(), {store, objects, bytes}));
    auto failed = builder.push_at(0, chunk_entry(1), test_secret(), {store, objects, bytes});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<error::BlobError::Io>());
    EXPECT_EQ(failed.error().message(), "object store: disk full");
    // An object whose put failed is not counted.
    EXPECT_EQ(objects, 0u);
}

// With a fanout of 1 every level would have as many nodes as the one below, and the tree would
// never narrow to a root.
TEST(BlobIndexBuilderDeathTest, FanoutBelowTwoStops) {
    EXPECT_DEATH(IndexBuilder::with_fanout(1), "assertion failed: fanout >= 2");
}

}  // namespace
}  // namespace velkaron_blob::testing
