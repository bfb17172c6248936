/*
 * Keeps ids in a list of sorted runs and hashes an identity key into the label of its log.
 * Searches by id compare against each run's last id; searches by position use start positions that
 * cache() builds on first need, once for all concurrent readers. insert and remove first look for
 * the id without copying anything, then take the run through own(), change it, adjust size_ and
 * call changed(), so that the next positional read builds the starts anew. No run is left empty,
 * and the searches rely on that when they read a run's last id.
 */
#include "sync/set.hpp"

#include <algorithm>

#include "crypto/derive.hpp"
#include "encoding/error.hpp"

namespace velkaron_sync {

Id identity_log_label(const Id& identity_key) {
    // Single characters, unlike a string literal, bring no terminating zero into the hash.
    static constexpr std::uint8_t prefix[] = {'i', 'd', 'e', 'n', 't', 'i',
                                              't', 'y', ' ', 'l', 'o', 'g'};
    return velkaron_crypto::derive::hash_parts({std::span<const std::uint8_t>(prefix),
                                                std::span<const std::uint8_t>(identity_key)});
}

}  // namespace velkaron_sync

namespace velkaron_sync::set {

using velkaron_encoding::error::broken_invariant;

// contains() never gets here: rank 0 is not below size 0.
Id EmptySet::at(std::uint64_t) const {
    broken_invariant("EmptySet has no ids");
}

MemSet::MemSet() : cell_(std::make_unique<Cell>()) {}

// The copy shares the runs but needs a cell of its own: a once_flag cannot be copied, and the two
// sets' positions part with the first change.
MemSet::MemSet(const MemSet& other)
    : runs_(other.runs_), size_(other.size_), cell_(std::make_unique<Cell>()) {}

MemSet& MemSet::operator=(const MemSet& other) {
    if (this != &other) {
        runs_ = other.runs_;
        size_ = other.size_;
        cell_ = std::make_unique<Cell>();
    }
    return *this;
}

MemSet::MemSet(MemSet&& other)
    : runs_(std::move(other.runs_)), size_(other.size_), cell_(std::move(other.cell_)) {
    other.runs_.clear();
    other.size_ = 0;
    // The move left cell_ null, and cache() and changed() use it unchecked.
    other.cell_ = std::make_unique<Cell>();
}

MemSet& MemSet::operator=(MemSet&& other) {
    if (this != &other) {
        runs_ = std::move(other.runs_);
        size_ = other.size_;
        cell_ = std::move(other.cell_);
        other.runs_.clear();
        other.size_ = 0;
        other.cell_ = std::make_unique<Cell>();
    }
    return *this;
}

// Fills each run to RUN but the last: 600 ids give runs of 256, 256 and 88.
MemSet MemSet::from_sorted(std::span<const Id> ids) {
    MemSet s;
    s.runs_.reserve((ids.size() + RUN - 1) / RUN);
    for (std::size_t i = 0; i < ids.size(); i += RUN) {
        const std::size_t end = std::min(ids.size(), i + RUN);
        s.runs_.push_back(SharedValue<Run>::make(ids.begin() + i, ids.begin() + end));
    }
    s.size_ = ids.size();
    return s;
}

MemSet MemSet::from_unsorted(std::vector<Id> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return from_sorted(ids);
}

const Cache& MemSet::cache() const {
    Cell& cell = *cell_;
    // Readers that arrive during the build wait here until it is done.
    std::call_once(cell.once, [&] {
        cell.cache.starts.reserve(runs_.size() + 1);
        // Runs of 256, 256 and 88 give starts 0, 256, 512, 600; no runs give just 0.
        std::uint64_t total = 0;
        cell.cache.starts.push_back(0);
        for (const auto& run : runs_) {
            total += run->size();
            cell.cache.starts.push_back(total);
        }
        cell.built.store(true, std::memory_order_release);
    });
    return cell.cache;
}

// A once_flag cannot be reset, so a built cell is replaced whole. One not yet built holds nothing
// stale and stays, which spares a row of inserts an allocation each.
void MemSet::changed() {
    if (cell_->built.load(std::memory_order_acquire)) cell_ = std::make_unique<Cell>();
}

std::size_t MemSet::run_for(const Id& id) const {
    auto it = std::lower_bound(runs_.begin(), runs_.end(), id,
                               [](const SharedValue<Run>& run, const Id& v) { return run->back() < v; });
    return static_cast<std::size_t>(it - runs_.begin());
}

// The position must be below size_. The closing total is left out of the search, as no run starts
// there.
std::size_t MemSet::run_at(std::uint64_t position, const Cache& c) const {
    // The last run whose start is not greater than the position.
    auto it = std::upper_bound(c.starts.begin(), c.starts.end() - 1, position);
    // The first start is 0, so the search ends at least one past it. With starts 0, 256, 512, 600,
    // position 256 stops at index 2 and gives run 1.
    return static_cast<std::size_t>(it - c.starts.begin()) - 1;
}

Id MemSet::at(std::uint64_t position) const {
    if (position >= size_) broken_invariant("MemSet position past its size");
    const Cache& c = cache();
    const std::size_t r = run_at(position, c);
    return (*runs_[r])[position - c.starts[r]];
}

std::vector<Id> MemSet::ids(std::uint64_t start, std::uint64_t end) const {
    std::vector<Id> out;
    // Comes before the size check, so an empty range is fine even past the end.
    if (end <= start) return out;
    if (end > size_) broken_invariant("MemSet range past its size");
    out.reserve(end - start);
    const Cache& c = cache();
    std::size_t r = run_at(start, c);
    std::size_t offset = start - c.starts[r];
    std::uint64_t left = end - start;
    while (left > 0) {
        const Run& run = *runs_[r];
        // Only the first run is entered midway: with runs of 256 and 256, ids(250, 260) takes 6
        // from the first and 4 from the second.
        const std::size_t take = std::min<std::uint64_t>(left, run.size() - offset);
        out.insert(out.end(), run.begin() + offset, run.begin() + offset + take);
        left -= take;
        offset = 0;
        ++r;
    }
    return out;
}

std::uint64_t MemSet::rank(const Id& id) const {
    if (runs_.empty()) return 0;
    const std::size_t r = run_for(id);
    // Greater than every id held, so the answer needs no starts.
    if (r == runs_.size()) return size_;
    const Run& run = *runs_[r];
    const auto within = std::lower_bound(run.begin(), run.end(), id) - run.begin();
    return cache().starts[r] + static_cast<std::uint64_t>(within);
}

MemSet::Run& MemSet::own(std::size_t r) {
    // Only this set can make another owner (by being copied, which needs
    // the same exclusive access as this change), so a run alone stays so;
    // and a copy another thread dropped was done reading it (alone()).
    if (!runs_[r].alone()) runs_[r] = SharedValue<Run>::make(*runs_[r]);
    return *runs_[r];
}

bool MemSet::insert(const Id& id) {
    if (runs_.empty()) {
        runs_.push_back(SharedValue<Run>::make(Run{id}));
        size_ = 1;
        changed();
        return true;
    }
    std::size_t r = run_for(id);
    // An id above all others goes at the end of the last run rather than into a new one.
    if (r == runs_.size()) r = runs_.size() - 1;
    {
        // Looked up before own(), so that an id already here does not copy a shared run.
        const Run& seen = *runs_[r];
        auto it = std::lower_bound(seen.begin(), seen.end(), id);
        if (it != seen.end() && *it == id) return false;
    }
    Run& run = own(r);
    // Searched again, since own() may have put a copy in place and the earlier iterator would
    // belong to the old run.
    run.insert(std::lower_bound(run.begin(), run.end(), id), id);
    ++size_;
    // Inserts add one id at a time, so a run splits at exactly 513, into 256 and 257.
    if (run.size() >= SPLIT_AT) {
        auto tail = SharedValue<Run>::make(run.begin() + RUN, run.end());
        // The head keeps room for its next RUN ids, not the doubled room the split left it.
        run.resize(RUN);
        run.shrink_to_fit();
        runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r) + 1, std::move(tail));
    }
    changed();
    return true;
}

bool MemSet::remove(const Id& id) {
    if (runs_.empty()) return false;
    std::size_t r = run_for(id);
    // An id above all others is in no run; the search of the last one then answers false.
    if (r == runs_.size()) r = runs_.size() - 1;
    {
        const Run& seen = *runs_[r];
        auto it = std::lower_bound(seen.begin(), seen.end(), id);
        if (it == seen.end() || *it != id) return false;
    }
    // The run goes with its last id, which keeps empty runs out and spares copying a shared one.
    if (runs_[r]->size() == 1) {
        runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(r));
    } else {
        Run& run = own(r);
        run.erase(std::lower_bound(run.begin(), run.end(), id));
    }
    --size_;
    changed();
    return true;
}

// Positions stay as they were, so the built starts remain valid and changed() is not called.
void MemSet::shrink_to_fit() {
    // As in own(): only this set can make another owner, so a run of count one is its alone.
    for (auto& run : runs_)
        if (run.alone() && run->capacity() > run->size()) run->shrink_to_fit();
    runs_.shrink_to_fit();
}

std::size_t MemSet::room() const {
    std::size_t n = 0;
    // A run that several sets share counts in full for each of them.
    for (const auto& run : runs_) n += run->capacity();
    return n;
}

std::vector<std::size_t> MemSet::run_lengths() const {
    std::vector<std::size_t> out;
    out.reserve(runs_.size());
    for (const auto& run : runs_) out.push_back(run->size());
    return out;
}

bool MemSet::operator==(const MemSet& other) const {
    if (size_ != other.size_) return false;
    auto a = runs_.begin();
    auto b = other.runs_.begin();
    std::size_t i = 0, j = 0;
    for (std::uint64_t left = size_; left > 0; --left) {
        // Runs may be cut differently on each side, so each steps on by itself. With ids still
        // left there is a next run, so neither iterator is read at its end.
        while (i == (*a)->size()) { ++a; i = 0; }
        while (j == (*b)->size()) { ++b; j = 0; }
        if ((**a)[i++] != (**b)[j++]) return false;
    }
    return true;
}

std::string MemSet::debug() const {
    return "MemSet(" + std::to_string(size_) + " ids)";
}

std::ostream& operator<<(std::ostream& out, const MemSet& s) {
    return out << s.debug();
}

}  // namespace velkaron_sync::set
