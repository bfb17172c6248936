#include "blob/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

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

// What is stored so far is the blob of a start of the stream, the one a
// writer of just those bytes answers, with all its objects in the store and
// the store synced; the stream then goes on, several looks later, to the
// blob one writer of the whole answers.
TEST(BlobWriter, WhatIsStoredSoFarIsTheBlobOfAStartOfTheStream) {
    const auto data = noise(2 * writer::PROCESS_THRESHOLD + 1'234'567, 5);
    const std::span<const std::uint8_t> all(data);
    store::MemStore mem;
    const auto whole = write_in_pieces(mem, data, data.size(), 4);
    ScriptedStore store;
    BlobWriter w(store, test_secret());
    w.set_threads(4);
    std::size_t at = 0;
    std::uint64_t last = 0;
    for (const std::size_t upto : {std::size_t{0}, std::size_t{300'000}, writer::PROCESS_THRESHOLD + 5,
                                   writer::PROCESS_THRESHOLD + 5, 2 * writer::PROCESS_THRESHOLD}) {
        for (; at < upto; at += std::min<std::size_t>(1 << 20, upto - at)) {
            ASSERT_TRUE(w.write_all(all.subspan(at, std::min<std::size_t>(1 << 20, upto - at))));
        }
        const int syncs = store.syncs;
        auto stored = w.stored_so_far();
        ASSERT_TRUE(stored) << stored.error().message();
        const std::uint64_t size = stored->blob.size;
        EXPECT_LE(size, upto);
        EXPECT_GE(size, last);
        last = size;
        store::MemStore alone;
        EXPECT_EQ(stored->blob, write_in_pieces(alone, all.first(size), size, 1).blob) << upto;
        EXPECT_EQ(store.syncs, syncs + 1);
        reader::NoFetch none;
        reader::BlobReader back(store, none, stored->blob);
        auto read = back.read_range(0, size);
        ASSERT_TRUE(read) << upto;
        EXPECT_TRUE(std::ranges::equal(*read, all.first(size))) << upto;
    }
    // Once the workers are done with the two batches handed over, all
    // of them counts: all the stream but less than a chunk's window kept
    // back at each batch.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        auto stored = w.stored_so_far();
        ASSERT_TRUE(stored);
        if (stored->blob.size + 2 * chunker::MAX_CHUNK > at) break;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << stored->blob.size;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(w.write_all(all.subspan(at)));
    auto done = std::move(w).finish();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->blob, whole.blob);
    EXPECT_EQ(done->counters.chunks, whole.counters.chunks);
}

// A batch is stored while the writes go on, so a large blob's failure may
// come back from a later write or from finish; either way it is the
// store's, nothing is synced and no reference is answered.
TEST(BlobWriter, AFailingStoreGivesIo) {
    for (const std::size_t size : {std::size_t{100}, std::size_t{20'000'000}, std::size_t{60'000'000}}) {
        SCOPED_TRACE(size);
        ScriptedStore store;
        store.fail_put = true;
        BlobWriter w(store, test_secret());
        const auto data = noise(size, 4);
        auto written = w.write_all(data);
        if (!written) {
            EXPECT_GT(size, writer::PROCESS_THRESHOLD);
            EXPECT_EQ(written.error().message(), "disk full");
            // The writer is done with: every later write fails too.
            EXPECT_FALSE(w.write_all(data));
        }
        auto done = std::move(w).finish();
        ASSERT_FALSE(done);
        ASSERT_TRUE(done.error().is<error::BlobError::Io>());
        EXPECT_EQ(done.error().to_io().message(), "disk full");
        EXPECT_EQ(store.syncs, 0);
    }
}

// Puts fail for two chunks of a blob, each with its own message: the one
// reported is the earlier one in the stream, whichever worker met its
// failure first.
TEST(BlobWriter, TheFirstFailureInStreamOrderIsReported) {
    const auto data = noise(40'000'000, 8);
    const auto bounds = chunker::chunk_boundaries(data);
    ASSERT_GT(bounds.size(), 400u);
    auto id_of = [&](std::size_t i) {
        const std::size_t start = i == 0 ? 0 : bounds[i - 1];
        return convergent::encrypt(test_secret(), std::span(data).subspan(start, bounds[i] - start)).id;
    };
    class Refusing : public ScriptedStore {
      public:
        ObjectId early{}, late{};
        store::IoResult<bool> put(const ObjectId& id, std::span<const std::uint8_t> bytes) override {
            if (id == early) return std::unexpected(error::IoError(error::IoKind::Other, "early"));
            if (id == late) return std::unexpected(error::IoError(error::IoKind::Other, "late"));
            return ScriptedStore::put(id, bytes);
        }
    };
    for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
        SCOPED_TRACE(threads);
        Refusing store;
        // The late one in the first batch, the early one in a later batch.
        store.late = id_of(300);
        store.early = id_of(290);
        BlobWriter w(store, test_secret());
        w.set_threads(threads);
        auto written = w.write_all(data);
        auto done = std::move(w).finish();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().to_io().message(), "early");
        if (!written) EXPECT_EQ(written.error().message(), "early");
    }
}

// A store whose puts wait while its gate is shut.
class GatedStore : public ScriptedStore {
  public:
    store::IoResult<bool> put(const ObjectId& id, std::span<const std::uint8_t> bytes) override {
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            --waiting_;
        }
        return ScriptedStore::put(id, bytes);
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Whether `n` puts wait at once within the deadline.
    bool waiting(int n, std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return waiting_ >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

// With every put held, the workers read one chunk each and the writer
// hands over no more batches than may be in flight: a writer fed a long
// stream holds BATCHES_IN_FLIGHT + 1 buffers at most, and once the store
// lets go it finishes the same blob as a free store gives.
TEST(BlobWriter, BatchesInFlightAreBounded) {
    constexpr std::size_t threads = 4;
    const std::size_t total = (writer::BATCHES_IN_FLIGHT + 2) * writer::PROCESS_THRESHOLD + 1000;
    const auto data = noise(total, 9);
    GatedStore store;
    BlobWriter w(store, test_secret());
    w.set_threads(threads);
    std::atomic<std::size_t> accepted{0};
    std::optional<std::size_t> buffers;
    std::thread feeding([&] {
        constexpr std::size_t piece = 1 << 20;
        for (std::size_t at = 0; at < total; at += piece) {
            if (!w.write_all(std::span(data).subspan(at, std::min(piece, total - at)))) return;
            accepted = std::min(at + piece, total);
        }
        buffers = w.batch_buffers();
    });
    const std::size_t bound = (writer::BATCHES_IN_FLIGHT + 1) * writer::PROCESS_THRESHOLD;
    ASSERT_TRUE(store.waiting(static_cast<int>(threads), std::chrono::seconds(60)));
    auto reaches = [&](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (accepted.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return accepted.load() >= n;
    };
    EXPECT_TRUE(reaches(writer::BATCHES_IN_FLIGHT * writer::PROCESS_THRESHOLD));
    // The writer now waits for a buffer: it must not get further while
    // the puts are held (a wait that should run out).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (accepted.load() <= bound && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_LE(accepted.load(), bound);
    store.open();
    feeding.join();
    ASSERT_EQ(accepted.load(), total);
    ASSERT_TRUE(buffers);
    EXPECT_LE(*buffers, writer::BATCHES_IN_FLIGHT + 1);
    auto done = std::move(w).finish();
    ASSERT_TRUE(done);
    store::MemStore free_store;
    EXPECT_EQ(done->blob, write_in_pieces(free_store, data, data.size(), 8).blob);
    EXPECT_EQ(store.usage().objects, free_store.usage().objects);
}

// A writer dropped with batches still being stored ends its threads and
// stores nothing it had not started.
TEST(BlobWriter, ADroppedWriterStopsItsWorkers) {
    const auto data = noise(3 * writer::PROCESS_THRESHOLD, 10);
    GatedStore store;
    std::optional<BlobWriter> w(std::in_place, store, test_secret());
    w->set_threads(2);
    ASSERT_TRUE(w->write_all(data));
    ASSERT_TRUE(store.waiting(2, std::chrono::seconds(60)));
    std::thread dropping([&] { w.reset(); });
    store.open();
    dropping.join();
    // The held puts went through; the rest of the batches never did.
    EXPECT_LT(static_cast<std::size_t>(store.puts.load()), chunker::chunk_boundaries(data).size() / 2);
    EXPECT_EQ(store.syncs, 0);
}

// Into the daemon's store, past several batches on 8 threads: the blob and
// objects a MemStore gets, and when finish answers, every object is named
// under objects and none is pending.
TEST(BlobWriter, AnFsStoreGetsTheSameObjectsAllNamed) {
    const auto data = noise(3 * writer::PROCESS_THRESHOLD + 123'457, 11);
    store::MemStore mem;
    const auto expected = write_in_pieces(mem, data, 1'000'003, 8);
    ScratchDir dir;
    auto fs_store = store::FsStore::open(dir.path(), store::FlushMode::Deferred);
    ASSERT_TRUE(fs_store);
    const auto done = write_in_pieces(**fs_store, data, 1'000'003, 8);
    EXPECT_EQ(done.blob, expected.blob);
    EXPECT_EQ(done.counters, expected.counters);
    EXPECT_FALSE((*fs_store)->has_pending());
    auto listed = mem.list();
    ASSERT_TRUE(listed);
    for (const auto& info : *listed) {
        auto bytes = velkaron_platform::file_ops::read_file(velkaron_platform::file_ops::system_ops(),
                                                            (*fs_store)->path_of(info.id));
        ASSERT_TRUE(bytes);
        EXPECT_EQ(object_id(*bytes), info.id);
    }
    EXPECT_EQ((*fs_store)->usage().objects, listed->size());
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
