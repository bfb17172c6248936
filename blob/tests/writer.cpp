#include "blob/writer.hpp"

#include <gtest/gtest.h>

#include "blob/chunker.hpp"
#include "blob/reader.hpp"
#include "support.hpp"

namespace velkaron_blob::testing {
namespace {

using reference::BlobRef;
using writer::BlobWriter;
using writer::Counters;

writer::Written write_in_pieces(store::ObjectStore& store, std::span<const std::uint8_t> data,
                                std::size_t piece, std::size_t threads) {
    BlobWriter w(store, test_secret());
    w.set_threads(threads);
    for (std::size_t at = 0; at < data.size(); at += piece) {
        auto written = w.write_all(data.subspan(at, std::min(piece, data.size() - at)));
        if (!written) throw std::runtime_error(written.error().message());
    }
    auto done = std::move(w).finish();
    if (!done) throw std::runtime_error(done.error().message());
    return std::move(*done);
}

TEST(BlobWriter, NothingWrittenIsTheEmptyBlob) {
    store::MemStore store;
    const auto done = write_in_pieces(store, {}, 1, 1);
    EXPECT_EQ(done.blob.size, 0u);
    EXPECT_EQ(done.blob.levels, 0u);
    EXPECT_EQ(done.blob.id, convergent::encrypt(test_secret(), {}).id);
    EXPECT_EQ(store.usage().objects, 1u);
    EXPECT_EQ(store.usage().bytes, 16u);
    EXPECT_EQ(done.counters, (Counters{0, 0, 1, 16}));
}

TEST(BlobWriter, A100ByteBlobIsItsOnlyChunk) {
    store::MemStore store;
    const auto data = noise(100, 1);
    auto blob = writer::encode_bytes(data, test_secret(), store);
    ASSERT_TRUE(blob);
    const auto chunk = convergent::encrypt(test_secret(), data);
    EXPECT_EQ(*blob, (BlobRef{chunk.id, chunk.key, 100, 0}));
    EXPECT_EQ(store.usage().objects, 1u);
}

// The writer's tree against chunking and encryption done by hand.
TEST(BlobWriter, ChunksAreTheContentDefinedOnesInOrder) {
    store::MemStore store;
    const auto data = noise(5'000'000, 2);
    const auto done = write_in_pieces(store, data, data.size(), 4);
    ASSERT_EQ(done.blob.levels, 1u);
    const auto root = node_of(store, done.blob.id, done.blob.key.bytes());
    const auto bounds = chunker::chunk_boundaries(data);
    ASSERT_EQ(root.entries.size(), bounds.size());
    std::size_t start = 0;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        const auto chunk = convergent::encrypt(test_secret(), std::span(data).subspan(start, bounds[i] - start));
        EXPECT_EQ(root.entries[i].id, chunk.id);
        EXPECT_EQ(root.entries[i].key, chunk.key);
        EXPECT_EQ(root.entries[i].len, bounds[i] - start);
        start = bounds[i];
    }
    EXPECT_EQ(done.counters.chunks, bounds.size());
    EXPECT_EQ(done.counters.objects, bounds.size() + 1);
    EXPECT_EQ(done.counters.bytes, store.usage().bytes);
}

// 50 MB: three passes over the parallel path, through 1-byte, 1000-byte and
// whole writes, with 1 and 8 threads; every pass after the first stores
// nothing new.
TEST(BlobWriter, OneReferenceWhateverTheWritesAndThreads) {
    ScriptedStore store;
    const auto data = noise(50'000'000, 3);
    const auto first = write_in_pieces(store, data, data.size(), 8);
    EXPECT_EQ(first.blob.size, data.size());
    EXPECT_EQ(first.blob.levels, 1u);
    EXPECT_GT(first.counters.objects, 0u);
    EXPECT_EQ(first.counters.chunks + 1, first.counters.objects);
    EXPECT_EQ(store.usage().objects, first.counters.objects);
    EXPECT_EQ(store.usage().bytes, first.counters.bytes);

    const auto bytewise = write_in_pieces(store, data, 1, 1);
    EXPECT_EQ(bytewise.blob, first.blob);
    EXPECT_EQ(bytewise.counters, (Counters{first.counters.chunks, 0, 0, 0}));

    const auto thousands = write_in_pieces(store, data, 1000, 8);
    EXPECT_EQ(thousands.blob, first.blob);
    EXPECT_EQ(thousands.counters.objects, 0u);
    // Every finish synced, also those that found everything stored.
    EXPECT_EQ(store.syncs, 3);
}

TEST(BlobWriter, AFailingStoreGivesIo) {
    for (const std::size_t size : {std::size_t{100}, std::size_t{20'000'000}}) {
        SCOPED_TRACE(size);
        ScriptedStore store;
        store.fail_put = true;
        BlobWriter w(store, test_secret());
        const auto data = noise(size, 4);
        auto written = w.write_all(data);
        if (size > writer::PROCESS_THRESHOLD) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().message(), "disk full");
            continue;
        }
        ASSERT_TRUE(written);
        auto done = std::move(w).finish();
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().is<error::BlobError::Io>());
        EXPECT_EQ(store.syncs, 0);
    }
}

TEST(BlobWriter, ReusedChunksAreNeitherEncryptedNorStored) {
    store::MemStore first_store;
    const auto data = noise(300'000, 5);
    const auto bounds = chunker::chunk_boundaries(data);
    ASSERT_GE(bounds.size(), 2u);
    const auto first = write_in_pieces(first_store, data, data.size(), 2);
    const auto root = node_of(first_store, first.blob.id, first.blob.key.bytes());

    writer::ReuseMap reuse;
    EXPECT_FALSE(reuse.get(std::span(data).first(bounds[0])));
    reuse.insert(std::span(data).first(bounds[0]), root.entries[0]);
    // A recorded entry of another length is not taken.
    auto wrong = root.entries[1];
    wrong.len += 1;
    reuse.insert(std::span(data).subspan(bounds[0], bounds[1] - bounds[0]), wrong);

    ScriptedStore store;
    BlobWriter w(store, test_secret());
    w.set_reuse(&reuse);
    ASSERT_TRUE(w.write_all(data));
    auto done = std::move(w).finish();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->blob, first.blob);
    EXPECT_EQ(done->counters.reused, 1u);
    EXPECT_EQ(done->counters.chunks, bounds.size());
    EXPECT_FALSE(*store.has(root.entries[0].id));
    EXPECT_TRUE(*store.has(root.entries[1].id));
}

TEST(BlobWriter, ThreadsComeFromTheProcessorCount) {
    const std::size_t n = writer::default_threads();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 8u);
    store::MemStore store;
    BlobWriter w(store, test_secret());
    EXPECT_EQ(w.threads(), n);
    w.set_threads(0);
    EXPECT_EQ(w.threads(), 1u);
}

}  // namespace
}  // namespace velkaron_blob::testing
