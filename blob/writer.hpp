#pragma once
// BlobWriter: a byte stream in, a stored blob and its BlobRef out. Large
// inputs are chunked in batches and encrypted on several threads, each
// batch while the writer copies in and cuts the next, while the index is
// built strictly in stream order, so the result never depends on the
// thread count or on timing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "blob/convergent.hpp"
#include "blob/error.hpp"
#include "blob/index.hpp"
#include "blob/reference.hpp"
#include "blob/store.hpp"
#include "blob/writer_workers.hpp"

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
    // Chunks not yet stored are dropped; nothing more is stored.
    ~BlobWriter();
    BlobWriter(const BlobWriter&) = delete;
    BlobWriter& operator=(const BlobWriter&) = delete;

    // Worker threads of the parallel path, before the first write: 1 to
    // MAX_THREADS, 0 counting as 1.
    void set_threads(std::size_t threads) { threads_ = std::clamp<std::size_t>(threads, 1, MAX_THREADS); }
    std::size_t threads() const { return threads_; }
    // Batch buffers the writer has held at once at most, the one it fills
    // included: BATCHES_IN_FLIGHT + 1 at most.
    std::size_t batch_buffers() const { return 1 + (workers_ ? workers_->buffers_made() : 0); }
    // The map must outlive the writer.
    void set_reuse(const ReuseMap* map) { reuse_ = map; }

    // Accepts every byte. A batch is stored while later writes go on, so a
    // failed batch is reported, as its blob error turned I/O error, by a
    // later write or by finish at the latest.
    std::expected<std::size_t, error::IoError> write(std::span<const std::uint8_t> bytes);
    std::expected<void, error::IoError> write_all(std::span<const std::uint8_t> bytes);
    // Cuts what the buffer allows. Not final, it hands the chunks to the
    // workers and keeps fewer than 262144 bytes for the next chunk; final,
    // it stores and indexes everything before it returns.
    std::expected<void, error::BlobError> process(bool final);
    // Stores the rest and the index, syncs the store and answers the blob.
    std::expected<Written, error::BlobError> finish() &&;
    // The blob of the longest start of the stream whose chunks are stored
    // already, without waiting for those still being stored: what finish
    // answers for a stream of just those bytes (its last chunk ends where
    // the stream's did). Its index nodes are stored and the store synced;
    // the writer goes on as before, so a stream still growing can be saved
    // as it stands, again and again.
    std::expected<Written, error::BlobError> stored_so_far();

  private:
    std::expected<void, error::BlobError> take(Outcome outcome);
    // Cuts the buffer into a batch for the workers, leaving the rest.
    void hand_over(bool final);
    // Indexes outcomes in stream order: those known (`wait` false) or all.
    void release(bool wait);
    std::expected<void, error::BlobError> failed() const;

    std::vector<std::uint8_t> buffer_;
    index::IndexBuilder index_;
    store::ObjectStore& store_;
    convergent::ConvergenceSecret secret_;
    const ReuseMap* reuse_ = nullptr;
    Counters counters_;
    std::size_t threads_;
    // The first failure in stream order; the writer is done with after it.
    std::optional<error::BlobError> failure_;
    // Started with the first batch too large for the calling thread alone.
    std::unique_ptr<Workers> workers_;
};

// The whole of `bytes` as one blob.
std::expected<reference::BlobRef, error::BlobError> encode_bytes(
    std::span<const std::uint8_t> bytes, const convergent::ConvergenceSecret& secret,
    store::ObjectStore& store);

}  // namespace velkaron_blob::writer
