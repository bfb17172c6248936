#include "blob/writer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "blob/chunker.hpp"
#include "crypto/derive.hpp"

namespace velkaron_blob::writer {

using error::BlobError;

void ReuseMap::insert(std::span<const std::uint8_t> plaintext, index::IndexEntry entry) {
    entries_.insert_or_assign(velkaron_crypto::derive::hash(plaintext), std::move(entry));
}

std::optional<index::IndexEntry> ReuseMap::get(std::span<const std::uint8_t> plaintext) const {
    if (entries_.empty()) return std::nullopt;
    auto it = entries_.find(velkaron_crypto::derive::hash(plaintext));
    if (it == entries_.end() || it->second.len != plaintext.size()) return std::nullopt;
    return it->second;
}

std::size_t default_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 1;
    return std::min<std::size_t>(n, MAX_THREADS);
}

BlobWriter::BlobWriter(store::ObjectStore& store, convergent::ConvergenceSecret secret)
    : store_(store), secret_(std::move(secret)), threads_(default_threads()) {}

std::expected<std::size_t, error::IoError> BlobWriter::write(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > chunker::MAX_CHUNK && buffer_.capacity() < BUFFER_CAPACITY) {
        buffer_.reserve(BUFFER_CAPACITY);
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    if (buffer_.size() >= PROCESS_THRESHOLD) {
        if (auto done = process(false); !done) return std::unexpected(done.error().to_io());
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

std::expected<BlobWriter::Outcome, BlobError> BlobWriter::one_chunk(
    std::span<const std::uint8_t> plaintext) const {
    if (reuse_ != nullptr) {
        if (auto entry = reuse_->get(plaintext)) return Outcome{std::move(*entry), true, {}};
    }
    convergent::Encrypted object = convergent::encrypt(secret_, plaintext);
    auto added = store_.put(object.id, object.bytes);
    if (!added) return std::unexpected(BlobError(std::move(added.error())));
    Outcome out{index::IndexEntry{object.id, std::move(object.key), plaintext.size()}, false, {}};
    if (*added) out.stored = object.bytes.size();
    return out;
}

std::expected<void, BlobError> BlobWriter::take(Outcome outcome) {
    counters_.chunks += 1;
    if (outcome.reused) counters_.reused += 1;
    if (outcome.stored) {
        counters_.objects += 1;
        counters_.bytes += *outcome.stored;
    }
    index_.size += outcome.entry.len;
    return index_.push_at(0, std::move(outcome.entry), secret_,
                          index::WriteContext{store_, counters_.objects, counters_.bytes});
}

std::expected<void, BlobError> BlobWriter::process(bool final) {
    const std::size_t n = buffer_.size();
    if (n == 0 || (n < chunker::MAX_CHUNK && !final)) return {};
    if (!(final && n <= chunker::MAX_CHUNK)) return process_parallel(final);
    const std::span<const std::uint8_t> data(buffer_);
    std::size_t offset = 0;
    while (offset < n) {
        const std::size_t len = chunker::cut(data.subspan(offset));
        auto outcome = one_chunk(data.subspan(offset, len));
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        if (auto pushed = take(std::move(*outcome)); !pushed) return pushed;
        offset += len;
    }
    buffer_.clear();
    return {};
}

namespace {

template <class T>
class ResultQueue {
  public:
    void push(std::uint64_t number, T value) {
        std::lock_guard lock(mutex_);
        items_.emplace_back(number, std::move(value));
        ready_.notify_one();
    }
    void worker_done() {
        std::lock_guard lock(mutex_);
        ++done_;
        ready_.notify_one();
    }
    // None once every worker has ended and nothing is left.
    std::optional<std::pair<std::uint64_t, T>> pop(std::size_t workers) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty() || done_ == workers; });
        if (items_.empty()) return std::nullopt;
        auto item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::pair<std::uint64_t, T>> items_;
    std::size_t done_ = 0;
};

}  // namespace

std::expected<void, BlobError> BlobWriter::process_parallel(bool final) {
    using Result = std::expected<Outcome, BlobError>;
    const std::span<const std::uint8_t> data(buffer_);
    // Not final, a chunk is only cut with a full window of lookahead, so
    // where it ends never depends on how the stream was split.
    const std::vector<std::size_t> ends = chunker::cut_all(data, final, threads_);
    const std::size_t consumed = ends.empty() ? 0 : ends.back();
    ResultQueue<Result> results;
    std::atomic<std::size_t> next_job{0};
    std::optional<BlobError> failure;
    {
        std::vector<std::jthread> workers;
        workers.reserve(threads_);
        for (std::size_t w = 0; w < threads_; ++w) {
            workers.emplace_back([&] {
                for (std::size_t job = next_job.fetch_add(1); job < ends.size(); job = next_job.fetch_add(1)) {
                    const std::size_t start = job == 0 ? 0 : ends[job - 1];
                    results.push(job, one_chunk(data.subspan(start, ends[job] - start)));
                }
                results.worker_done();
            });
        }
        std::map<std::uint64_t, Result> waiting;
        std::uint64_t next = 0;
        while (auto item = results.pop(threads_)) {
            waiting.emplace(item->first, std::move(item->second));
            for (auto it = waiting.find(next); it != waiting.end(); it = waiting.find(next)) {
                if (!failure) {
                    if (!it->second) {
                        failure = std::move(it->second.error());
                    } else if (auto pushed = take(std::move(*it->second)); !pushed) {
                        failure = std::move(pushed.error());
                    }
                }
                waiting.erase(it);
                ++next;
            }
        }
    }
    if (failure) return std::unexpected(std::move(*failure));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    return {};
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
    secret_.clear();
    std::vector<std::uint8_t>().swap(buffer_);
    return out;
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
