#pragma once
// The held sealed forms of a space's entries: for each, its bytes until the store has them,
// then where the store keeps them, and the form's id. Kept by the entry's number in the graph
// (dense, never reused), so a held form costs its record and nothing to find it by: a table
// keyed by entry id would hold every 32-byte id again. An entry not placed (waiting for its
// parents, or dropped from the waiting room and perhaps sent again) keeps its form in a small
// table by id until the graph places it.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "identity/dag.hpp"
#include "space/entry.hpp"
#include "space/sealed_store.hpp"

namespace velkaron_space::space {

// One held sealed form. The form's id stays once the bytes are let go, to check what is read
// back and to name the form without reading it.
struct HeldSealed {
    std::unique_ptr<const entry::SealedEntry> memory;
    SealedPlace place;
    entry::Id32 sealed_id{};

    // A slot with neither bytes nor a place holds nothing: a stored form has bytes.
    bool held() const noexcept { return memory || place.size != 0; }
};

template <class Graph>
class SealedTable {
  public:
    using Id32 = entry::Id32;

    // The entry's held form, or null.
    const HeldSealed* find(const Graph& graph, const Id32& id) const {
        return const_cast<SealedTable*>(this)->find(graph, id);
    }
    HeldSealed* find(const Graph& graph, const Id32& id) {
        if (const std::uint32_t n = graph.number(id); n != Graph::NONE) {
            if (n < placed_.size() && placed_[n].held()) return &placed_[n];
            if (apart_.empty()) return nullptr;
        }
        const auto it = apart_.find(id);
        return it == apart_.end() ? nullptr : &it->second;
    }
    bool contains(const Graph& graph, const Id32& id) const { return find(graph, id) != nullptr; }

    // Keeps the form as the entry's, in place of any it had.
    HeldSealed& put(const Graph& graph, const Id32& id, HeldSealed held) {
        if (const std::uint32_t n = graph.number(id); n != Graph::NONE) {
            if (!apart_.empty()) apart_.erase(id);
            return set_at(n, std::move(held));
        }
        return apart_.insert_or_assign(id, std::move(held)).first->second;
    }
    // Moves the form of an entry the graph has just placed to its number.
    void placed(const Graph& graph, const Id32& id) {
        if (apart_.empty()) return;
        const auto it = apart_.find(id);
        if (it == apart_.end()) return;
        const std::uint32_t n = graph.number(id);
        if (n == Graph::NONE) return;
        set_at(n, std::move(it->second));
        apart_.erase(it);
    }
    // Whether the entry had a form.
    bool erase(const Graph& graph, const Id32& id) {
        if (const std::uint32_t n = graph.number(id); n != Graph::NONE && n < placed_.size() && placed_[n].held()) {
            placed_[n] = HeldSealed{};
            --count_;
            return true;
        }
        return apart_.erase(id) != 0;
    }

    std::size_t size() const noexcept { return count_ + apart_.size(); }

    // Calls `each(entry_id, held)` for every held form: the placed ones in the graph's
    // numbering, then the others; stops at the first call that returns true, and says
    // whether one did.
    template <class Each>
    bool any(const Graph& graph, Each&& each) const {
        for (std::size_t n = 0; n < placed_.size(); ++n)
            if (placed_[n].held() && each(graph.id_at(static_cast<std::uint32_t>(n)), placed_[n])) return true;
        for (const auto& [id, held] : apart_)
            if (each(id, held)) return true;
        return false;
    }
    template <class Each>
    bool any_mut(const Graph& graph, Each&& each) {
        for (std::size_t n = 0; n < placed_.size(); ++n)
            if (placed_[n].held() && each(graph.id_at(static_cast<std::uint32_t>(n)), placed_[n])) return true;
        for (auto& [id, held] : apart_)
            if (each(id, held)) return true;
        return false;
    }

    bool grow_for(std::size_t more) { return velkaron_identity::dag::grow_vector(placed_, more); }
    void shrink_to_fit() { placed_.shrink_to_fit(); }

  private:
    HeldSealed& set_at(std::uint32_t n, HeldSealed held) {
        if (n >= placed_.size()) placed_.resize(std::size_t{n} + 1);
        if (!placed_[n].held()) ++count_;
        placed_[n] = std::move(held);
        if (!placed_[n].held()) --count_;
        return placed_[n];
    }

    std::vector<HeldSealed> placed_;
    std::size_t count_ = 0;
    std::unordered_map<Id32, HeldSealed, velkaron_identity::dag::IdHash> apart_;
};

}  // namespace velkaron_space::space
