// The table of places of State's accepted entries.

#include "space/id_places.hpp"

#include <algorithm>
#include <bit>

#include "space/error.hpp"

namespace velkaron_space::state {

namespace {
// A slot index that cannot occur, apart from NONE, which stands for a missing place.
constexpr std::size_t NOWHERE = SIZE_MAX;

// Takes the top 7 bits of the hash, while the slot comes from the low bits. The set high bit keeps
// each tag at FULL or above, clear of EMPTY and GONE.
std::uint8_t tag_of(std::uint64_t h) noexcept { return static_cast<std::uint8_t>(0x80 | (h >> 57)); }

// Room for n places at most three quarters full: most lookups are of ids that are there.
std::size_t capacity_for(std::size_t n) noexcept {
    // Rounds 4n/3 up, then to a power of two so that a mask can wrap the index: 16 places need 22
    // slots and get 32.
    return std::bit_ceil(std::max<std::size_t>(16, (4 * n + 2) / 3));
}
}  // namespace

std::size_t IdPlaces::locate(const Id& id, std::span<const Id> list) const noexcept {
    // Also covers a table with no slots yet, where tags_[0] would be out of bounds.
    if (size_ == 0) return NOWHERE;
    const std::uint64_t h = hash(id);
    const std::uint8_t tag = tag_of(h);
    // Ends because at most three quarters of the slots are used, so an EMPTY one is met. GONE
    // slots are stepped over.
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
        const std::uint8_t t = tags_[i];
        if (t == EMPTY) return NOWHERE;
        if (t == tag && list[places_[i]] == id) return i;
    }
}

std::uint32_t IdPlaces::find(const Id& id, std::span<const Id> list) const noexcept {
    const std::size_t at = locate(id, list);
    return at == NOWHERE ? NONE : places_[at];
}

void IdPlaces::add_last(std::span<const Id> list) {
    if (list.empty() || list.size() > NONE) error::broken_invariant("a place entered is in its list");
    const auto place = static_cast<std::uint32_t>(list.size() - 1);
    // Counts removed marks too, as they lengthen searches like places do. The new id is not in the
    // table yet, so the rebuild gets the list without it.
    if (4 * (used_ + 1) > 3 * tags_.size()) rebuild(capacity_for(2 * (size_ + 1)), list.first(place));
    const std::uint64_t h = hash(list[place]);
    std::size_t i = h & mask_;
    while (tags_[i] >= FULL) i = (i + 1) & mask_;
    // A reused GONE slot is already counted in used_.
    if (tags_[i] == EMPTY) ++used_;
    tags_[i] = tag_of(h);
    places_[i] = place;
    ++size_;
}

void IdPlaces::remove_last(std::span<const Id> list) noexcept {
    if (list.empty()) return;
    const std::size_t at = locate(list.back(), list);
    if (at == NOWHERE || places_[at] != list.size() - 1) return;
    // Marking it EMPTY would end the search early for ids stored further along, so the slot stays
    // in used_.
    tags_[at] = GONE;
    --size_;
}

void IdPlaces::clear() noexcept {
    tags_.clear();
    places_.clear();
    size_ = used_ = 0;
    mask_ = 0;
}

bool IdPlaces::grow_for(std::size_t more, std::span<const Id> list) {
    if (4 * (used_ + more) <= 3 * tags_.size()) return false;
    rebuild(capacity_for(2 * (size_ + more)), list);
    return true;
}

void IdPlaces::rebuild(std::size_t capacity, std::span<const Id> list) {
    std::vector<std::uint8_t> tags(capacity, EMPTY);
    std::vector<std::uint32_t> places(capacity);
    const std::size_t mask = capacity - 1;
    for (std::size_t j = 0; j < tags_.size(); ++j) {
        if (tags_[j] < FULL) continue;
        std::size_t i = hash(list[places_[j]]) & mask;
        while (tags[i] != EMPTY) i = (i + 1) & mask;
        tags[i] = tags_[j];
        places[i] = places_[j];
    }
    tags_ = std::move(tags);
    places_ = std::move(places);
    // Marks of removed places were not copied, so only live ones remain.
    used_ = size_;
    mask_ = mask;
}

}  // namespace velkaron_space::state
