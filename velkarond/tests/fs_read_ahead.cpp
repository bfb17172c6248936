// Reads of committed files through the chunk readers and decoders: every
// offset and size gives the blob's bytes, from one thread or several, the
// decoded chunks kept stay within their bound, a chunk the store lacks
// comes through the fetch source and is stored, and a damaged copy fails
// the read unless a peer has the real one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "blob/convergent.hpp"
#include "blob/store.hpp"
#include "blob/writer.hpp"
#include "velkarond/files/mounted/read_ahead.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace fs_read_ahead_test {

namespace ra = velkarond::fs::read_ahead;
namespace blob = velkaron_blob;
using Bytes = std::vector<std::uint8_t>;

Bytes noise(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    Bytes out(n);
    // Eight bytes a draw: the sanitizer build makes a draw a byte slow.
    for (std::size_t at = 0; at < n; at += 8) {
        const std::uint64_t word = gen();
        std::memcpy(out.data() + at, &word, std::min<std::size_t>(8, n - at));
    }
    return out;
}

blob::convergent::ConvergenceSecret secret() {
    std::array<std::uint8_t, 32> key{};
    key[0] = 7;
    return blob::convergent::ConvergenceSecret::from_epoch_key(key);
}

// Delivers what it holds, and counts what was asked.
class HeldFetch final : public blob::reader::Fetch {
  public:
    HeldFetch(std::map<blob::ObjectId, Bytes> held, std::size_t* asked, std::size_t* calls)
        : held_(std::move(held)), asked_(asked), calls_(calls) {}
    std::expected<std::vector<std::pair<blob::ObjectId, Bytes>>, blob::error::IoError> fetch(
        std::span<const blob::ObjectId> ids) override {
        ++*calls_;
        std::vector<std::pair<blob::ObjectId, Bytes>> out;
        for (const auto& id : ids) {
            ++*asked_;
            if (auto it = held_.find(id); it != held_.end()) out.emplace_back(id, it->second);
        }
        return out;
    }

  private:
    std::map<blob::ObjectId, Bytes> held_;
    std::size_t* asked_;
    std::size_t* calls_;
};

class FsReadAhead : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = blob::writer::encode_bytes(data, secret(), store);
        ASSERT_TRUE(made);
        ref = *made;
    }
    std::unique_ptr<ra::Cache> cache(std::map<blob::ObjectId, Bytes> held = {}) {
        return std::make_unique<ra::Cache>(store, std::make_unique<HeldFetch>(std::move(held), &asked, &calls), ref,
                                           decoders);
    }
    Bytes read(ra::Cache& c, std::uint64_t offset, std::size_t size) {
        Bytes out(size);
        std::unique_lock g(lock);
        auto n = c.read(g, offset, out);
        EXPECT_TRUE(g.owns_lock()) << "the lock is held again on return";
        EXPECT_TRUE(n) << (n ? "" : n.error().message());
        out.resize(n ? *n : 0);
        return out;
    }
    Bytes expected(std::uint64_t offset, std::size_t size) const {
        if (offset >= data.size()) return {};
        const auto end = std::min<std::uint64_t>(data.size(), offset + size);
        return Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset), data.begin() + static_cast<std::ptrdiff_t>(end));
    }

    const Bytes data = noise(40'000'000, 3);
    blob::store::MemStore store;
    blob::reference::BlobRef ref;
    ra::Decoders decoders;
    std::mutex lock;
    std::size_t asked = 0;
    std::size_t calls = 0;
};

// Takes the chunks of the blob's first `size` bytes from the store; a peer
// holds them.
std::map<blob::ObjectId, Bytes> move_out(blob::store::MemStore& store, const blob::reference::BlobRef& ref,
                                         std::uint64_t size) {
    std::map<blob::ObjectId, Bytes> held;
    blob::reader::NoFetch none;
    blob::reader::BlobReader walk(store, none, ref);
    auto leaves = walk.leaves(0, size);
    EXPECT_TRUE(leaves && !leaves->empty());
    if (!leaves) return held;
    for (const auto& leaf : *leaves) {
        auto stored = store.get(leaf.entry.id);
        EXPECT_TRUE(stored && *stored);
        if (!stored || !*stored) continue;
        held.emplace(leaf.entry.id, **stored);
        EXPECT_TRUE(store.remove(leaf.entry.id));
    }
    return held;
}

TEST_F(FsReadAhead, EveryReadGivesTheBlobsBytesWithinTheBound) {
    auto c = cache();
    // Passes through the file in 1 MiB requests and in this kernel's
    // 128 KiB ones, whose window ahead is topped up only now and then.
    for (const std::size_t request : {std::size_t{1} << 20, std::size_t{128} << 10}) {
        Bytes back;
        for (std::uint64_t at = 0; at < data.size(); at += request) {
            const Bytes piece = read(*c, at, request);
            back.insert(back.end(), piece.begin(), piece.end());
            EXPECT_LE(decoders.held.load(), ra::KEPT + ra::AHEAD + (1 << 20));
        }
        EXPECT_EQ(back, data) << request;
    }
    // Reads here and there, across chunk edges and the end.
    const std::vector<std::pair<std::uint64_t, std::size_t>> cases{
        {0, 1},           {1, 4095},        {262'143, 2},      {12'345'678, 1 << 20}, {39'999'999, 1},
        {39'999'000, 4096}, {40'000'000, 10}, {50'000'000, 10}, {7, 3'000'000},        {20'000'000, 0},
    };
    for (const auto& [at, size] : cases) EXPECT_EQ(read(*c, at, size), expected(at, size)) << at << " " << size;
    EXPECT_EQ(asked, 0u) << "the store held every chunk";
    c.reset();
    EXPECT_EQ(decoders.held.load(), 0u) << "a closed file keeps nothing";
}

// Reads at random places and of random sizes, some reaching past the end,
// from several threads at once on one open file, as the kernel sends them.
TEST_F(FsReadAhead, RandomReadsFromSeveralThreadsGiveTheBlobsBytes) {
    auto c = cache();
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (unsigned t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937_64 gen(t);
            for (int k = 0; k < 60; ++k) {
                const std::uint64_t at = gen() % (data.size() + (1 << 20));
                const std::size_t size = 1 + gen() % (3 << 20);
                if (read(*c, at, size) != expected(at, size)) ++wrong;
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(decoders.held.load(), ra::KEPT + ra::AHEAD + (3 << 20));
    EXPECT_EQ(asked, 0u);
}

TEST_F(FsReadAhead, AChunkTheStoreLacksIsFetchedAndStored) {
    auto held = move_out(store, ref, 1 << 20);
    auto c = cache(held);
    EXPECT_EQ(read(*c, 100, 1 << 20), expected(100, 1 << 20));
    EXPECT_GT(asked, 0u);
    for (const auto& [id, bytes] : held) {
        auto stored = store.get(id);
        EXPECT_TRUE(stored && *stored) << "a fetched chunk is stored";
    }
    // Read again from a new open, the store alone serves it.
    const std::size_t before = asked;
    auto again = cache();
    EXPECT_EQ(read(*again, 0, 2 << 20), expected(0, 2 << 20));
    EXPECT_EQ(asked, before);
}

// The hook a read runs before it waits (the mount lets its turn to read go
// there) runs for a fetch, and not for chunks decoded already; a pass
// through fetched chunks asks the peer for a window at a time, not for each
// small request.
TEST_F(FsReadAhead, AReadWaitsOnlyForWhatIsNotReady) {
    constexpr std::uint64_t FETCHED = 12 << 20;
    constexpr std::size_t REQUEST = 128 << 10;
    auto c = cache(move_out(store, ref, FETCHED));
    std::size_t hooked = 0;
    const std::function<void()> hook = [&] { ++hooked; };
    std::unique_lock g(lock);
    Bytes back;
    for (std::uint64_t at = 0; at < FETCHED; at += REQUEST) {
        auto got = c->pieces(g, at, REQUEST, hook);
        ASSERT_TRUE(got) << at;
        Bytes piece(got->size());
        got->copy_to(piece);
        back.insert(back.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(back, expected(0, FETCHED));
    EXPECT_GE(hooked, 1u) << "a fetch is a wait";
    EXPECT_LE(calls, FETCHED / ra::AHEAD + 2) << "one request to the peer a window";

    // Chunks read just now are decoded and kept: no wait. Read twice first:
    // a read that a fetch served keeps no decoded chunk, and neither does a
    // chunk whose decoding began before the fetch stored it; the next read
    // decodes it anew from the store.
    Bytes last(REQUEST);
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(c->read(g, FETCHED - REQUEST, last));
    hooked = 0;
    auto again = c->pieces(g, FETCHED - REQUEST, REQUEST, hook);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), REQUEST);
    EXPECT_EQ(hooked, 0u);
}

TEST_F(FsReadAhead, AChunkNobodyHasFailsTheRead) {
    blob::reader::NoFetch none;
    blob::reader::BlobReader walk(store, none, ref);
    auto leaves = walk.leaves(5'000'000, 1);
    ASSERT_TRUE(leaves);
    ASSERT_EQ(leaves->size(), 1u);
    ASSERT_TRUE(store.remove(leaves->front().entry.id));
    auto c = cache();
    Bytes out(4096);
    std::unique_lock g(lock);
    EXPECT_FALSE(c->read(g, 5'000'000, out));
    EXPECT_TRUE(c->read(g, 0, out)) << "other parts still read";
}

// A chunk's file on disk changed under the store: its bytes never reach
// the reader. Without a peer that has it the read fails, other reads go
// on, and the damaged copy is gone; with one, the read gives its bytes.
TEST(FsReadAheadDisk, AChunkThatFailsItsCheckIsNeverRead) {
    TempDir dir;
    auto store = blob::store::FsStore::open(dir.path(), blob::store::FlushMode::Never);
    ASSERT_TRUE(store);
    const Bytes data = noise(3'000'000, 5);
    auto ref = blob::writer::encode_bytes(data, secret(), **store);
    ASSERT_TRUE(ref);
    blob::reader::NoFetch none;
    blob::reader::BlobReader walk(**store, none, *ref);
    auto leaves = walk.leaves(1'500'000, 1);
    ASSERT_TRUE(leaves);
    ASSERT_EQ(leaves->size(), 1u);
    const auto damaged = leaves->front();
    const auto path = (*store)->path_of(damaged.entry.id);
    auto good = (*store)->get(damaged.entry.id);
    ASSERT_TRUE(good && *good);
    {
        // The same length, one byte changed: only the check tells.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10);
        f.put(static_cast<char>((**good)[10] ^ 0x40));
    }
    ra::Decoders decoders;
    std::mutex lock;
    std::size_t asked = 0, calls = 0;
    const auto read = [&](ra::Cache& c, std::uint64_t at, std::size_t size) {
        Bytes out(size);
        std::unique_lock g(lock);
        auto n = c.read(g, at, out);
        if (n) out.resize(*n);
        return n ? std::optional<Bytes>(std::move(out)) : std::nullopt;
    };
    const auto expected = [&](std::uint64_t at, std::size_t size) {
        return Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                     data.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(data.size(), at + size)));
    };
    {
        ra::Cache c(**store, std::make_unique<HeldFetch>(std::map<blob::ObjectId, Bytes>{}, &asked, &calls), *ref,
                    decoders);
        EXPECT_FALSE(read(c, 0, data.size())) << "the whole file";
        EXPECT_FALSE(read(c, damaged.start, 1)) << "the damaged chunk alone";
        EXPECT_EQ(read(c, 0, 4096), expected(0, 4096)) << "other parts still read";
        EXPECT_FALSE(fs::exists(path)) << "the damaged copy is thrown away";
    }
    std::map<blob::ObjectId, Bytes> held{{damaged.entry.id, **good}};
    ra::Cache c(**store, std::make_unique<HeldFetch>(held, &asked, &calls), *ref, decoders);
    EXPECT_EQ(read(c, 0, data.size()), expected(0, data.size()));
    EXPECT_EQ(read(c, damaged.start, 100), expected(damaged.start, 100));
}

// A batch handed on at once runs on as many threads as it has jobs: one
// thread is woken for it and each wakes the next, so that jobs which wait
// for one another (reads the disk answers together) all start.
TEST(FsReadAheadWorkers, ABatchRunsOnEveryThreadAtOnce) {
    constexpr std::size_t THREADS = 8;
    std::mutex m;
    std::condition_variable all_in;
    std::size_t in = 0;
    std::atomic<std::size_t> met{0}, done{0};
    const auto job = [&] {
        std::unique_lock g(m);
        ++in;
        all_in.notify_all();
        if (all_in.wait_for(g, std::chrono::seconds(30), [&] { return in == THREADS; })) ++met;
        ++done;
    };
    {
        ra::Workers workers(THREADS, "test-workers");
        std::vector<std::function<void()>> first(THREADS / 2, job), then(THREADS / 2, job);
        workers.run_all(std::move(first), std::move(then));
    }
    EXPECT_EQ(done.load(), THREADS);
    EXPECT_EQ(met.load(), THREADS) << "every job ran beside the others";
}

}  // namespace fs_read_ahead_test

}  // namespace
