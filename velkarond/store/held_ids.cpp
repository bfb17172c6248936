/*
 * Tracks which ids a space offers for sync and where their entries lie in its log. Each record can
 * be offered, placed or both, and sits in one of two lists sorted by id: a long one, and a short
 * one that takes new ids and is merged into the long one when full. The counts of offered and
 * placed records change along with the flags. The id set and the sync symbols are built when first
 * asked for, then updated with each change.
 */
#include "velkarond/store/held_ids.hpp"

#include <algorithm>
#include <cstdlib>
#include <ranges>

#include "sync/exchange.hpp"

namespace velkarond::core {

// The daemon's largest round is 256 KiB (the congestion window's bound),
// and the first turn sends an eighth of a round in symbols.
const std::size_t HeldIds::KEPT_SYMBOLS = velkaron_sync::exchange::first_symbols(262144.0);

// Splits the offset into 32 low bits and 16 high bits: 2^32 + 5 is stored as low 5, high 1. A
// larger offset stops the program, since cutting it short would point at the wrong entry.
void HeldIds::Record::set(applog::Loc at) {
    // A log of 2^48 bytes is far past what a space's entries can make.
    if (at.offset >> 48 != 0) std::abort();
    len = at.len;
    offset_low = static_cast<std::uint32_t>(at.offset);
    offset_high = static_cast<std::uint16_t>(at.offset >> 32);
    has_place = true;
}

// Every id from the set becomes offered without a place, and all earlier places are lost.
HeldIds& HeldIds::operator=(const IdSet& set) {
    std::vector<Id> ids = set.ids(0, set.size());
    *this = from_records({}, ids);
    return *this;
}

// Builds the long list in one go, with one record for each id. An id placed at 10 and again at 90,
// and also listed as offered only, ends as one record at 90.
HeldIds HeldIds::from_records(std::span<const std::pair<Id, applog::Loc>> placed, std::span<const Id> offered_only) {
    HeldIds out;
    out.long_.reserve(placed.size() + offered_only.size());
    for (const auto& [id, loc] : placed) {
        Record r;
        r.id = id;
        r.offered = true;
        r.set(loc);
        out.long_.push_back(r);
    }
    for (const Id& id : offered_only) {
        Record r;
        r.id = id;
        r.offered = true;
        out.long_.push_back(r);
    }
    // Stable: of one id, the records in log order and then those without a
    // place; the last place is the one kept.
    std::ranges::stable_sort(out.long_, [](const Record& a, const Record& b) { return a.id < b.id; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.long_.size(); ++i) {
        if (kept > 0 && out.long_[kept - 1].id == out.long_[i].id) {
            if (out.long_[i].has_place) out.long_[kept - 1].set(out.long_[i].loc());
            continue;
        }
        // Compacts in place: kept never passes i, so no unread record is overwritten.
        out.long_[kept++] = out.long_[i];
    }
    out.long_.resize(kept);
    out.long_.shrink_to_fit();
    for (const Record& r : out.long_) out.placed_ += r.has_place ? 1 : 0;
    out.offered_ = out.long_.size();
    return out;
}

// May return a record that is neither offered nor placed, so callers have to test the flags as
// well as the pointer.
const HeldIds::Record* HeldIds::find(const Id& id) const {
    for (const std::vector<Record>* list : {&latest_, &long_}) {
        const auto it = std::lower_bound(list->begin(), list->end(), id, before);
        if (it != list->end() && it->id == id) return &*it;
    }
    return nullptr;
}

// Call it only after find came back empty, or an id would be listed twice. The merge and the
// insertion both move records, so pointers from earlier lookups no longer hold. The caller then
// marks the new record as offered or placed.
HeldIds::Record& HeldIds::add(const Id& id) {
    if (latest_.size() >= LATEST) merge();
    const auto it = std::lower_bound(latest_.begin(), latest_.end(), id, before);
    Record r;
    r.id = id;
    return *latest_.insert(it, r);
}

void HeldIds::erase(const Id& id) {
    const auto in_latest = std::lower_bound(latest_.begin(), latest_.end(), id, before);
    if (in_latest != latest_.end() && in_latest->id == id) {
        latest_.erase(in_latest);
        return;
    }
    const auto it = std::lower_bound(long_.begin(), long_.end(), id, before);
    if (it == long_.end() || it->id != id) return;
    // Left in place, neither offered nor placed, which every question reads
    // as absent: taking one record out of the long list moves all after it,
    // and a light space fetched whole takes out every id it listed. The
    // gone are swept once they are a quarter of the list, and at a merge.
    it->offered = false;
    it->has_place = false;
    // With 100 records, the 25th removal gives 100, which is not above 100. The 26th gives 104 and
    // sweeps the list down to 74.
    if (++gone_ * 4 > long_.size()) {
        std::erase_if(long_, gone);
        gone_ = 0;
    }
}

void HeldIds::merge() {
    if (latest_.empty()) return;
    std::vector<Record> joined;
    joined.reserve(long_.size() - gone_ + latest_.size());
    std::ranges::merge(long_ | std::views::filter([](const Record& r) { return !gone(r); }), latest_,
                       std::back_inserter(joined), [](const Record& a, const Record& b) { return a.id < b.id; });
    long_ = std::move(joined);
    latest_.clear();
    gone_ = 0;
}

// Merges ahead of a batch that would overfill the short list, and says whether it did. An empty
// short list has nothing to merge, whatever the batch size.
bool HeldIds::grow_for(std::size_t more) {
    if (latest_.empty() || latest_.size() + more <= LATEST) return false;
    merge();
    return true;
}

void HeldIds::shrink_to_fit() {
    if (set_) set_->shrink_to_fit();
}

// Returns false if the id is already offered. A record that only has a place keeps it and becomes
// offered.
bool HeldIds::insert(const Id& id) {
    Record* r = find(id);
    if (r && r->offered) return false;
    if (!r) r = &add(id);
    r->offered = true;
    ++offered_;
    if (kept_) kept_->insert(id);
    if (set_) set_->insert(id);
    return true;
}

// Stops offering the id but keeps its place, if it has one. Only a record without a place is
// erased.
bool HeldIds::remove(const Id& id) {
    Record* r = find(id);
    if (!r || !r->offered) return false;
    r->offered = false;
    --offered_;
    if (kept_) kept_->remove(id);
    if (set_) set_->remove(id);
    if (!r->has_place) erase(id);
    return true;
}

bool HeldIds::contains(const Id& id) const {
    const Record* r = find(id);
    return r && r->offered;
}

// Placing an id also offers it. For an id that already has a place, the new one replaces it and
// the count stays the same.
void HeldIds::put(const Id& id, applog::Loc loc) {
    Record* r = find(id);
    if (!r) r = &add(id);
    if (!r->has_place) ++placed_;
    r->set(loc);
    if (!r->offered) {
        r->offered = true;
        ++offered_;
        if (kept_) kept_->insert(id);
        if (set_) set_->insert(id);
    }
}

std::optional<applog::Loc> HeldIds::place(const Id& id) const {
    const Record* r = find(id);
    if (!r || !r->has_place) return std::nullopt;
    return r->loc();
}

// Takes away the place and the offer together. The counts are settled before erase, which clears
// the flags or removes the record that r points to.
bool HeldIds::drop(const Id& id) {
    const Record* r = find(id);
    if (!r || !r->has_place) return false;
    --placed_;
    if (r->offered) {
        --offered_;
        if (kept_) kept_->remove(id);
        if (set_) set_->remove(id);
    }
    erase(id);
    return true;
}

// Walks both lists as one in id order. Records that are gone are visited too, so the callback has
// to check the flags.
template <class Each>
void HeldIds::each(Each&& each) const {
    auto a = long_.begin(), b = latest_.begin();
    while (a != long_.end() || b != latest_.end()) {
        const bool from_long = b == latest_.end() || (a != long_.end() && a->id < b->id);
        each(from_long ? *a++ : *b++);
    }
}

// Positions count offered records only: with a, c and d offered, the range 1 to 3 gives c and d.
// An end past the last is cut back.
std::vector<Id> HeldIds::ids(std::uint64_t start, std::uint64_t end) const {
    std::vector<Id> out;
    end = std::min(end, offered_);
    if (end <= start) return out;
    out.reserve(end - start);
    std::uint64_t position = 0;
    each([&](const Record& r) {
        if (!r.offered) return;
        if (position >= start && position < end) out.push_back(r.id);
        ++position;
    });
    return out;
}

IdSet HeldIds::set() const {
    if (!set_) set_ = IdSet::from_sorted(ids(0, offered_));
    return *set_;
}

// Symbols are held for one label at a time, and asking for another rebuilds and replaces them.
// Below KEPT_FROM none are built, though a set already held for this label is still returned.
std::optional<velkaron_sync::riblt::Kept> HeldIds::kept(const Id& label) const {
    if (kept_ && kept_->label() == label) return *kept_;
    if (offered_ < KEPT_FROM) return std::nullopt;
    velkaron_sync::riblt::Kept made(label, KEPT_SYMBOLS);
    each([&](const Record& r) {
        if (r.offered) made.insert(r.id);
    });
    kept_ = std::move(made);
    return *kept_;
}

// Moves forward to the next record with a place, going from the long list into the short one. The
// order is therefore by id within each list, not across both.
void HeldIds::Places::iterator::settle() {
    for (;;) {
        if (in_long_ && at_ == of_->long_.data() + of_->long_.size()) {
            at_ = of_->latest_.data();
            in_long_ = false;
        }
        if (!in_long_ && at_ == of_->latest_.data() + of_->latest_.size()) return;
        if (at_->has_place) return;
        ++at_;
    }
}

HeldIds::Places::iterator HeldIds::Places::begin() const { return iterator(of_, of_->long_.data(), true); }

// Matches the position where settle stops once both lists are used up.
HeldIds::Places::iterator HeldIds::Places::end() const {
    return iterator(of_, of_->latest_.data() + of_->latest_.size(), false);
}

}  // namespace velkarond::core
