#pragma once
// BlobWriter: a byte stream in, a stored blob and its BlobRef out. Large
// inputs are chunked and encrypted on several threads, while the index is
// built strictly in stream order, so the result never depends on the
// thread count.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "blob/convergent.hpp"
#include "blob/error.hpp"
#include "blob/index.hpp"
#include "blob/reference.hpp"
#include "blob/store.hpp"

namespace velkaron_blob::writer {

// A stream is buffered to this much before chunks are cut in a batch.
inline constexpr std::size_t PROCESS_THRESHOLD = 16 * 1024 * 1024;
inline constexpr std::size_t BUFFER_CAPACITY = PROCESS_THRESHOLD + 256 * 1024;
inline constexpr std::size_t MAX_THREADS = 8;

// Chunks stored before, by the BLAKE3 hash of their plaintext.
class ReuseMap {
  public:
    ReuseMap() = default;
    // Replaces an older entry for the same plaintext.
    void insert(std::span<const std::uint8_t> plaintext, index::IndexEntry entry);
    // The entry when one was recorded for this plaintext with its length.
    std::optional<index::IndexEntry> get(std::span<const std::uint8_t> plaintext) const;

  private:
    std::unordered_map<ObjectId, index::IndexEntry, store::IdHash> entries_;
};

struct Counters {
    // Every chunk cut.
    std::uint64_t chunks = 0;
    // Chunks taken from the reuse map.
    std::uint64_t reused = 0;
    // Objects the store reported new, chunks and index nodes.
    std::uint64_t objects = 0;
    // Stored bytes of those, tags included.
    std::uint64_t bytes = 0;
    friend bool operator==(const Counters&, const Counters&) = default;
};

struct Written {
    reference::BlobRef blob;
    Counters counters;
};

// Processors the system reports, at most 8; 1 when it cannot tell.
std::size_t default_threads();

class BlobWriter {
  public:
    BlobWriter(store::ObjectStore& store, convergent::ConvergenceSecret secret);
    BlobWriter(const BlobWriter&) = delete;
    BlobWriter& operator=(const BlobWriter&) = delete;

    // Worker threads of the parallel path; 0 counts as 1.
    void set_threads(std::size_t threads) { threads_ = threads == 0 ? 1 : threads; }
    std::size_t threads() const { return threads_; }
    // The map must outlive the writer.
    void set_reuse(const ReuseMap* map) { reuse_ = map; }

    // Accepts every byte; a failed batch is its blob error as an I/O error.
    std::expected<std::size_t, error::IoError> write(std::span<const std::uint8_t> bytes);
    std::expected<void, error::IoError> write_all(std::span<const std::uint8_t> bytes);
    // Cuts, encrypts, stores and indexes what the buffer allows: not final,
    // fewer than 262144 bytes stay for the next chunk; final, everything.
    std::expected<void, error::BlobError> process(bool final);
    // Stores the rest and the index, syncs the store and answers the blob.
    std::expected<Written, error::BlobError> finish() &&;

  private:
    struct Outcome {
        index::IndexEntry entry;
        bool reused = false;
        std::optional<std::uint64_t> stored;
    };
    std::expected<Outcome, error::BlobError> one_chunk(std::span<const std::uint8_t> plaintext) const;
    std::expected<void, error::BlobError> take(Outcome outcome);
    std::expected<void, error::BlobError> process_parallel(bool final);

    std::vector<std::uint8_t> buffer_;
    index::IndexBuilder index_;
    store::ObjectStore& store_;
    convergent::ConvergenceSecret secret_;
    const ReuseMap* reuse_ = nullptr;
    Counters counters_;
    std::size_t threads_;
};

// The whole of `bytes` as one blob.
std::expected<reference::BlobRef, error::BlobError> encode_bytes(
    std::span<const std::uint8_t> bytes, const convergent::ConvergenceSecret& secret,
    store::ObjectStore& store);

}  // namespace velkaron_blob::writer
