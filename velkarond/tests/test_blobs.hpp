#pragma once
// Blobs for tests and benchmarks: bytes that do not repeat, written into a
// store under one fixed epoch key and read back from the store alone. No
// test framework, so the benchmarks include it too.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "blob/reader.hpp"
#include "blob/writer.hpp"

namespace {

namespace test_blobs {

using Bytes = std::vector<std::uint8_t>;

// Bytes that do not repeat, so that chunks differ.
inline Bytes noise(std::size_t n, std::uint64_t seed) {
    Bytes out(n);
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

// One epoch key (32 bytes of `epoch_byte`) for every writer: the same bytes
// give the same ids.
inline velkaron_blob::reference::BlobRef put_blob(velkaron_blob::store::ObjectStore& store, const Bytes& data,
                                                  std::uint8_t epoch_byte = 9) {
    const Bytes epoch(32, epoch_byte);
    velkaron_blob::writer::BlobWriter writer(
        store, velkaron_blob::convergent::ConvergenceSecret::from_epoch_key(std::span<const std::uint8_t, 32>(epoch.data(), 32)));
    if (!writer.write_all(data)) std::abort();
    auto done = std::move(writer).finish();
    if (!done) std::abort();
    return done->blob;
}

// The blob's bytes from the store alone; none when any object is missing.
inline std::optional<Bytes> read_here(velkaron_blob::store::ObjectStore& store,
                                      const velkaron_blob::reference::BlobRef& blob) {
    velkaron_blob::reader::NoFetch none;
    velkaron_blob::reader::BlobReader reader(store, none, blob);
    auto bytes = reader.read_range(0, blob.size);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace test_blobs

}  // namespace
