#pragma once
// The wanted ids of one set in the spread: one open-addressed table of records, each naming its
// holders and taker by their place in the set's list of peers. A burst learns and settles
// thousands of ids while the store takes in what they bring; a node or three of their own per id,
// freed once fetched, left small holes between the store's entries that no trim hands back.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "sync/set.hpp"

namespace velkaron_sync::spread {

using velkaron_sync::Id;

// A peer's place in its set's list of peers.
using Slot = std::uint32_t;
inline constexpr Slot NO_SLOT = ~Slot{0};

struct Want {
    Id id{};
    std::uint64_t rank = 0;
    Slot taken = NO_SLOT;
    // Holders: the first two here (nearly always the only ones), the rest in `far`.
    std::uint32_t count = 0;
    std::array<Slot, 2> near{};
    std::vector<Slot> far;

    bool has(Slot p) const {
        for (std::uint32_t i = 0; i < count; ++i)
            if (at(i) == p) return true;
        return false;
    }
    void add(Slot p) {
        if (count < near.size()) near[count] = p;
        else far.push_back(p);
        ++count;
    }
    // Whether `p` was a holder. Never the last: the table erases a record that loses its last.
    bool remove(Slot p) {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (at(i) != p) continue;
            at(i) = at(count - 1);
            if (count > near.size()) far.pop_back();
            --count;
            return true;
        }
        return false;
    }
    template <class F>
    void each(F&& f) const {
        for (std::uint32_t i = 0; i < count; ++i) f(at(i));
    }

  private:
    Slot at(std::uint32_t i) const { return i < near.size() ? near[i] : far[i - near.size()]; }
    Slot& at(std::uint32_t i) { return i < near.size() ? near[i] : far[i - near.size()]; }
};

// Linear probing, erase by shifting back (no tombstones). A record with no holders is an empty
// place: a wanted id always has one.
class WantTable {
  public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    Want* find(const Id& id) {
        if (size_ == 0) return nullptr;
        for (std::size_t i = home(id);; i = next(i)) {
            if (places_[i].count == 0) return nullptr;
            if (places_[i].id == id) return &places_[i];
        }
    }
    const Want* find(const Id& id) const { return const_cast<WantTable*>(this)->find(id); }

    // A record for `id`, which has none, with no holders yet: the caller adds one at once.
    Want& make(const Id& id, std::uint64_t rank) {
        if ((size_ + 1) * 4 > places_.size() * 3) resize(std::max<std::size_t>(16, places_.size() * 2));
        std::size_t i = home(id);
        while (places_[i].count != 0) i = next(i);
        ++size_;
        Want& w = places_[i];
        w.id = id;
        w.rank = rank;
        w.taken = NO_SLOT;
        return w;
    }

    void erase(const Id& id) {
        if (size_ == 0) return;
        std::size_t i = home(id);
        for (;; i = next(i)) {
            if (places_[i].count == 0) return;
            if (places_[i].id == id) break;
        }
        places_[i] = Want{};
        --size_;
        // Shift back each record after the hole that may sit in it: one whose home is not
        // cyclically within (hole, place].
        for (std::size_t j = next(i); places_[j].count != 0; j = next(j)) {
            const std::size_t k = home(places_[j].id);
            const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays) continue;
            places_[i] = std::move(places_[j]);
            places_[j] = Want{};
            i = j;
        }
        if (size_ == 0) {
            places_ = {};
        } else if (places_.size() > 64 && size_ * 8 < places_.size()) {
            resize(places_.size() / 4);
        }
    }

    template <class F>
    void each(F&& f) {
        for (Want& w : places_)
            if (w.count != 0) f(w);
    }
    template <class F>
    void each(F&& f) const {
        for (const Want& w : places_)
            if (w.count != 0) f(w);
    }

  private:
    std::size_t home(const Id& id) const {
        std::uint64_t h = 0;
        for (int i = 0; i < 8; ++i) h = (h << 8) | id[static_cast<std::size_t>(i)];
        return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ULL) >> 32) & (places_.size() - 1);
    }
    std::size_t next(std::size_t i) const { return (i + 1) & (places_.size() - 1); }

    void resize(std::size_t places) {
        std::vector<Want> old = std::exchange(places_, std::vector<Want>(places));
        for (Want& w : old) {
            if (w.count == 0) continue;
            std::size_t i = home(w.id);
            while (places_[i].count != 0) i = next(i);
            places_[i] = std::move(w);
        }
    }

    std::vector<Want> places_;
    std::size_t size_ = 0;
};

}  // namespace velkaron_sync::spread
