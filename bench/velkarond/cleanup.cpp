// The storage clean-up's store work over 100,000 objects in 1,000 blobs
// (each an index naming 99 small chunks): the plan of a regular pass (500
// blobs live, 250 kept, 250 dropped) and the walk and listing of an unnamed
// pass (900 blobs named), with the `has` calls and `get` calls made and the
// memory the id sets take (their nodes and buckets); then the usage report
// over 100 spaces of 10 blobs each.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <vector>

#include "blob/index.hpp"
#include "crypto/aead.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"

namespace bench_velkarond_cleanup {
namespace {

namespace cleanup = velkarond::cleanup;
namespace store = velkaron_blob::store;
using velkaron_blob::ObjectId;
using Bytes = std::vector<std::uint8_t>;

// The passes slice the refs by literal counts (500, 250 and 250, or 900) and the report takes 100
// times 10, so a smaller value here would send them past the end of the refs.
constexpr std::uint32_t BLOBS = 1000;
constexpr std::uint32_t CHUNKS = 99;

// An in-memory store that counts its calls; ids need not hash to bytes.
class Counting final : public store::ObjectStore {
  public:
    std::unordered_map<ObjectId, Bytes, store::IdHash> objects;
    // Atomic, so calls from several threads would still be counted exactly. The map itself has no
    // lock, but nothing in this file inserts into it once built() has returned.
    std::atomic<std::uint64_t> has_calls{0};
    std::atomic<std::uint64_t> get_calls{0};
    store::IoResult<bool> has(const ObjectId& id) override {
        ++has_calls;
        return objects.contains(id);
    }
    store::IoResult<std::optional<Bytes>> get(const ObjectId& id) override {
        ++get_calls;
        auto found = objects.find(id);
        // A missing object is a successful result holding an empty optional, not an error.
        if (found == objects.end()) return std::optional<Bytes>();
        return std::optional<Bytes>(found->second);
    }
    // Neither put nor remove touches the map, so the store that all the benchmarks share holds the
    // same objects in every iteration.
    store::IoResult<bool> put(const ObjectId&, std::span<const std::uint8_t>) override { return false; }
    store::IoResult<bool> remove(const ObjectId&) override { return false; }
    store::IoResult<std::vector<store::ObjectInfo>> list() override {
        std::vector<store::ObjectInfo> out;
        out.reserve(objects.size());
        for (const auto& [id, bytes] : objects) out.push_back({id, bytes.size(), 0});
        return out;
    }
    store::Usage usage() override { return {}; }
    store::IoResult<void> touch(const ObjectId&) override { return {}; }
};

// Both numbers are written low byte first, blob in bytes 0 to 3 and part in bytes 4 to 7, so
// different pairs give different ids. Part 0 is the blob's index and parts 1 to 99 its chunks. For
// example, numbered(258, 5) starts 02 01 00 00 05 00 00 00.
ObjectId numbered(std::uint32_t blob, std::uint32_t part) {
    ObjectId id{};
    for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(blob >> (8 * i));
    for (int i = 0; i < 4; ++i) id[4 + i] = static_cast<std::uint8_t>(part >> (8 * i));
    id[31] = 0x5a;
    return id;
}

struct Built {
    Counting store;
    std::vector<velkaron_blob::reference::BlobRef> refs;
};

// The first caller pays for the build, before its timed loop starts, and later callers get the
// same object. It is never deleted, so references into it hold until the process ends.
Built& built() {
    static Built* b = [] {
        auto* out = new Built;
        std::array<std::uint8_t, 32> key_bytes{};
        key_bytes.fill(3);
        const velkaron_blob::convergent::ChunkKey key{std::span<const std::uint8_t, 32>(key_bytes)};
        const std::array<std::uint8_t, 12> nonce{};
        for (std::uint32_t blob = 0; blob < BLOBS; ++blob) {
            velkaron_blob::index::Index index;
            for (std::uint32_t c = 1; c <= CHUNKS; ++c) {
                const auto id = numbered(blob, c);
                // The chunk bytes are plain filler, not sealed under the key, so they suit work
                // that needs a chunk's id, presence or size but not its decrypted content.
                out->store.objects[id] = Bytes(64, static_cast<std::uint8_t>(c));
                index.entries.push_back(velkaron_blob::index::IndexEntry{id, key, 64});
            }
            const auto plain = index.encode();
            // The encryption writes into a buffer the caller has sized, so room for the tag is
            // added to the length of the encoded index.
            Bytes sealed(plain.size() + velkaron_crypto::aead::tag_size);
            velkaron_crypto::aead::chacha20poly1305_encrypt_into(key.bytes(), nonce, {}, plain, sealed);
            const auto root = numbered(blob, 0);
            out->store.objects[root] = std::move(sealed);
            // Refs are pushed in blob order, so refs[i] names blob i. The size given is that of
            // the chunks alone, 99 * 64 = 6336 bytes, without the index.
            out->refs.push_back(velkaron_blob::reference::BlobRef{root, key, CHUNKS * 64, 1});
        }
        return out;
    }();
    return *b;
}

// Nodes of about 48 bytes (an id, a link, allocation overhead) and a
// pointer per bucket.
std::uint64_t set_bytes(const cleanup::IdSet& s) { return s.size() * 48 + s.bucket_count() * sizeof(void*); }

void regular_pass(benchmark::State& state) {
    auto& b = built();
    const std::span<const velkaron_blob::reference::BlobRef> all(b.refs);
    // The three slices share no objects, since each chunk id contains its blob's number. The
    // dropped blobs alone therefore account for 250 * 100 = 25,000 objects.
    const auto live = all.subspan(0, 500);
    const auto kept = all.subspan(500, 250);
    const auto dropped = all.subspan(750, 250);
    std::uint64_t has = 0;
    std::uint64_t gets = 0;
    std::size_t freed = 0;
    for (auto _ : state) {
        // Reset in each iteration, so the reported counts are those of one pass, the last, and not
        // a sum over all iterations.
        b.store.has_calls = 0;
        b.store.get_calls = 0;
        auto made = cleanup::plan(b.store, live, kept, dropped, std::nullopt, 1, std::chrono::milliseconds(0));
        if (!made) state.SkipWithError("the plan failed");
        // SkipWithError does not leave the loop body, so the result is tested again before its
        // list is read.
        freed = made ? made->free.size() : 0;
        has = b.store.has_calls;
        gets = b.store.get_calls;
    }
    // The three sets the plan holds at its peak: S1, S2 (a copy of S1 and
    // the kept) and S3.
    cleanup::IdSet s1;
    // These walks also call the store, but after the timed loop and after has and gets were copied
    // out, so they change neither the time nor the reported counts.
    for (const auto& r : live) (void)cleanup::held_objects(b.store, r, s1);
    cleanup::IdSet s2 = s1;
    for (const auto& r : kept) (void)cleanup::held_objects(b.store, r, s2);
    cleanup::IdSet s3;
    for (const auto& r : dropped) (void)cleanup::held_objects(b.store, r, s3);
    state.counters["objects"] = static_cast<double>(b.store.objects.size());
    state.counters["has_calls"] = static_cast<double>(has);
    state.counters["get_calls"] = static_cast<double>(gets);
    state.counters["freed"] = static_cast<double>(freed);
    // Ids copied from S1 into S2 are counted in both, because each set has its own nodes.
    state.counters["id_sets_MiB"] = static_cast<double>(set_bytes(s1) + set_bytes(s2) + set_bytes(s3)) / (1 << 20);
}
BENCHMARK(regular_pass)->Unit(benchmark::kMillisecond);

void unnamed_pass(benchmark::State& state) {
    auto& b = built();
    // The last 100 blobs stay out of the span, which leaves 100 * 100 = 10,000 objects that no
    // named ref reaches.
    const std::span<const velkaron_blob::reference::BlobRef> named_refs(b.refs.data(), 900);
    std::uint64_t has = 0;
    std::uint64_t gets = 0;
    std::size_t found = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        b.store.has_calls = 0;
        b.store.get_calls = 0;
        auto named = cleanup::named_objects(b.store, named_refs);
        if (!named) state.SkipWithError("the walk failed");
        // The listing needs the ids the walk has gathered, so the walk comes first, and the time
        // covers both.
        auto candidates = cleanup::unnamed_objects(b.store, named->ids, 1, std::chrono::milliseconds(0));
        found = candidates ? candidates->size() : 0;
        has = b.store.has_calls;
        gets = b.store.get_calls;
        // Taken inside the loop because the set belongs to named, which is destroyed at the end of
        // each iteration.
        bytes = set_bytes(named->ids);
    }
    state.counters["has_calls"] = static_cast<double>(has);
    state.counters["get_calls"] = static_cast<double>(gets);
    state.counters["unnamed"] = static_cast<double>(found);
    state.counters["id_sets_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(unnamed_pass)->Unit(benchmark::kMillisecond);

void space_usage(benchmark::State& state) {
    auto& b = built();
    std::vector<cleanup::SpaceBlobs> spaces(100);
    for (std::uint32_t s = 0; s < 100; ++s) {
        spaces[s].space[0] = static_cast<std::uint8_t>(s);
        for (std::uint32_t k = 0; k < 10; ++k) {
            // Each blob goes to exactly one space: space 0 starts at ref 0, and space 99 ends at
            // ref 999.
            const auto& ref = b.refs[s * 10 + k];
            // The history gets all ten blobs but current only the first eight. Space 3 has refs 30
            // to 37 in both, and 38 and 39 in its history alone.
            if (k < 8) spaces[s].current.push_back(ref);
            spaces[s].history.emplace(ref.id, ref);
        }
    }
    for (auto _ : state) {
        auto used = cleanup::usage(b.store, spaces);
        if (!used) state.SkipWithError("the report failed");
        // Nothing else reads the report, so this keeps the compiler from discarding the work.
        benchmark::DoNotOptimize(used);
    }
    state.counters["spaces"] = 100;
}
BENCHMARK(space_usage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_velkarond_cleanup
