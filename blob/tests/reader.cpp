// The reader over small trees built by hand in a store, many of them
// hostile, with a fetch source that does what each case scripts.

#include "blob/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "blob/chunker.hpp"
#include "blob/writer.hpp"
#include "support.hpp"

namespace velkaron_blob::testing {
namespace {

using index::IndexEntry;
using reader::BlobReader;
using reader::EntryKind;
using reference::BlobRef;
using Bytes = std::vector<std::uint8_t>;

// Delivers what it holds of what is asked, plus whatever extra it is given.
class ScriptedFetch : public reader::Fetch {
  public:
    // Ciphertext by id, as the store would hold it. An asked id that is absent here is left out of
    // the answer without an error, which is how a case scripts a missing object.
    std::map<ObjectId, Bytes> objects;
    std::vector<std::pair<ObjectId, Bytes>> extra;
    bool fail = false;
    // One element per call, the ids in the order the reader passed them, so a case can check both
    // how often and for what it was asked.
    std::vector<std::vector<ObjectId>> asked;

    std::expected<std::vector<std::pair<ObjectId, Bytes>>, error::IoError> fetch(
        std::span<const ObjectId> ids) override {
        // Recorded before the failure check, so a call that fails is logged too.
        asked.emplace_back(ids.begin(), ids.end());
        if (fail) return std::unexpected(error::IoError(error::IoKind::Other, "no peer"));
        // The extra items go in front of the asked ones, so the reader meets wrong or unasked
        // bytes before it reaches the right copy.
        std::vector<std::pair<ObjectId, Bytes>> out = extra;
        for (const ObjectId& id : ids) {
            if (auto it = objects.find(id); it != objects.end()) out.emplace_back(id, it->second);
        }
        return out;
    }
};

// Builds a tree bottom up: chunk() and node() encrypt, put the bytes in the store and return the
// entry a parent needs, and ref() turns the top entry into a blob reference. The readers it makes
// work on this store and fetch source, so a case can count gets, remove objects or script failures
// after the tree is built.
struct Tree {
    ScriptedStore store;
    reader::NoFetch none;
    ScriptedFetch fetch;

    IndexEntry chunk(const Bytes& plain) {
        auto e = convergent::encrypt(test_secret(), plain);
        EXPECT_TRUE(store.put(e.id, e.bytes));
        // The length is that of the plaintext, not of the encrypted bytes put in the store; reads
        // and the reader's length checks work in plaintext bytes.
        return IndexEntry{e.id, e.key, plain.size()};
    }
    // A node; its entry's len is the sum unless given.
    IndexEntry node(std::uint64_t level, std::vector<IndexEntry> entries,
                    std::optional<std::uint64_t> len = {}) {
        index::Index n{level, std::move(entries)};
        auto e = convergent::encrypt(test_secret(), n.encode());
        EXPECT_TRUE(store.put(e.id, e.bytes));
        // covered() is dereferenced only when no length was given. Entries whose sum overflows
        // have no sum to take, so such a case must pass a length, as the overflow case does with
        // 10.
        return IndexEntry{e.id, e.key, len ? *len : *n.covered()};
    }
    // The levels are taken as given and not checked against the tree: 0 for a lone chunk, 1 for a
    // node of level 0 over chunks, 2 for a node of level 1. Passing a wrong count is how a
    // mismatch is staged.
    static BlobRef ref(const IndexEntry& root, std::uint64_t levels) {
        return BlobRef{root.id, root.key, root.len, levels};
    }
    BlobReader reader(const BlobRef& blob, bool fetching = false) {
        return fetching ? BlobReader(store, fetch, blob) : BlobReader(store, none, blob);
    }
};

// Collects the walk in the order the callback sees it. A failed walk throws, so it cannot pass for
// a short list.
std::vector<std::tuple<ObjectId, EntryKind, std::uint64_t>> entries_of(BlobReader& r) {
    std::vector<std::tuple<ObjectId, EntryKind, std::uint64_t>> out;
    auto walked = r.for_each_entry([&](const ObjectId& id, EntryKind kind, std::uint64_t len) {
        out.emplace_back(id, kind, len);
    });
    if (!walked) throw std::runtime_error(walked.error().message());
    return out;
}

// Success gives "no error", so a read that should have failed shows up as a plain string mismatch.
std::string error_of(std::expected<Bytes, error::BlobError> r) {
    return r ? "no error" : r.error().message();
}

// Needs from + n to be at most b.size(); unlike read_range it does not clip.
Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

TEST(BlobReader, EmptyBlobReadsNothingAndListsItsOneChunk) {
    Tree t;
    const auto blob = Tree::ref(t.chunk({}), 0);
    auto r = t.reader(blob);
    // The fill pattern makes any write by the reader visible when the buffer is compared at the
    // end.
    Bytes buffer(10, 0xaa);
    EXPECT_EQ(*r.read_at(0, buffer), 0u);
    EXPECT_TRUE(r.read_range(0, 100)->empty());
    // Checked before the listing, so it covers both reads: a size of 0 in the reference is enough
    // to answer them without opening the chunk.
    EXPECT_EQ(t.store.gets, 0);
    EXPECT_EQ(entries_of(r), (std::vector{std::tuple{blob.id, EntryKind::Chunk, std::uint64_t{0}}}));
    EXPECT_EQ(buffer, Bytes(10, 0xaa));
}

TEST(BlobReader, ReadsAtAndAcrossTheEnd) {
    Tree t;
    const Bytes a = noise(100, 1);
    const Bytes b = noise(50, 2);
    const auto blob = Tree::ref(t.node(0, {t.chunk(a), t.chunk(b)}), 1);
    Bytes whole = a;
    whole.insert(whole.end(), b.begin(), b.end());
    auto r = t.reader(blob);
    EXPECT_EQ(*r.read_range(0, 1000), whole);
    // Bytes 90 to 109: the last 10 of the first chunk and the first 10 of the second.
    EXPECT_EQ(*r.read_range(90, 20), slice(whole, 90, 20));
    // 140 + 100 would end at 240, so the range is cut at the size, 150, and 10 bytes remain.
    EXPECT_EQ(*r.read_range(140, 100), slice(whole, 140, 10));
    // An offset equal to the size, or far beyond it, gives an empty result and not an error.
    EXPECT_TRUE(r.read_range(150, 10)->empty());
    EXPECT_TRUE(r.read_range(1000, 10)->empty());
    Bytes buffer(200, 0xaa);
    EXPECT_EQ(*r.read_at(145, buffer), 5u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), slice(whole, 145, 5));
    // Bytes of the buffer past the returned count stay as they were.
    EXPECT_EQ(buffer[5], 0xaa);

    // The byte-stream form walks on and stops at the end.
    Bytes streamed;
    // With 33 bytes a time the fourth piece covers 99 to 131 and so crosses the chunk boundary at
    // 100, and the last is a short one of 18.
    Bytes piece(33);
    for (;;) {
        auto n = r.read(piece);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        streamed.insert(streamed.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(streamed, whole);
    // The earlier read_range and read_at calls did not move the stream position: the stream
    // started at 0 and ends at the size.
    EXPECT_EQ(r.position(), 150u);
}

TEST(BlobReader, LengthsThatDisagreeAreCorrupt) {
    Tree t;
    const Bytes a = noise(100, 1);
    const IndexEntry ca = t.chunk(a);
    struct Case {
        const char* name;
        BlobRef blob;
        std::uint64_t offset;
        // Left empty where only the kind of error is checked.
        std::string message;
    };
    IndexEntry too_long = ca;
    too_long.len = 101;
    // Each case breaks one agreement and keeps the others. Two entries of 100 make 200 against a
    // stated 150, and one makes 100 against 120. The too-long entry leaves its node's own sum at
    // 101, so the parent check passes and the chunk check must catch it. Sixteen lengths of 2^60 -
    // 1 still fit in 64 bits; the seventeenth does not.
    const Case cases[] = {
        {"a lone chunk shorter than the size", BlobRef{ca.id, ca.key, 101, 0}, 0,
         "corrupt blob: chunk length does not match its index"},
        {"entries adding up to more than the parent", Tree::ref(t.node(0, {ca, ca}, 150), 1), 0,
         "corrupt blob: index lengths do not match its parent"},
        {"entries adding up to less than the parent", Tree::ref(t.node(0, {ca}, 120), 1), 0,
         "corrupt blob: index lengths do not match its parent"},
        {"a chunk entry longer than the chunk", Tree::ref(t.node(0, {too_long}), 1), 0,
         "corrupt blob: chunk length does not match its index"},
        {"a node of the wrong level", Tree::ref(t.node(1, {ca}), 1), 0,
         "corrupt blob: index level does not match its position"},
        {"a chunk where a node should be", Tree::ref(ca, 1), 0, ""},
        // Records hold integers below 2^60, so 17 of the largest overflow.
        {"lengths overflowing",
         Tree::ref(t.node(0, std::vector<IndexEntry>(17, IndexEntry{ca.id, ca.key, (std::uint64_t{1} << 60) - 1}), 10), 1), 0,
         "corrupt blob: index lengths overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = t.reader(c.blob);
        auto got = r.read_range(c.offset, 10);
        ASSERT_FALSE(got);
        if (!c.message.empty()) {
            EXPECT_EQ(got.error().message(), c.message);
        } else {
            // The chunk opens with its own key, but its noise does not decode as a node, so the
            // error comes from decoding and not from decryption.
            EXPECT_TRUE(got.error().is<error::BlobError::Encoding>()) << got.error().debug();
        }
    }
    // A lone chunk is listed without reading anything.
    t.store.gets = 0;
    auto r = t.reader(BlobRef{ca.id, ca.key, 101, 0});
    // The 101 comes straight from the reference. The chunk holds 100 bytes, which a listing does
    // not notice, since lengths of chunks are checked when they are read.
    EXPECT_EQ(entries_of(r), (std::vector{std::tuple{ca.id, EntryKind::Chunk, std::uint64_t{101}}}));
    EXPECT_EQ(t.store.gets, 0);
}

TEST(BlobReader, KeysThatDoNotOpenAreDecrypt) {
    Tree t;
    IndexEntry ca = t.chunk(noise(100, 1));
    IndexEntry bad_chunk = ca;
    // The id is left alone, so the stored bytes are still found and the failure can only come from
    // the key.
    bad_chunk.key[0] ^= 1;
    IndexEntry node = t.node(0, {ca});
    // The node itself was encrypted properly; the damage is in the entry that names it, so this
    // covers the root as the line above covers a chunk.
    node.key[5] ^= 0x40;
    EXPECT_EQ(error_of(t.reader(Tree::ref(bad_chunk, 0)).read_range(0, 10)), "chunk did not decrypt");
    EXPECT_EQ(error_of(t.reader(Tree::ref(node, 1)).read_range(0, 10)), "chunk did not decrypt");
}

TEST(BlobReader, AChunkReadOnceForAdjoiningReads) {
    Tree t;
    const Bytes a = noise(1000, 1);
    const Bytes b = noise(1000, 2);
    const auto blob = Tree::ref(t.node(0, {t.chunk(a), t.chunk(b)}), 1);
    auto r = t.reader(blob);
    t.store.gets = 0;
    // Offset 1000 is the first byte of the second chunk, so the first chunk is passed over by its
    // length and not read.
    EXPECT_EQ(*r.read_range(1000, 10), slice(b, 0, 10));
    EXPECT_EQ(t.store.gets, 2);  // the node and the chunk
    EXPECT_EQ(*r.read_range(1010, 500), slice(b, 10, 500));
    EXPECT_EQ(t.store.gets, 2);  // both cached
    Bytes across = slice(a, 990, 10);
    const Bytes tail = slice(b, 0, 10);
    across.insert(across.end(), tail.begin(), tail.end());
    // Bytes 990 to 1009, 10 from each chunk.
    EXPECT_EQ(*r.read_range(990, 20), across);
    EXPECT_EQ(t.store.gets, 3);  // only the first chunk was new
}

// One chunk named twice with different lengths: the second read would take
// the cached chunk and, unchecked, copy past its end.
TEST(BlobReader, ACachedChunkIsCheckedAgainstItsEntry) {
    Tree t;
    const Bytes a = noise(100, 1);
    IndexEntry ca = t.chunk(a);
    IndexEntry longer = ca;
    // The node's length becomes 5100, so the read at 100 is inside the blob and falls in the
    // second entry.
    longer.len = 5000;
    const auto blob = Tree::ref(t.node(0, {ca, longer}), 1);
    auto r = t.reader(blob);
    // Leaves the 100-byte chunk in the cache under the id that the second entry also names.
    EXPECT_EQ(*r.read_range(0, 100), a);
    Bytes buffer(5000, 0);
    auto second = r.read_at(100, buffer);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "corrupt blob: chunk length does not match its index");
    // Both in one read: the decrypted copy is checked the same way.
    auto fresh = t.reader(blob);
    // Bytes 50 to 249 take 50 from the first entry and 150 from the second, with nothing cached
    // beforehand.
    EXPECT_EQ(error_of(fresh.read_range(50, 200)), "corrupt blob: chunk length does not match its index");
    // The same chunk twice with its true length reads fine.
    auto twice = t.reader(Tree::ref(t.node(0, {ca, ca}), 1));
    Bytes doubled = a;
    doubled.insert(doubled.end(), a.begin(), a.end());
    EXPECT_EQ(*twice.read_range(0, 50), slice(a, 0, 50));
    EXPECT_EQ(*twice.read_range(50, 150), slice(doubled, 50, 150));
}

TEST(BlobReader, ZeroLengthEntriesAreNeverOpenedButListed) {
    Tree t;
    const Bytes a = noise(100, 1);
    const IndexEntry ca = t.chunk(a);
    // Nothing was stored under this id and there is no fetch source, so opening it would fail as
    // missing. The successful read shows that entries covering no bytes are skipped.
    const IndexEntry ghost{ObjectId{0x77}, convergent::ChunkKey(), 0};
    const auto blob = Tree::ref(t.node(0, {ghost, ca, ghost}), 1);
    auto r = t.reader(blob);
    EXPECT_EQ(*r.read_range(0, 100), a);
    const auto listed = entries_of(r);
    // The node, the ghost and the chunk: the second ghost has an id already listed and does not
    // appear again.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[1], (std::tuple{ghost.id, EntryKind::Chunk, std::uint64_t{0}}));
}

TEST(BlobReader, DamagedCopiesAreDroppedAndFetchedAgain) {
    Tree t;
    const Bytes a = noise(100, 1);
    const IndexEntry ca = t.chunk(a);
    // The encrypted bytes as stored. The first dereference is of the result, the second of the
    // optional that is empty when the object is absent.
    const auto good = **t.store.get(ca.id);
    Bytes damaged = good;
    // One flipped bit is enough for the bytes to stop matching the id they are stored under.
    damaged[3] ^= 1;
    // Answers the damaged bytes for the chunk until it is removed: a file
    // changed on disk.
    class Damaged : public ScriptedStore {
      public:
        ObjectId target{};
        Bytes bad;
        bool removed = false;
        // After the removal it falls through to the base store, which starts without the chunk, so
        // a later get finds it only if the reader has put a fetched copy there.
        store::IoResult<std::optional<store::Bytes>> get(const ObjectId& id) override {
            if (id == target && !removed) return std::optional<store::Bytes>(bad);
            return ScriptedStore::get(id);
        }
        store::IoResult<bool> remove(const ObjectId& id) override {
            if (id == target) removed = true;
            return ScriptedStore::remove(id);
        }
    };
    for (const bool fetching : {false, true}) {
        SCOPED_TRACE(fetching ? "with a fetch source" : "with NoFetch");
        // A new store for each pass, so that neither the removed flag nor a copy put back by one
        // run carries over to the other.
        Damaged store;
        store.target = ca.id;
        store.bad = damaged;
        ScriptedFetch fetch;
        fetch.objects[ca.id] = good;
        reader::NoFetch none;
        // The cast gives both arms of the conditional the common base type; the two fetch classes
        // have no conversion to each other.
        BlobReader r(store, fetching ? static_cast<reader::Fetch&>(fetch) : none, Tree::ref(ca, 0));
        auto got = r.read_range(0, 100);
        EXPECT_TRUE(store.removed);
        if (fetching) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, a);
            // The fetched copy is also written to the store, so it takes the place of the dropped
            // one for later reads.
            EXPECT_EQ(**store.inner.get(ca.id), good);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), "object " + reference::hex(ca.id) + " not available");
            // The temporary buffer lives until the end of the full expression, which covers the
            // read through the span. The stream form reports the missing object as an I/O error
            // kind.
            EXPECT_EQ(r.read(std::span<std::uint8_t>(Bytes(10).data(), 10)).error().kind(),
                      error::IoKind::NotFound);
            // A failed read leaves the position where it was.
            EXPECT_EQ(r.position(), 0u);
        }
    }
}

TEST(BlobReader, FetchedItemsAreTakenOnlyWhenAskedForAndRight) {
    Tree t;
    const Bytes a = noise(100, 1);
    const Bytes b = noise(100, 2);
    const IndexEntry ca = t.chunk(a);
    const IndexEntry cb = t.chunk(b);
    const auto root = t.node(0, {ca, cb});
    const auto a_bytes = **t.store.get(ca.id);
    const auto b_bytes = **t.store.get(cb.id);
    const IndexEntry stray = t.chunk(noise(10, 3));
    const auto stray_bytes = **t.store.get(stray.id);
    // The bytes were copied out above, before the removal. The root stays in the store, so the
    // chunks are all that has to be fetched.
    t.store.inner.remove(ca.id);
    t.store.inner.remove(cb.id);
    t.store.inner.remove(stray.id);

    // Unasked, repeated and wrong bytes are dropped; b stays missing.
    t.fetch.extra = {{stray.id, stray_bytes}, {cb.id, a_bytes}, {ca.id, a_bytes}};
    t.fetch.objects[ca.id] = a_bytes;
    auto r = t.reader(Tree::ref(root, 1), true);
    auto got = r.read_range(0, 200);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<error::BlobError::Missing>());
    EXPECT_EQ(got.error().get_if<error::BlobError::Missing>()->id, cb.id);
    EXPECT_FALSE(*t.store.has(stray.id));
    EXPECT_FALSE(*t.store.has(cb.id));
    // A good item is kept even though the read as a whole failed for want of the other chunk.
    EXPECT_TRUE(*t.store.has(ca.id));
    // One fetch for the chunks of the range, the ids ascending and distinct.
    ASSERT_EQ(t.fetch.asked.size(), 1u);
    auto expected = std::vector<ObjectId>{ca.id, cb.id};
    // Ids follow from the content, so which of the two is smaller is not known beforehand.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(t.fetch.asked[0], expected);

    // Several missing: the smallest id is named.
    t.store.inner.remove(ca.id);
    t.fetch.extra.clear();
    t.fetch.objects.clear();
    EXPECT_EQ(error_of(t.reader(Tree::ref(root, 1), true).read_range(0, 200)),
              "object " + reference::hex(expected[0]) + " not available");

    t.fetch.fail = true;
    auto failed = t.reader(Tree::ref(root, 1), true).read_range(0, 200);
    ASSERT_FALSE(failed);
    // A fetch that fails is reported as its own I/O error, not as a missing object.
    EXPECT_EQ(failed.error().message(), "object store: no peer");

    t.fetch.fail = false;
    t.fetch.objects = {{ca.id, a_bytes}, {cb.id, b_bytes}};
    Bytes whole = a;
    whole.insert(whole.end(), b.begin(), b.end());
    EXPECT_EQ(*t.reader(Tree::ref(root, 1), true).read_range(0, 200), whole);

    // A store that cannot read is likewise kept apart from one that lacks the object: the error is
    // passed on and nothing is called missing.
    t.store.fail_get = true;
    EXPECT_EQ(error_of(t.reader(Tree::ref(root, 1)).read_range(0, 200)), "object store: disk gone");
}

TEST(BlobReader, RepeatedObjectsAreListedOnce) {
    Tree t;
    const IndexEntry ca = t.chunk(noise(100, 1));
    const IndexEntry cb = t.chunk(noise(100, 2));
    const IndexEntry inner = t.node(0, {ca, cb, ca});
    // The inner node covers 300 bytes and is named twice, so the blob is 600 bytes long but
    // consists of four distinct objects.
    const IndexEntry root = t.node(1, {inner, inner});
    auto r = t.reader(Tree::ref(root, 2));
    const auto listed = entries_of(r);
    // Parents come before what they name, in order of first appearance, and nodes are listed with
    // length 0.
    EXPECT_EQ(listed, (std::vector{std::tuple{root.id, EntryKind::IndexNode, std::uint64_t{0}},
                                   std::tuple{inner.id, EntryKind::IndexNode, std::uint64_t{0}},
                                   std::tuple{ca.id, EntryKind::Chunk, std::uint64_t{100}},
                                   std::tuple{cb.id, EntryKind::Chunk, std::uint64_t{100}}}));
    // Listing reads nodes only.
    t.store.gets = 0;
    // A new reader, so no node is cached yet. The two gets are the root and the inner node, whose
    // second mention costs nothing.
    auto again = t.reader(Tree::ref(root, 2));
    entries_of(again);
    EXPECT_EQ(t.store.gets, 2);
}

// A deep tree of real chunks through the builder with a small fanout, read
// in pieces that cross chunks and nodes, with more nodes than the cache holds.
TEST(BlobReader, DeepTreesReadBackWhole) {
    store::MemStore store;
    const Bytes data = noise(3'000'000, 9);
    auto builder = index::IndexBuilder::with_fanout(2);
    // The builder counts here the nodes it writes. The chunks are put by the loop itself and are
    // not included, which the last check relies on.
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
    std::size_t start = 0;
    // Boundaries are end offsets: each chunk runs from the previous end, kept in start, up to this
    // one.
    for (const std::size_t end : chunker::chunk_boundaries(data)) {
        auto e = convergent::encrypt(test_secret(), std::span(data).subspan(start, end - start));
        ASSERT_TRUE(store.put(e.id, e.bytes));
        // The loop adds each chunk's length to the builder's size itself, next to pushing the
        // entry at level 0.
        builder.size += end - start;
        ASSERT_TRUE(builder.push_at(0, IndexEntry{e.id, e.key, end - start}, test_secret(),
                                    {store, objects, bytes}));
        start = end;
    }
    const auto blob = *std::move(builder).finish(test_secret(), {store, objects, bytes});
    ASSERT_GE(blob.levels, 5u);
    // Without more nodes than the cache holds, the limit check in the read loop would pass without
    // proving anything.
    ASSERT_GT(objects, reader::INDEX_CACHE_LIMIT);
    reader::NoFetch none;
    BlobReader r(store, none, blob);
    Bytes back;
    // The step does not divide the size: 38 full pieces reach 2,955,526 and the last is cut to
    // 44,474 bytes.
    for (std::uint64_t at = 0; at < data.size(); at += 77'777) {
        auto piece = r.read_range(at, 77'777);
        ASSERT_TRUE(piece) << piece.error().message();
        back.insert(back.end(), piece->begin(), piece->end());
        EXPECT_LE(r.cached_nodes(), reader::INDEX_CACHE_LIMIT);
    }
    EXPECT_EQ(back, data);
    // Goes back to the middle after the reader has reached the end, when the cache holds nodes
    // from other parts of the tree.
    EXPECT_EQ(*r.read_range(1'234'567, 1'000'000), slice(data, 1'234'567, 1'000'000));
    std::size_t chunks = 0;
    std::size_t nodes = 0;
    ASSERT_TRUE(r.for_each_entry([&](const ObjectId&, EntryKind kind, std::uint64_t) {
        (kind == EntryKind::Chunk ? chunks : nodes) += 1;
    }));
    // Repeated objects are listed once, so this equality needs every chunk of the data to be
    // different.
    EXPECT_EQ(chunks, chunker::chunk_boundaries(data).size());
    EXPECT_EQ(nodes, objects);
}

TEST(BlobReader, WriterOutputReadsBack) {
    store::MemStore store;
    const Bytes data = noise(2'500'000, 11);
    auto blob = writer::encode_bytes(data, test_secret(), store);
    ASSERT_TRUE(blob);
    reader::NoFetch none;
    BlobReader r(store, none, *blob);
    Bytes back;
    // Three reads: two of 1,048,576 bytes and a last one cut to 402,848.
    for (std::uint64_t at = 0; at < data.size(); at += 1 << 20) {
        auto piece = r.read_range(at, 1 << 20);
        ASSERT_TRUE(piece);
        back.insert(back.end(), piece->begin(), piece->end());
    }
    EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace velkaron_blob::testing
