#pragma once
// Helpers shared by the blob tests: deterministic bytes, a secret, a scratch
// directory.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "blob/convergent.hpp"
#include "blob/index.hpp"
#include "blob/store.hpp"
#include "platform/file_ops.hpp"

namespace velkaron_blob::testing {
namespace {

// Pseudo-random bytes, the same for the same seed.
inline std::vector<std::uint8_t> noise(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> out(n);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t v = rng();
        for (std::size_t b = 0; b < 8; ++b) out[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(rng());
    return out;
}

// An object of its own size and bytes for each i, with its id.
struct Object {
    std::vector<std::uint8_t> bytes;
    ObjectId id;
};

inline Object object(std::uint64_t i) {
    Object o{noise(100 + i, i + 1), {}};
    o.id = object_id(o.bytes);
    return o;
}

inline convergent::ConvergenceSecret test_secret(std::uint8_t fill = 7) {
    std::array<std::uint8_t, 32> epoch{};
    epoch.fill(fill);
    return convergent::ConvergenceSecret::from_epoch_key(epoch);
}

// A fresh directory under the system's temp folder, removed at the end.
class ScratchDir {
  public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velkaron-blob-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A MemStore whose operations can be made to fail, counting what is asked.
class ScriptedStore : public store::ObjectStore {
  public:
    store::MemStore inner;
    bool fail_put = false;
    bool fail_get = false;
    // The writer's workers put at once.
    std::atomic<int> puts{0};
    int gets = 0;
    int syncs = 0;

    store::IoResult<bool> has(const ObjectId& id) override { return inner.has(id); }
    store::IoResult<std::optional<store::Bytes>> get(const ObjectId& id) override {
        ++gets;
        if (fail_get) return std::unexpected(error::IoError(error::IoKind::Other, "disk gone"));
        return inner.get(id);
    }
    store::IoResult<bool> put(const ObjectId& id, std::span<const std::uint8_t> bytes) override {
        ++puts;
        if (fail_put) return std::unexpected(error::IoError(error::IoKind::Other, "disk full"));
        return inner.put(id, bytes);
    }
    store::IoResult<bool> remove(const ObjectId& id) override { return inner.remove(id); }
    store::IoResult<std::vector<store::ObjectInfo>> list() override { return inner.list(); }
    store::Usage usage() override { return inner.usage(); }
    store::IoResult<void> touch(const ObjectId& id) override { return inner.touch(id); }
    store::IoResult<void> sync() override {
        ++syncs;
        return {};
    }
};

// The decoded index node an entry names.
inline index::Index node_of(store::ObjectStore& store, const ObjectId& id,
                            std::span<const std::uint8_t, 32> key) {
    auto bytes = store.get(id);
    if (!bytes || !*bytes) throw std::runtime_error("node not stored");
    auto plain = convergent::decrypt(key, **bytes);
    if (!plain) throw std::runtime_error("node does not decrypt");
    auto node = index::Index::decode(*plain);
    if (!node) throw std::runtime_error("node does not decode");
    return *node;
}

}  // namespace
}  // namespace velkaron_blob::testing
