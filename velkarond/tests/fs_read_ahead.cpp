// Reads of committed files through the chunk decoders: every offset and
// size gives the blob's bytes, the decoded chunks kept stay within their
// bound, and a chunk the store lacks comes through the fetch source and is
// stored.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>

#include "blob/convergent.hpp"
#include "blob/store.hpp"
#include "blob/writer.hpp"
#include "velkarond/files/mounted/fs_read_ahead.hpp"

namespace {

namespace fs_read_ahead_test {

namespace ra = velkarond::fs::read_ahead;
namespace blob = velkaron_blob;
using Bytes = std::vector<std::uint8_t>;

Bytes noise(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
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
    explicit HeldFetch(std::map<blob::ObjectId, Bytes> held, std::size_t* asked) : held_(std::move(held)), asked_(asked) {}
    std::expected<std::vector<std::pair<blob::ObjectId, Bytes>>, blob::error::IoError> fetch(
        std::span<const blob::ObjectId> ids) override {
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
};

class FsReadAhead : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = blob::writer::encode_bytes(data, secret(), store);
        ASSERT_TRUE(made);
        ref = *made;
    }
    std::unique_ptr<ra::Cache> cache(std::map<blob::ObjectId, Bytes> held = {}) {
        return std::make_unique<ra::Cache>(store, std::make_unique<HeldFetch>(std::move(held), &asked), ref,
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
    ra::Decoders decoders{4};
    std::mutex lock;
    std::size_t asked = 0;
};

TEST_F(FsReadAhead, EveryReadGivesTheBlobsBytesWithinTheBound) {
    auto c = cache();
    // A pass through the file in the kernel's 1 MiB requests.
    Bytes back;
    for (std::uint64_t at = 0; at < data.size(); at += 1 << 20) {
        const Bytes piece = read(*c, at, 1 << 20);
        back.insert(back.end(), piece.begin(), piece.end());
        EXPECT_LE(decoders.held.load(), ra::KEPT + ra::AHEAD + (1 << 20));
    }
    EXPECT_EQ(back, data);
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

TEST_F(FsReadAhead, AChunkTheStoreLacksIsFetchedAndStored) {
    // The chunks of the first MiB go from the store; a peer holds them.
    std::map<blob::ObjectId, Bytes> held;
    {
        blob::reader::NoFetch none;
        blob::reader::BlobReader walk(store, none, ref);
        auto leaves = walk.leaves(0, 1 << 20);
        ASSERT_TRUE(leaves);
        ASSERT_FALSE(leaves->empty());
        for (const auto& leaf : *leaves) {
            auto stored = store.get(leaf.entry.id);
            ASSERT_TRUE(stored && *stored);
            held.emplace(leaf.entry.id, **stored);
            ASSERT_TRUE(store.remove(leaf.entry.id));
        }
    }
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

}  // namespace fs_read_ahead_test

}  // namespace
