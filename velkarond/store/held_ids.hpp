#pragma once
// The ids of a held space's stored entries, which reconciliation offers to
// peers, and the first symbols an exchange sends of them, kept up to date
// as ids come and go: built from the whole set they cost a keyed hash of
// every id at every exchange, which every message said starts.
//
// Symbols are kept only for a set of at least KEPT_FROM ids, from the
// first exchange on, and only as many as the first turn of an exchange
// sends at most (KEPT_SYMBOLS, 48 bytes each: about 36 KiB a large space).

#include <cstdint>
#include <optional>

#include "sync/riblt.hpp"
#include "velkarond/store/ids.hpp"

namespace velkarond::core {

class HeldIds {
  public:
    static const std::size_t KEPT_SYMBOLS;
    static constexpr std::uint64_t KEPT_FROM = 512;

    HeldIds() = default;
    HeldIds(IdSet set) : set_(std::move(set)) {}
    HeldIds& operator=(IdSet set);

    // Both false when nothing changed.
    bool insert(const Id& id);
    bool remove(const Id& id);
    bool contains(const Id& id) const { return set_.contains(id); }
    std::uint64_t size() const { return set_.size(); }
    Id at(std::uint64_t position) const { return set_.at(position); }
    std::vector<Id> ids(std::uint64_t start, std::uint64_t end) const { return set_.ids(start, end); }
    const IdSet& set() const { return set_; }
    operator const IdSet&() const { return set_; }

    // The kept symbols under `label` (a copy), made now when the set is
    // large enough and none are kept yet; none for a smaller set.
    std::optional<velkaron_sync::riblt::Kept> kept(const Id& label) const;

  private:
    IdSet set_;
    // Made by the first `kept`, under the core lock like every change.
    mutable std::optional<velkaron_sync::riblt::Kept> kept_;
};

}  // namespace velkarond::core
