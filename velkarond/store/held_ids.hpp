#pragma once
// The stored records of a held space by their ids: where each lies in
// entries.log, and the ids reconciliation offers to peers, with the first
// symbols an exchange sends of them kept up to date as ids come and go:
// built from the whole set they cost a keyed hash of every id at every
// exchange, which every message said starts.
//
// One sorted list holds every id once, with its place and whether it is
// offered: a table of places beside a set of the same ids held each id
// twice, some 110 bytes a record. A record entered one at a time goes to a
// short sorted list of the latest, merged into the long one, sized to fit,
// when it fills: the long list is never moved for one record. Nearly every
// offered id has a place and the other way round; the exceptions are ids a
// light holder keeps without their records, and stored records taken out of
// the offer while a light space fetches its whole history.
//
// From the first exchange on, the offered ids are kept as a set too, changed
// with every id: each exchange takes a copy, and a copy of that set shares
// its runs (a pointer every 256 ids), where gathering the ids out of the
// records copied every id each time an exchange opened, at every message.
//
// Symbols are kept only for a set of at least KEPT_FROM ids, from the
// first exchange on, and only as many as the first turn of an exchange
// sends at most (KEPT_SYMBOLS, 48 bytes each: about 36 KiB a large space).

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sync/riblt.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/ids.hpp"

namespace velkarond::core {

class HeldIds {
  public:
    static const std::size_t KEPT_SYMBOLS;
    static constexpr std::uint64_t KEPT_FROM = 512;
    // The most records the list of the latest holds before it is merged.
    static constexpr std::size_t LATEST = 1024;

    HeldIds() = default;
    // Offered ids without places.
    explicit HeldIds(const IdSet& set) { *this = set; }
    HeldIds& operator=(const IdSet& set);
    // The records of a log with their places, in log order (of one id, the
    // last place counts), and ids offered without a record.
    static HeldIds from_records(std::span<const std::pair<Id, applog::Loc>> placed,
                                std::span<const Id> offered_only = {});

    // ---- the offered ids ----
    // Both false when nothing changed; neither touches a place.
    bool insert(const Id& id);
    bool remove(const Id& id);
    bool contains(const Id& id) const;
    std::uint64_t size() const { return offered_; }
    // A copy, for reconciliation without the core lock: its runs shared
    // with the set kept from the first call on.
    IdSet set() const;
    // The offered ids at positions start up to end, in ascending order.
    std::vector<Id> ids(std::uint64_t start, std::uint64_t end) const;

    // The kept symbols under `label` (a copy), made now when the set is
    // large enough and none are kept yet; none for a smaller set.
    std::optional<velkaron_sync::riblt::Kept> kept(const Id& label) const;

    // ---- the places ----
    // Where the record lies, which is then offered too.
    void put(const Id& id, applog::Loc loc);
    std::optional<applog::Loc> place(const Id& id) const;
    // Forgets the record, its place and its offer, when it has a place;
    // whether it had one.
    bool drop(const Id& id);
    std::uint64_t placed() const { return placed_; }

    // The records with a place, as (id, place), in no order to rely on.
    class Places;
    Places places() const;

    // Merges the latest now when `more` records would not fit beside them,
    // so that a caller can do it in a hold of its own; whether it merged.
    bool grow_for(std::size_t more);
    // Gives back the room the offered set's runs grew ahead of their ids as
    // ids came one at a time (a start builds it to fit).
    void shrink_to_fit();

  private:
    // 44 bytes; offsets are below 2^48.
    struct Record {
        Id id{};
        std::uint32_t len = 0;
        std::uint32_t offset_low = 0;
        std::uint16_t offset_high = 0;
        bool offered = false;
        bool has_place = false;

        applog::Loc loc() const {
            return {(std::uint64_t{offset_high} << 32) | offset_low, len};
        }
        void set(applog::Loc at);
    };
    static bool before(const Record& r, const Id& id) { return r.id < id; }
    // A record taken out of the long list but not yet swept (see erase).
    static bool gone(const Record& r) { return !r.offered && !r.has_place; }

    const Record* find(const Id& id) const;
    Record* find(const Id& id) { return const_cast<Record*>(std::as_const(*this).find(id)); }
    // The record of a new id, in the latest.
    Record& add(const Id& id);
    void erase(const Id& id);
    void merge();
    template <class Each>
    void each(Each&& each) const;

    std::vector<Record> long_;
    std::vector<Record> latest_;
    // Records of long_ that are gone, not yet swept.
    std::size_t gone_ = 0;
    std::uint64_t offered_ = 0;
    std::uint64_t placed_ = 0;
    // Made by the first `kept`, under the core lock like every change.
    mutable std::optional<velkaron_sync::riblt::Kept> kept_;
    // The offered ids, made by the first `set`, under the core lock too.
    mutable std::optional<IdSet> set_;

    friend class Places;
};

class HeldIds::Places {
  public:
    class iterator {
      public:
        using value_type = std::pair<Id, applog::Loc>;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        value_type operator*() const { return {at_->id, at_->loc()}; }
        iterator& operator++() {
            ++at_;
            settle();
            return *this;
        }
        iterator operator++(int) {
            iterator was = *this;
            ++*this;
            return was;
        }
        bool operator==(const iterator& o) const { return at_ == o.at_ && in_long_ == o.in_long_; }

      private:
        friend class Places;
        iterator(const HeldIds* of, const Record* at, bool in_long) : of_(of), at_(at), in_long_(in_long) {
            settle();
        }
        // Past records without a place, and from the long list on to the latest.
        void settle();
        const HeldIds* of_ = nullptr;
        const Record* at_ = nullptr;
        bool in_long_ = false;
    };
    iterator begin() const;
    iterator end() const;
    std::uint64_t size() const { return of_->placed_; }

  private:
    friend class HeldIds;
    explicit Places(const HeldIds* of) : of_(of) {}
    const HeldIds* of_;
};

inline HeldIds::Places HeldIds::places() const { return Places(this); }

}  // namespace velkarond::core
