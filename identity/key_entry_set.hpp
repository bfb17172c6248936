#pragma once
// Pairs of a key and an entry: at which entries a key is in effect, or removed. A log of n
// entries and k keys can hold k * n such pairs, so they are kept as one row of bits per key
// over the entries, numbered as they are first named: a bit where a node-based set of pairs
// would spend some eighty bytes.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "identity/dag.hpp"

namespace velkaron_identity::log {

using KeyEntry = std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>>;

class KeyEntrySet {
  public:
    // Whether the pair was not held before.
    bool insert(const KeyEntry& pair);
    bool contains(const KeyEntry& pair) const noexcept;
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Every pair, key by key in the order keys were first named.
    std::vector<KeyEntry> pairs() const;

    // The same pairs, however they were numbered.
    friend bool operator==(const KeyEntrySet& a, const KeyEntrySet& b) noexcept;

  private:
    // Calls f(key, entry) for each pair until it answers false; whether it never did.
    template <class F>
    bool every(F&& f) const {
        for (std::size_t k = 0; k < rows_.size(); ++k)
            for (std::size_t w = 0; w < rows_[k].size(); ++w)
                for (std::uint64_t bits = rows_[k][w]; bits != 0; bits &= bits - 1) {
                    const auto e = static_cast<std::uint32_t>(64 * w + std::countr_zero(bits));
                    if (!f(keys_.id(static_cast<std::uint32_t>(k)), entries_.id(e))) return false;
                }
        return true;
    }

    dag::IdIndex keys_;
    dag::IdIndex entries_;
    std::vector<std::vector<std::uint64_t>> rows_;  // by key number, a bit per entry number
    std::size_t size_ = 0;
};

}  // namespace velkaron_identity::log
