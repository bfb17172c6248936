#include "velkarond/store/opening_ahead.hpp"

#include <algorithm>
#include <iterator>

#include "platform/processors.hpp"
#include "velkarond/store/in_runs.hpp"

namespace velkarond::core {

OpeningAhead::OpeningAhead(const Space& space, std::vector<SealedEntry> entries, KeyPairs key_pairs)
    : space_id_(space.id()), key_pairs_(key_pairs), count_(entries.size()), learned_(space.keyring()) {
    const std::size_t chunks = (count_ + CHUNK - 1) / CHUNK;
    in_.resize(chunks);
    out_.resize(chunks);
    ready_ = std::make_unique<std::atomic<bool>[]>(chunks);
    for (std::size_t c = 0; c < chunks; ++c) {
        const auto from = entries.begin() + static_cast<std::ptrdiff_t>(c * CHUNK);
        const auto to = entries.begin() + static_cast<std::ptrdiff_t>(std::min(count_, (c + 1) * CHUNK));
        in_[c].assign(std::make_move_iterator(from), std::make_move_iterator(to));
    }
    // The calling thread opens too, while it has nothing to take in: one
    // worker fewer than the processors it may use.
    const std::size_t workers = std::min({velkaron_platform::processors::usable(), RUN_THREADS, std::max<std::size_t>(chunks, 1)}) - 1;
    workers_.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w)
        workers_.emplace_back([this] {
            while (open_next()) {
            }
        });
}

OpeningAhead::~OpeningAhead() {
    // No chunk is left for the workers to start; they end with the one in hand.
    next_.store(out_.size());
}

bool OpeningAhead::open_next() {
    const std::size_t c = next_.fetch_add(1);
    if (c >= out_.size()) return false;
    Keyring ring;
    {
        std::lock_guard lock(mutex_);
        ring = learned_;
    }
    Openings opened = Space::open_ahead(space_id_, std::move(ring), std::move(in_[c]), key_pairs_);
    {
        std::lock_guard lock(mutex_);
        for (const auto& [epoch, key] : opened.ring) {
            if (!learned_.contains(epoch)) learned_.add(key);
        }
        out_[c] = std::move(opened);
        ready_[c].store(true, std::memory_order_release);
    }
    opened_.notify_all();
    return true;
}

OpeningAhead::Opening& OpeningAhead::at(std::size_t i) {
    const std::size_t c = i / CHUNK;
    while (!ready_[c].load(std::memory_order_acquire)) {
        if (open_next()) continue;
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return ready_[c].load(std::memory_order_acquire); });
    }
    return out_[c].entries[i - c * CHUNK];
}

void OpeningAhead::done(std::size_t i) {
    if ((i + 1) % CHUNK != 0 && i + 1 != count_) return;
    // The workers are done with a chunk once it is ready, and at(i) waited
    // for that: no one else touches it now.
    out_[i / CHUNK] = Openings{};
}

}  // namespace velkarond::core
