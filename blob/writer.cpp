/*
 * Collects a byte stream into batches, cuts them into chunks and enters the chunks in the index in
 * stream order. hand_over gives a batch to the workers, and release takes their outcomes back and
 * passes them to take; a final buffer of at most MAX_CHUNK bytes, with no workers started, is
 * handled on the calling thread instead. A failure met by release stays in failure_, and later
 * writes answer with it. finish clears the secret and ends the writer, while stored_so_far works
 * on copies and leaves it running.
 */
#include "blob/writer.hpp"

#include <algorithm>

#include "blob/chunker.hpp"
#include "crypto/derive.hpp"
#include "platform/processors.hpp"

namespace velkaron_blob::writer {

using error::BlobError;

void ReuseMap::insert(std::span<const std::uint8_t> plaintext, index::IndexEntry entry) {
    entries_.insert_or_assign(velkaron_crypto::derive::hash(plaintext), std::move(entry));
}

// Takes no lock, though several workers may call it at once, so nothing may be inserted while a
// writer uses the map. An empty map answers before the plaintext is hashed.
std::optional<index::IndexEntry> ReuseMap::get(std::span<const std::uint8_t> plaintext) const {
    if (entries_.empty()) return std::nullopt;
    auto it = entries_.find(velkaron_crypto::derive::hash(plaintext));
    if (it == entries_.end() || it->second.len != plaintext.size()) return std::nullopt;
    return it->second;
}

std::size_t default_threads() {
    return std::min<std::size_t>(velkaron_platform::processors::usable(), MAX_THREADS);
}

BlobWriter::BlobWriter(store::ObjectStore& store, convergent::ConvergenceSecret secret)
    : store_(store), secret_(std::move(secret)), threads_(default_threads()) {}

BlobWriter::~BlobWriter() {
    // The workers read the secret and the buffers: they end first.
    workers_.reset();
}

std::expected<std::size_t, error::IoError> BlobWriter::write(std::span<const std::uint8_t> bytes) {
    if (failure_) return std::unexpected(failure_->to_io());
    // Taken in batches of PROCESS_THRESHOLD, so a large write is held no
    // longer than the batches in flight allow; where chunks end never
    // depends on it.
    for (std::span<const std::uint8_t> rest = bytes; !rest.empty();) {
        // Fills the buffer up to the threshold and no further. With 100,000 bytes left from the
        // last batch, at most 16,677,216 more are taken, which makes 16,777,216. The inner min
        // keeps the unsigned subtraction from wrapping.
        const std::size_t take = std::min(rest.size(), PROCESS_THRESHOLD - std::min(buffer_.size(), PROCESS_THRESHOLD));
        // One reservation replaces the repeated growth and copying of a long stream; a blob that
        // stays within MAX_CHUNK does not pay for it.
        if (buffer_.size() + take > chunker::MAX_CHUNK && buffer_.capacity() < BUFFER_CAPACITY) {
            buffer_.reserve(BUFFER_CAPACITY);
        }
        buffer_.insert(buffer_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
        rest = rest.subspan(take);
        if (buffer_.size() >= PROCESS_THRESHOLD) {
            if (auto done = process(false); !done) return std::unexpected(done.error().to_io());
        }
    }
    return bytes.size();
}

std::expected<void, error::IoError> BlobWriter::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto n = write(bytes);
        if (!n) {
            if (n.error().kind() == error::IoKind::Interrupted) continue;
            return std::unexpected(std::move(n.error()));
        }
        bytes = bytes.subspan(*n);
    }
    return {};
}

std::expected<void, BlobError> BlobWriter::take(Outcome outcome) {
    counters_.chunks += 1;
    if (outcome.reused) counters_.reused += 1;
    if (outcome.stored) {
        counters_.objects += 1;
        counters_.bytes += *outcome.stored;
    }
    // The length is read here because the next statement moves the entry away.
    index_.size += outcome.entry.len;
    return index_.push_at(0, std::move(outcome.entry), secret_,
                          index::WriteContext{store_, counters_.objects, counters_.bytes});
}

std::expected<void, BlobError> BlobWriter::failed() const {
    if (failure_) return std::unexpected(*failure_);
    return {};
}

std::expected<void, BlobError> BlobWriter::process(bool final) {
    if (failure_) return failed();
    const std::size_t n = buffer_.size();
    if (!final) {
        if (n < chunker::MAX_CHUNK) return {};
        hand_over(false);
        release(false);
        return failed();
    }
    // Once workers exist, even a short or empty rest must take this path: earlier chunks may still
    // be with them, and the index needs those first.
    if (workers_ || n > chunker::MAX_CHUNK) {
        if (n > 0) hand_over(true);
        release(true);
        return failed();
    }
    // A small blob's one batch is cut and encrypted here; no thread starts.
    const std::span<const std::uint8_t> data(buffer_);
    std::size_t offset = 0;
    // If 100,000 bytes are left and the first cut is 60,000 long, the next pass cuts from the
    // remaining 40,000. An empty blob skips the loop and adds no chunk.
    while (offset < n) {
        const std::size_t len = chunker::cut(data.subspan(offset));
        auto outcome = store_prepared(store_, prepare(secret_, reuse_, data.subspan(offset, len)));
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        if (auto pushed = take(std::move(*outcome)); !pushed) return pushed;
        offset += len;
    }
    buffer_.clear();
    return {};
}

void BlobWriter::hand_over(bool final) {
    if (!workers_) workers_ = std::make_unique<Workers>(store_, secret_, reuse_, threads_, BUFFER_CAPACITY);
    // Not final, a chunk is only cut with a full window of lookahead, so
    // where it ends never depends on how the stream was split.
    std::vector<std::size_t> ends = chunker::cut_all(buffer_, final, threads_);
    const std::size_t consumed = ends.empty() ? 0 : ends.back();
    // Waits while the workers still read the batches before: the memory
    // bound of a writer.
    std::vector<std::uint8_t> next = workers_->buffer();
    // The uncut tail moves to the front of the next buffer, and this must happen before submit
    // takes the old one. If the last chunk ends at 16,700,000 of 16,777,216 bytes, 77,216 are
    // carried over. Without ends, everything is carried over.
    next.insert(next.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed), buffer_.end());
    workers_->submit(std::move(buffer_), std::move(ends));
    buffer_ = std::move(next);
}

void BlobWriter::release(bool wait) {
    while (!failure_) {
        // No outcome means that the next chunk in order is not yet known or, when waiting, that
        // all submitted chunks were taken. Later chunks that are already done stay with the
        // workers until then.
        std::optional<ChunkResult> outcome = wait ? workers_->next() : workers_->ready();
        if (!outcome) return;
        if (!*outcome) {
            failure_ = std::move(outcome->error());
        } else if (auto pushed = take(std::move(**outcome)); !pushed) {
            failure_ = std::move(pushed.error());
        }
    }
    // Nothing more of this blob is worth storing.
    workers_->cancel();
}

std::expected<Written, BlobError> BlobWriter::finish() && {
    auto processed = process(true);
    std::expected<Written, BlobError> out = [&]() -> std::expected<Written, BlobError> {
        if (!processed) return std::unexpected(std::move(processed.error()));
        auto blob = std::move(index_).finish(
            secret_, index::WriteContext{store_, counters_.objects, counters_.bytes});
        if (!blob) return std::unexpected(std::move(blob.error()));
        // Every object of the blob is durable before the reference is out.
        if (auto synced = store_.sync(); !synced) {
            return std::unexpected(BlobError(std::move(synced.error())));
        }
        return Written{std::move(*blob), counters_};
    }();
    // The workers hold a reference to secret_, so their threads must end before it is cleared. The
    // result was built above, while the index could still use the secret.
    workers_.reset();
    secret_.clear();
    std::vector<std::uint8_t>().swap(buffer_);
    return out;
}

// Bytes still in buffer_ are not part of the answer: after 10 MiB of writes that handed over no
// batch, it is the blob of an empty stream. An error from the copied index or the sync is returned
// but not kept in failure_, so the writer can go on.
std::expected<Written, BlobError> BlobWriter::stored_so_far() {
    if (workers_) release(false);
    if (failure_) return std::unexpected(*failure_);
    // A copy of the index is finished; the writer's own goes on.
    index::IndexBuilder index = index_;
    // Copied together with the index, so that what finishing the copy adds is not counted in the
    // writer's own totals.
    Counters counters = counters_;
    auto blob = std::move(index).finish(secret_, index::WriteContext{store_, counters.objects, counters.bytes});
    if (!blob) return std::unexpected(std::move(blob.error()));
    if (auto synced = store_.sync(); !synced) return std::unexpected(BlobError(std::move(synced.error())));
    return Written{std::move(*blob), counters};
}

std::expected<reference::BlobRef, BlobError> encode_bytes(
    std::span<const std::uint8_t> bytes, const convergent::ConvergenceSecret& secret,
    store::ObjectStore& store) {
    BlobWriter writer(store, secret);
    if (auto written = writer.write_all(bytes); !written) {
        return std::unexpected(BlobError(std::move(written.error())));
    }
    auto done = std::move(writer).finish();
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(done->blob);
}

}  // namespace velkaron_blob::writer
