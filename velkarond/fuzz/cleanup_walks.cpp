// The clean-up's walks over a store of arbitrary index objects: ids that
// need not hash to their bytes, so indexes may name each other in cycles,
// repeat entries and nest deep. Each walk must end and read each object at
// most once (once per id and key for the named walk).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "blob/index.hpp"
#include "crypto/aead.hpp"
#include "velkarond/files/cleanup/cleanup.hpp"

namespace {

namespace cleanup_walks {

using velkaron_blob::ObjectId;
using Bytes = std::vector<std::uint8_t>;
namespace store = velkaron_blob::store;

// Serves what it was given and counts the reads.
class Fixed final : public store::ObjectStore {
  public:
    std::map<ObjectId, Bytes> objects;
    std::map<ObjectId, int> reads;
    store::IoResult<bool> has(const ObjectId& id) override { return objects.contains(id); }
    store::IoResult<std::optional<Bytes>> get(const ObjectId& id) override {
        ++reads[id];
        auto found = objects.find(id);
        if (found == objects.end()) return std::optional<Bytes>();
        return std::optional<Bytes>(found->second);
    }
    store::IoResult<bool> put(const ObjectId&, std::span<const std::uint8_t>) override { return false; }
    store::IoResult<bool> remove(const ObjectId&) override { return false; }
    store::IoResult<std::vector<store::ObjectInfo>> list() override {
        std::vector<store::ObjectInfo> out;
        for (const auto& [id, bytes] : objects) out.push_back({id, bytes.size(), 0});
        return out;
    }
    store::Usage usage() override { return {}; }
    store::IoResult<void> touch(const ObjectId&) override { return {}; }
};

ObjectId id_of(std::uint8_t n) {
    ObjectId out{};
    out[0] = static_cast<std::uint8_t>(n % 24);
    return out;
}

}  // namespace cleanup_walks

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cleanup_walks;
    std::array<std::uint8_t, 32> key_bytes{};
    key_bytes.fill(5);
    const velkaron_blob::convergent::ChunkKey key{std::span<const std::uint8_t, 32>(key_bytes)};
    const std::array<std::uint8_t, 12> nonce{};
    Fixed fixed;
    // Records of: id, level, count, then count entry ids; a level byte of
    // 255 stores raw bytes that do not decrypt.
    std::size_t at = 0;
    while (at + 3 <= size) {
        const auto id = id_of(data[at]);
        const std::uint8_t level = data[at + 1];
        const std::size_t count = std::min<std::size_t>(data[at + 2], size - at - 3);
        const auto entries = std::span(data + at + 3, count);
        at += 3 + count;
        if (level == 255) {
            fixed.objects[id] = Bytes(entries.begin(), entries.end());
            continue;
        }
        velkaron_blob::index::Index index;
        index.level = level % 3;
        for (auto e : entries) index.entries.push_back(velkaron_blob::index::IndexEntry{id_of(e), key, 1});
        const auto plain = index.encode();
        Bytes sealed(plain.size() + velkaron_crypto::aead::tag_size);
        velkaron_crypto::aead::chacha20poly1305_encrypt_into(key.bytes(), nonce, {}, plain,
                                                             sealed);
        fixed.objects[id] = std::move(sealed);
    }
    std::vector<velkaron_blob::reference::BlobRef> refs;
    for (std::uint8_t r = 0; r < 3; ++r) refs.push_back(velkaron_blob::reference::BlobRef{id_of(r), key, 1, 1});

    velkarond::cleanup::IdSet held;
    for (const auto& ref : refs) {
        if (!velkarond::cleanup::held_objects(fixed, ref, held)) std::abort();
    }
    for (const auto& [id, n] : fixed.reads) {
        if (n > 1) std::abort();
    }
    for (const auto& id : held) {
        if (!fixed.objects.contains(id)) std::abort();
    }
    fixed.reads.clear();
    auto named = velkarond::cleanup::named_objects(fixed, refs);
    if (!named) std::abort();
    for (const auto& [id, n] : fixed.reads) {
        if (n > 1) std::abort();
    }
    for (const auto& id : held) {
        if (!named->ids.contains(id)) std::abort();
    }
    return 0;
}
