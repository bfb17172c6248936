#pragma once
// The blob writer's workers: a bounded queue of cut batches between the
// writer and its threads, which encrypt and store the chunks as they come,
// batch after batch, and hand the outcomes back strictly in stream order.
// So the writer copies in and cuts the next batch while the workers, and
// the store's flushes, are busy with the ones before it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "blob/convergent.hpp"
#include "blob/error.hpp"
#include "blob/index.hpp"
#include "blob/store.hpp"

namespace velkaron_blob::writer {

class ReuseMap;

// Batches whose plaintext the workers may still read, beside the one the
// writer fills: a writer holds at most this many buffers and one more.
inline constexpr std::size_t BATCHES_IN_FLIGHT = 3;

struct Outcome {
    index::IndexEntry entry;
    bool reused = false;
    // The stored length when the store reported the object new.
    std::optional<std::uint64_t> stored;
};
using ChunkResult = std::expected<Outcome, error::BlobError>;

// One chunk made ready to store: taken from the reuse map, or encrypted.
struct Prepared {
    std::size_t len = 0;
    std::optional<index::IndexEntry> reused;
    convergent::Encrypted object;
};
Prepared prepare(const convergent::ConvergenceSecret& secret, const ReuseMap* reuse,
                 std::span<const std::uint8_t> plaintext);
// Puts an encrypted chunk under the id its encryption computed.
ChunkResult store_prepared(store::ObjectStore& store, Prepared prepared);

class Workers {
  public:
    // Starts `threads` threads; the store, secret and map outlive them.
    Workers(store::ObjectStore& store, const convergent::ConvergenceSecret& secret,
            const ReuseMap* reuse, std::size_t threads, std::size_t capacity);
    // Starts no more chunks and waits for the threads.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // An empty buffer for the next batch, waiting while BATCHES_IN_FLIGHT
    // batches still hold theirs.
    std::vector<std::uint8_t> buffer();
    // Hands over a batch: its bytes and its chunk ends, from offset 0.
    void submit(std::vector<std::uint8_t> bytes, std::vector<std::size_t> ends);
    // The outcome of the next chunk in stream order once it is known; none
    // when it is not yet.
    std::optional<ChunkResult> ready();
    // The same, waiting for it; none once every chunk submitted was handed
    // back.
    std::optional<ChunkResult> next();
    // Starts no more chunks: after it, `next` must not be called.
    void cancel();
    // Buffers made so far by `buffer`.
    std::size_t buffers_made();

  private:
    struct Batch {
        std::vector<std::uint8_t> bytes;
        std::vector<std::size_t> ends;
        // The stream number of its first chunk.
        std::uint64_t first = 0;
        // Chunks given to a worker, and chunks whose plaintext was used.
        std::size_t handed = 0;
        std::size_t read = 0;
    };
    void run();
    // With the mutex held: the first batch with a chunk not yet handed out.
    Batch* next_job();
    // With the mutex held: its plaintext is no longer needed.
    void retire(Batch* batch);
    std::optional<ChunkResult> pop_front();

    store::ObjectStore& store_;
    const convergent::ConvergenceSecret& secret_;
    const ReuseMap* reuse_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<std::unique_ptr<Batch>> batches_;
    std::vector<std::vector<std::uint8_t>> free_;
    // Outcomes from stream number released_ on, empty until known.
    std::deque<std::optional<ChunkResult>> outcomes_;
    std::uint64_t released_ = 0;
    std::uint64_t submitted_ = 0;
    std::size_t made_ = 0;
    bool cancelled_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace velkaron_blob::writer
