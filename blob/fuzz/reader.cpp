// The reader over a tree that the input describes: chunks cut from the
// input, index nodes of chosen entries, levels and lengths (true or not),
// objects left out, damaged or offered by the fetch source, and nodes whose
// plaintext is raw input, and objects named twice with different lengths. Every read must end in bytes of the promised
// count or in an error, never in a bad memory access.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "blob/convergent.hpp"
#include "blob/index.hpp"
#include "blob/reader.hpp"
#include "blob/store.hpp"

namespace {

using velkaron_blob::ObjectId;
using velkaron_blob::index::IndexEntry;
using Bytes = std::vector<std::uint8_t>;

// Hands out the fuzz input piece by piece. Once it is used up, byte gives 0 and take gives what is
// left, perhaps nothing, so a short input still describes a whole tree. at_ never passes the size,
// which keeps the subtraction in take from wrapping.
class Input {
  public:
    explicit Input(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint8_t byte() { return at_ < data_.size() ? data_[at_++] : 0; }
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, data_.size() - at_);
        auto out = data_.subspan(at_, n);
        at_ += n;
        return out;
    }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

// Objects the store lacks; it delivers them, or damaged copies, or others.
class Source : public velkaron_blob::reader::Fetch {
  public:
    std::map<ObjectId, Bytes> held;
    std::uint8_t mode = 0;
    std::expected<std::vector<std::pair<ObjectId, Bytes>>, velkaron_blob::error::IoError> fetch(
        std::span<const ObjectId> ids) override {
        // The rule the reader must keep when it asks: at least one id, in ascending order.
        // is_sorted lets equal neighbours through, so adjacent_find looks for those.
        if (!std::is_sorted(ids.begin(), ids.end()) ||
            std::adjacent_find(ids.begin(), ids.end()) != ids.end() || ids.empty()) {
            std::fprintf(stderr, "fetch asked for ids not distinct and ascending\n");
            std::abort();
        }
        // Modes 6, 13, 20 and so on fail every fetch, whatever their low bits say.
        if (mode % 7 == 6) {
            return std::unexpected(velkaron_blob::error::IoError(velkaron_blob::error::IoKind::Other, "gone"));
        }
        std::vector<std::pair<ObjectId, Bytes>> out;
        // Everything held is delivered, whichever ids were asked for, so the reader also meets
        // objects it did not request.
        for (const auto& [id, bytes] : held) {
            Bytes b = bytes;
            // The flipped byte means the bytes no longer hash to the id they come under.
            if (mode & 1 && !b.empty()) b[0] ^= 1;
            out.emplace_back(id, std::move(b));
            // With both low bits set, as in mode 3, a damaged copy comes first and the intact one
            // follows under the same id.
            if (mode & 2) out.emplace_back(id, bytes);
        }
        return out;
    }
};

}  // namespace

// Builds the tree from the bottom up, since a parent needs the ids and keys of its children: first
// the chunks, then each level of nodes, then a reference to one entry of the top pool. Only then
// does the reader run, over whatever was placed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace blob = velkaron_blob;
    Input in(std::span(data, size));
    std::array<std::uint8_t, 32> epoch{};
    epoch[0] = in.byte();
    const auto secret = blob::convergent::ConvergenceSecret::from_epoch_key(epoch);
    blob::store::MemStore store;
    Source source;
    source.mode = in.byte();

    // Where an object goes: the store, the fetch source, or nowhere.
    auto place = [&](const blob::convergent::Encrypted& e) {
        // One value in eight sends the object to the fetch source, one loses it, and the other six
        // store it.
        switch (in.byte() % 8) {
            case 0: source.held[e.id] = e.bytes; break;
            case 1: break;
            default: (void)store.put(e.id, e.bytes);
        }
    };
    // Lengths stay below 2^60, the largest a record holds.
    auto perturb = [&](std::uint64_t len) -> std::uint64_t {
        constexpr std::uint64_t limit = (std::uint64_t{1} << 60) - 1;
        const std::uint8_t f = in.byte();
        // Most values keep the true length, so many trees stay readable. 224 to 239 add 0 to 7,
        // 240 to 247 take off 0 to 7, stopping at 0, and the rest claim more than 2^59 bytes.
        if (f < 224) return std::min(len, limit);
        if (f < 240) return std::min(len + (f & 7), limit);
        if (f < 248) return len > (f & 7) ? std::min(len - (f & 7), limit) : 0;
        return (std::uint64_t{1} << 59) + f;
    };

    std::vector<IndexEntry> pool;
    const std::size_t chunks = in.byte() % 6 + 1;
    for (std::size_t i = 0; i < chunks; ++i) {
        // The same object named again, perhaps with another length.
        if (!pool.empty() && in.byte() < 64) {
            IndexEntry again = pool[in.byte() % pool.size()];
            again.len = perturb(again.len);
            pool.push_back(std::move(again));
            continue;
        }
        const auto plain = in.take(in.byte() % 64);
        auto e = blob::convergent::encrypt(secret, plain);
        place(e);
        pool.push_back(IndexEntry{e.id, e.key, perturb(plain.size())});
    }
    const std::uint64_t levels = in.byte() % 4;
    for (std::uint64_t level = 0; level < levels; ++level) {
        std::vector<IndexEntry> next;
        const std::size_t nodes = in.byte() % 3 + 1;
        for (std::size_t n = 0; n < nodes; ++n) {
            blob::index::Index node;
            // Values from 240 up record a level one too high, so the node disagrees with its place
            // in the tree.
            node.level = in.byte() < 240 ? level : level + 1;
            const std::size_t k = in.byte() % 5 + 1;
            for (std::size_t j = 0; j < k; ++j) node.entries.push_back(pool[in.byte() % pool.size()]);
            Bytes plain;
            // Raw input is still encrypted under a matching key, so it passes decryption and puts
            // the decoding of nodes to the test.
            if (in.byte() < 8) {
                const auto raw = in.take(in.byte());
                plain.assign(raw.begin(), raw.end());
            } else {
                plain = node.encode();
            }
            auto covered = node.covered();
            auto e = blob::convergent::encrypt(secret, plain);
            place(e);
            // Flipped after the object was placed: the stored bytes stay intact, but the parent
            // now names a key that does not open them.
            if (in.byte() < 4) e.key[0] ^= 1;
            next.push_back(IndexEntry{e.id, e.key, perturb(covered ? *covered : 0)});
        }
        // The next level draws only on the nodes just made, so each round adds one real level of
        // depth.
        pool = std::move(next);
    }
    const IndexEntry& root = pool[in.byte() % pool.size()];
    // The size is altered apart from the root's entry, so the two may disagree.
    const blob::reference::BlobRef ref{root.id, root.key, perturb(root.len), levels};

    blob::reader::BlobReader reader(store, source, ref);
    for (int step = 0; step < 6; ++step) {
        const std::uint64_t offset = in.byte() * 3u;
        const std::size_t n = in.byte() * 5u;
        Bytes buffer(n, 0);
        auto got = reader.read_at(offset, buffer);
        // For a size of 100, a read of 50 bytes at offset 90 should count 10; at or past the end
        // it should count 0. An error is accepted too, but a success with another count is not.
        const std::uint64_t expect = offset < ref.size ? std::min<std::uint64_t>(n, ref.size - offset) : 0;
        if (got && *got != expect) {
            std::fprintf(stderr, "read_at answered a short count\n");
            std::abort();
        }
        auto range = reader.read_range(offset, std::min<std::uint64_t>(n, 4096));
        if (range && range->size() > 4096) std::abort();
    }
    std::size_t visited = 0;
    (void)reader.for_each_entry([&](const ObjectId&, blob::reader::EntryKind, std::uint64_t) { ++visited; });
    Bytes piece(64);
    // At most 8 pieces of 64 bytes, since the claimed size can be far too large to read through.
    for (int i = 0; i < 8; ++i) {
        auto n = reader.read(piece);
        if (!n || *n == 0) break;
    }
    return 0;
}
