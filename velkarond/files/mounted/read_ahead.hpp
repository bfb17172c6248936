#pragma once
// Reads of a committed file through the mounted view: the chunks a read
// needs, and those just after it, are read from the store by many threads
// at once (a cold disk answers many reads in the time of one), checked and
// decrypted by the thread that read each, and kept decoded for the open file within a
// bound, so that a reader going through the file finds its next chunks
// ready. Chunks the store lacks come through the blob reader, which
// fetches them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "blob/reader.hpp"

namespace velkarond::fs::read_ahead {

using Bytes = std::vector<std::uint8_t>;
using velkaron_blob::error::BlobError;

// How far past a read its following chunks are decoded, and how many
// decoded bytes one open file keeps at most.
inline constexpr std::uint64_t AHEAD = 8 * 1024 * 1024;
inline constexpr std::uint64_t KEPT = 24 * 1024 * 1024;
// Decoded bytes of all open files together above which no chunk is
// decoded ahead any more, only those reads wait for.
inline constexpr std::uint64_t ALL_KEPT = 128 * 1024 * 1024;
// Reads of the store at once for every open file of a mount: what keeps a
// disk with cold caches at its own pace. A chunk on its way counts in the
// bounds above as a decoded one does.
inline constexpr std::size_t READS = 64;

// Threads with a queue of their own, first in, first out.
class Workers {
  public:
    // Fewer than `threads` when the system gives no more; with none, jobs
    // run on the thread that hands them on.
    Workers(std::size_t threads, const char* name);
    // Runs what is queued, then ends the threads.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // `first` ahead of everything queued, in their order, `then` behind
    // it; the caller wakes one thread, and each woken thread the next while
    // jobs are left.
    void run_all(std::vector<std::function<void()>> first, std::vector<std::function<void()>> then = {});

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    // Threads waiting for a job.
    std::size_t idle_ = 0;
    std::vector<std::thread> threads_;
};

// The threads that read, check and decrypt chunks for every open file of
// one mount: READS of them, so that as many reads wait for the store at
// once; each checks and decrypts what it read at once, while the bytes are
// still in its core's cache.
class Decoders {
  public:
    explicit Decoders(std::size_t reads = READS);
    Decoders(const Decoders&) = delete;
    Decoders& operator=(const Decoders&) = delete;

    // Reads from the store, each checked and decrypted by the thread that
    // read it: those a reader waits for first, then those ahead.
    void read_all(std::vector<std::function<void()>> wanted, std::vector<std::function<void()>> ahead) {
        reads_.run_all(std::move(wanted), std::move(ahead));
    }
    // Decoded bytes held by every open file's cache.
    std::atomic<std::uint64_t> held{0};

  private:
    Workers reads_;
};

// One chunk on its way or decoded: ready once `done`; `plain` empty with
// `done` when the store lacked it, failed to give it or gave a copy that
// failed its check. Never done when nobody held it any more to wait.
struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    std::optional<Bytes> plain;
    std::uint64_t len = 0;
};

// A read's bytes where they lie, in order: in decoded chunks, which this
// holds so that they outlive their place in the cache, or in bytes of its
// own when they had to be fetched. Replies are sent from here, uncopied.
struct Pieces {
    std::vector<std::shared_ptr<const Slot>> held;
    Bytes owned;
    std::vector<std::span<const std::uint8_t>> spans;

    std::size_t size() const;
    void copy_to(std::span<std::uint8_t> out) const;
};

// The decoded chunks of one open file's blob. Used under the open file's
// own lock, which `read` lets go while it waits for chunks.
class Cache {
  public:
    Cache(velkaron_blob::store::ObjectStore& store, std::unique_ptr<velkaron_blob::reader::Fetch> fetch,
          velkaron_blob::reference::BlobRef blob, Decoders& decoders);
    ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    const velkaron_blob::reference::BlobRef& blob() const { return reader_.blob(); }
    // Fills `out` from `offset` (short only at the end of the blob); the
    // lock is the open file's, held on entry and on return.
    std::expected<std::size_t, BlobError> read(std::unique_lock<std::mutex>& lock, std::uint64_t offset,
                                               std::span<std::uint8_t> out);
    // The same bytes where they lie, `size` of them from `offset`.
    // `before_wait` runs once, first, when the read has to wait for a chunk
    // still being decoded or for a fetch, not when every chunk is ready.
    std::expected<Pieces, BlobError> pieces(std::unique_lock<std::mutex>& lock, std::uint64_t offset,
                                            std::uint64_t size, const std::function<void()>& before_wait = {});

  private:
    void keep_within(std::uint64_t offset);
    // Reads the chunk from the store and hands it on to be checked and
    // decrypted; the slot is done once it has been, or could not be.
    std::function<void()> read_job(const std::shared_ptr<Slot>& slot, const velkaron_blob::index::IndexEntry& entry);

    velkaron_blob::store::ObjectStore& store_;
    std::unique_ptr<velkaron_blob::reader::Fetch> fetch_;
    velkaron_blob::reader::BlobReader reader_;
    Decoders& decoders_;
    // By where the chunk starts in the blob.
    std::map<std::uint64_t, std::shared_ptr<Slot>> slots_;
    std::uint64_t kept_ = 0;
    // Where the last read ended: a read that starts near it is part of a
    // pass through the file, and its following chunks are decoded ahead.
    std::uint64_t next_ = 0;
    // How far the chunks ahead of a pass have been handed to the decoders.
    // They are handed on in batches, once a pass has read half of what was
    // ahead of it, so that a read costs neither a walk of the whole window
    // nor a wake-up of the decoders.
    std::uint64_t ahead_to_ = 0;
};

}  // namespace velkarond::fs::read_ahead
