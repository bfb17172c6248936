// Chunks of committed files read from the store on many threads ahead of
// the reader, checked and decrypted where they were read, kept per open
// file within a bound. All of it happens off the open file's lock; what the
// store cannot give goes the blob reader's way, which fetches, checks and
// stores it.

#include "velkarond/files/mounted/read_ahead.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace velkarond::fs::read_ahead {

namespace fs_read_ahead {

// A read that starts this close to where the last one ended continues a
// pass (the kernel's own read-ahead may send its requests out of order).
constexpr std::uint64_t NEAR = 2 * 1024 * 1024;

}  // namespace fs_read_ahead

Workers::Workers(std::size_t threads, const char* name) {
    for (std::size_t k = 0; k < threads; ++k) {
        try {
            threads_.emplace_back([this, name] {
                // Named apart from the pool that starts the view, whose name
                // they would take, so that a profile tells them apart.
                pthread_setname_np(pthread_self(), name);
                for (;;) {
                    std::function<void()> job;
                    bool more = false;
                    {
                        std::unique_lock g(mutex_);
                        ++idle_;
                        wake_.wait(g, [&] { return stop_ || !jobs_.empty(); });
                        --idle_;
                        if (jobs_.empty()) return;
                        job = std::move(jobs_.front());
                        jobs_.pop_front();
                        more = !jobs_.empty() && idle_ > 0;
                    }
                    // Each thread woken for a batch wakes the next while
                    // jobs are left: the thread that handed the batch on (a
                    // reader's, whose reply waits) pays one wake-up, not one
                    // for every thread.
                    if (more) wake_.notify_one();
                    job();
                }
            });
        } catch (const std::system_error&) {
            break;  // fewer threads; run_all() does the work itself without any
        }
    }
}

Workers::~Workers() {
    {
        std::lock_guard g(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void Workers::run_all(std::vector<std::function<void()>> first, std::vector<std::function<void()>> then) {
    const std::size_t n = first.size() + then.size();
    if (n == 0) return;
    if (threads_.empty()) {
        for (auto& job : first) job();
        for (auto& job : then) job();
        return;
    }
    {
        std::lock_guard g(mutex_);
        jobs_.insert(jobs_.begin(), std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()));
        for (auto& job : then) jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

Decoders::Decoders(std::size_t reads) : reads_(reads, "velkaron-chunks") {}

Cache::Cache(velkaron_blob::store::ObjectStore& store, std::unique_ptr<velkaron_blob::reader::Fetch> fetch,
             velkaron_blob::reference::BlobRef blob, Decoders& decoders)
    : store_(store), fetch_(std::move(fetch)), reader_(store, *fetch_, std::move(blob)), decoders_(decoders) {}

Cache::~Cache() { decoders_.held -= kept_; }

std::function<void()> Cache::read_job(const std::shared_ptr<Slot>& slot, const velkaron_blob::index::IndexEntry& entry) {
    const auto finish = [](Slot& s, std::optional<Bytes> plain) {
        std::lock_guard g(s.mutex);
        s.plain = std::move(plain);
        s.done = true;
        s.ready.notify_all();
    };
    return [slot, entry, finish, &store = store_] {
        // Nobody can ask for it any more: the file was closed, or the
        // cache let it go to stay within its bound.
        if (slot.use_count() == 1) return;
        auto stored = store.get(entry.id);
        if (!stored || !*stored) return finish(*slot, std::nullopt);
        // Checked and decrypted here, while the bytes just read are still in
        // this core's cache: a hand-off to another thread cost a wake-up and
        // a second pass of them through memory for every chunk.
        auto plain = velkaron_blob::reader::BlobReader::checked_chunk(store, entry, std::move(**stored));
        finish(*slot, plain && *plain ? std::move(**plain) : std::optional<Bytes>{});
    };
}

void Cache::keep_within(std::uint64_t offset) {
    while (kept_ > KEPT && !slots_.empty()) {
        // Behind the reader first, then the farthest ahead.
        auto victim = slots_.begin();
        if (victim->first + victim->second->len > offset) {
            victim = std::prev(slots_.end());
            ahead_to_ = std::min(ahead_to_, victim->first);
        }
        kept_ -= victim->second->len;
        decoders_.held -= victim->second->len;
        slots_.erase(victim);
    }
}

std::size_t Pieces::size() const {
    std::size_t n = 0;
    for (const auto& s : spans) n += s.size();
    return n;
}

void Pieces::copy_to(std::span<std::uint8_t> out) const {
    std::size_t at = 0;
    for (const auto& s : spans) {
        const std::size_t n = std::min(s.size(), out.size() - at);
        std::memcpy(out.data() + at, s.data(), n);
        at += n;
    }
}

std::expected<std::size_t, BlobError> Cache::read(std::unique_lock<std::mutex>& lock, std::uint64_t offset,
                                                  std::span<std::uint8_t> out) {
    auto got = pieces(lock, offset, out.size());
    if (!got) return std::unexpected(std::move(got.error()));
    got->copy_to(out);
    return got->size();
}

std::expected<Pieces, BlobError> Cache::pieces(std::unique_lock<std::mutex>& lock, std::uint64_t offset,
                                               std::uint64_t wanted, const std::function<void()>& before_wait) {
    const std::uint64_t size_all = reader_.blob().size;
    if (offset >= size_all || wanted == 0) return Pieces{};
    const std::uint64_t size = std::min<std::uint64_t>(wanted, size_all - offset);
    const std::uint64_t end = offset + size;
    const bool pass = offset <= next_ + fs_read_ahead::NEAR && offset + fs_read_ahead::NEAR >= next_;
    next_ = end;
    // The window ahead is topped up only once half of it has been read.
    std::uint64_t reach = end;
    if (!pass || ahead_to_ < end) ahead_to_ = end;
    if (pass && decoders_.held.load() < ALL_KEPT && ahead_to_ < std::min(size_all, end + AHEAD / 2)) {
        reach = std::min(size_all, end + AHEAD);
        ahead_to_ = reach;
    }
    auto leaves = reader_.leaves(offset, reach - offset);
    if (!leaves) return std::unexpected(std::move(leaves.error()));

    std::vector<std::pair<std::uint64_t, std::shared_ptr<Slot>>> needed;
    std::vector<std::function<void()>> now, later;
    for (const auto& leaf : *leaves) {
        auto& slot = slots_[leaf.start];
        if (!slot) {
            slot = std::make_shared<Slot>();
            slot->len = leaf.entry.len;
            kept_ += slot->len;
            decoders_.held += slot->len;
            (leaf.start < end ? now : later).emplace_back(read_job(slot, leaf.entry));
        }
        if (leaf.start < end) needed.emplace_back(leaf.start, slot);
    }
    // This read's own chunks before everything queued, in the order they
    // are read; those ahead behind it.
    decoders_.read_all(std::move(now), std::move(later));
    keep_within(offset);

    bool waited = false;
    const auto wait_first = [&] {
        if (!std::exchange(waited, true) && before_wait) before_wait();
    };
    lock.unlock();
    bool whole = true;
    for (const auto& [start, slot] : needed) {
        std::unique_lock g(slot->mutex);
        if (!slot->done) {
            g.unlock();
            wait_first();
            g.lock();
        }
        slot->ready.wait(g, [&] { return slot->done; });
        if (!slot->plain) whole = false;
    }
    lock.lock();

    if (!whole) {
        // The store lacks a piece, or its copy did not read: the blob
        // reader fetches what the whole window lacks in one request,
        // checks and stores it; later reads decode it anew from the store.
        // Every chunk the store failed to give, here and ahead, goes, and
        // the window is topped up again from here: what the fetch stores is
        // decoded anew, and a pass asks again only where the window goes
        // past what this fetch brought.
        for (auto it = slots_.begin(); it != slots_.end();) {
            bool failed = false;
            {
                std::lock_guard g(it->second->mutex);
                failed = it->second->done && !it->second->plain;
            }
            if (!failed) {
                ++it;
                continue;
            }
            kept_ -= it->second->len;
            decoders_.held -= it->second->len;
            it = slots_.erase(it);
        }
        ahead_to_ = end;
        // The window reaches as far ahead as a pass decodes, whether or not
        // this read topped it up.
        const std::uint64_t window_to = pass && decoders_.held.load() < ALL_KEPT ? std::min(size_all, end + AHEAD) : end;
        auto window_leaves = reader_.leaves(offset, window_to - offset);
        if (!window_leaves) return std::unexpected(std::move(window_leaves.error()));
        const auto& last = window_leaves->back();
        const std::uint64_t window = std::max(end, std::min(size_all, last.start + last.entry.len)) - offset;
        Pieces out;
        out.owned.resize(static_cast<std::size_t>(window));
        wait_first();
        auto n = reader_.read_at(offset, out.owned);
        if (!n) return std::unexpected(std::move(n.error()));
        out.spans.push_back(std::span<const std::uint8_t>(out.owned).first(std::min<std::uint64_t>(*n, size)));
        return out;
    }
    Pieces out;
    for (const auto& [start, slot] : needed) {
        const std::uint64_t from = std::max(offset, start);
        const std::uint64_t to = std::min(start + slot->len, end);
        if (from >= to) continue;
        out.spans.push_back(std::span<const std::uint8_t>(*slot->plain).subspan(from - start, to - from));
        out.held.push_back(slot);
    }
    return out;
}

}  // namespace velkarond::fs::read_ahead
