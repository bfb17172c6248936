#pragma once
// Finds where an id stands in a list of ids its owner keeps. A set of the ids beside the list
// would hold each 32-byte id a second time; this table holds a tag byte and a 32-bit place a
// slot, and compares an id only where the tag matches.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "identity/id_set.hpp"

namespace velkaron_space::state {

class IdPlaces {
  public:
    using Id = velkaron_identity::dag::Id;
    static constexpr std::uint32_t NONE = UINT32_MAX;

    IdPlaces() : seed_(velkaron_identity::dag::id_hash_seed()) {}

    // The place of the id in the list, or NONE. `list` is the list every place was entered for.
    std::uint32_t find(const Id& id, std::span<const Id> list) const noexcept;
    // Enters the list's last place; the id there is in no other place entered.
    void add_last(std::span<const Id> list);
    // Takes out the list's last place, before the owner drops it from the list.
    void remove_last(std::span<const Id> list) noexcept;
    void clear() noexcept;
    std::size_t size() const noexcept { return size_; }
    // Rebuilds ahead when `more` places would not go in without a rebuild, to room for twice
    // what they need; whether it rebuilt.
    bool grow_for(std::size_t more, std::span<const Id> list);

  private:
    static constexpr std::uint8_t EMPTY = 0;
    static constexpr std::uint8_t GONE = 1;
    static constexpr std::uint8_t FULL = 0x80;  // and up: a place, with 7 bits of its id's hash

    std::uint64_t hash(const Id& id) const noexcept { return velkaron_identity::dag::mix_id(seed_, id); }
    std::size_t locate(const Id& id, std::span<const Id> list) const noexcept;
    // Rehashes every place into a table of `capacity` slots, dropping the marks of removed ones.
    void rebuild(std::size_t capacity, std::span<const Id> list);

    std::vector<std::uint8_t> tags_;
    std::vector<std::uint32_t> places_;
    std::size_t size_ = 0;
    std::size_t used_ = 0;  // slots holding a place or the mark of a removed one
    std::size_t mask_ = 0;
    std::uint64_t seed_ = 0;
};

}  // namespace velkaron_space::state
