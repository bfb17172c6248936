/*
 * Runs the threads that encrypt and store chunks, and puts their outcomes back into stream order.
 * submit numbers the chunks and opens an empty slot for each; a worker claims a chunk, prepares
 * it, stores it and fills its slot, and ready or next takes slots from the front. One mutex guards
 * the batches, slots and free buffers, but is released during encryption and storing. work_ wakes
 * the workers; done_ wakes the writer, for a free buffer or for the front outcome.
 */
#include "blob/writer_workers.hpp"

#include <pthread.h>

#include <algorithm>

#include "blob/writer.hpp"

namespace velkaron_blob::writer {

using error::BlobError;

Prepared prepare(const convergent::ConvergenceSecret& secret, const ReuseMap* reuse,
                 std::span<const std::uint8_t> plaintext) {
    Prepared out;
    out.len = plaintext.size();
    if (reuse != nullptr) out.reused = reuse->get(plaintext);
    if (!out.reused) out.object = convergent::encrypt(secret, plaintext);
    return out;
}

ChunkResult store_prepared(store::ObjectStore& store, Prepared prepared) {
    // A reused chunk never reaches the store; its recorded entry goes straight into the outcome.
    if (prepared.reused) return Outcome{std::move(*prepared.reused), true, {}};
    convergent::Encrypted& object = prepared.object;
    // The encryption hashed what it made: the store need not again.
    auto added = store.put_hashed(object.id, object.bytes);
    if (!added) return std::unexpected(BlobError(std::move(added.error())));
    Outcome out{index::IndexEntry{object.id, std::move(object.key), prepared.len}, false, {}};
    if (*added) out.stored = object.bytes.size();
    return out;
}

Workers::Workers(store::ObjectStore& store, const convergent::ConvergenceSecret& secret,
                 const ReuseMap* reuse, std::size_t threads, std::size_t capacity)
    : store_(store), secret_(secret), reuse_(reuse), capacity_(capacity) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

Workers::~Workers() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that a worker about to sleep cannot miss it. Clearing threads_
        // then joins them while the members they use still exist; chunks already claimed are
        // finished first.
        cancelled_ = true;
    }
    work_.notify_all();
    threads_.clear();
}

void Workers::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    work_.notify_all();
}

std::vector<std::uint8_t> Workers::buffer() {
    std::unique_lock lock(mutex_);
    // At most two batches are left here. With the writer's full buffer and the one returned now,
    // that makes four, the bound of BATCHES_IN_FLIGHT + 1.
    done_.wait(lock, [&] { return batches_.size() < BATCHES_IN_FLIGHT; });
    if (free_.empty()) {
        ++made_;
        std::vector<std::uint8_t> fresh;
        fresh.reserve(capacity_);
        return fresh;
    }
    std::vector<std::uint8_t> out = std::move(free_.back());
    free_.pop_back();
    return out;
}

void Workers::submit(std::vector<std::uint8_t> bytes, std::vector<std::size_t> ends) {
    std::lock_guard lock(mutex_);
    if (ends.empty()) {
        bytes.clear();
        free_.push_back(std::move(bytes));
        return;
    }
    auto batch = std::make_unique<Batch>();
    batch->bytes = std::move(bytes);
    batch->ends = std::move(ends);
    // With 10 chunks submitted before, a batch of 4 gets the numbers 10 to 13. outcomes_ holds
    // submitted_ - released_ slots at all times, which the indexing in run relies on.
    batch->first = submitted_;
    submitted_ += batch->ends.size();
    outcomes_.resize(outcomes_.size() + batch->ends.size());
    batches_.push_back(std::move(batch));
    work_.notify_all();
}

Workers::Batch* Workers::next_job() {
    for (const auto& batch : batches_) {
        if (batch->handed < batch->ends.size()) return batch.get();
    }
    return nullptr;
}

void Workers::retire(Batch* batch) {
    auto it = std::find_if(batches_.begin(), batches_.end(), [&](const auto& b) { return b.get() == batch; });
    std::vector<std::uint8_t> bytes = std::move((*it)->bytes);
    batches_.erase(it);
    // Clearing keeps the capacity, so the next batch can fill this buffer without allocating.
    bytes.clear();
    free_.push_back(std::move(bytes));
    done_.notify_all();
}

void Workers::run() {
    // Named apart from the thread that made them, for profiles.
    pthread_setname_np(pthread_self(), "blob-writer");
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return cancelled_ || next_job() != nullptr; });
        if (cancelled_) return;
        Batch* batch = next_job();
        const std::size_t i = batch->handed++;
        const std::uint64_t number = batch->first + i;
        // With ends 60,000 and 100,000, chunk 1 starts at 60,000 and is 40,000 long.
        const std::size_t start = i == 0 ? 0 : batch->ends[i - 1];
        const auto plaintext = std::span<const std::uint8_t>(batch->bytes).subspan(start, batch->ends[i] - start);
        lock.unlock();
        Prepared prepared = prepare(secret_, reuse_, plaintext);
        lock.lock();
        // The batch stays while a chunk of it is being read; the last one
        // read frees its buffer for the writer.
        if (++batch->read == batch->ends.size()) retire(batch);
        lock.unlock();
        ChunkResult result = store_prepared(store_, std::move(prepared));
        lock.lock();
        // released_ may have grown meanwhile, so the slot is worked out under the lock: chunk 12
        // with released_ at 10 goes to slot 2. Only the front slot wakes the writer, since next
        // waits for no other.
        outcomes_[number - released_] = std::move(result);
        if (number == released_) done_.notify_all();
    }
}

std::size_t Workers::buffers_made() {
    std::lock_guard lock(mutex_);
    return made_;
}

std::optional<ChunkResult> Workers::pop_front() {
    std::optional<ChunkResult> out = std::move(outcomes_.front());
    outcomes_.pop_front();
    ++released_;
    return out;
}

std::optional<ChunkResult> Workers::ready() {
    std::lock_guard lock(mutex_);
    if (outcomes_.empty() || !outcomes_.front()) return std::nullopt;
    return pop_front();
}

std::optional<ChunkResult> Workers::next() {
    std::unique_lock lock(mutex_);
    // Without this check, front would be called on an empty deque.
    if (released_ == submitted_) return std::nullopt;
    done_.wait(lock, [&] { return outcomes_.front().has_value(); });
    return pop_front();
}

}  // namespace velkaron_blob::writer
