#pragma once
// A set of 32-byte ids in one flat table. Spaces and identity logs keep sets of every entry
// id they hold, and a node-based set pays an allocation and a scattered node per id; here a
// lookup reads a run of one-byte slot tags and compares a key only where the tag matches.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

namespace velkaron_identity::dag {

using Id = std::array<std::uint8_t, 32>;

// Ids are hashes, but parent ids named by a waiting entry are chosen by whoever sent
// it: mix every byte with a per-process seed so crafted ids cannot collide on purpose.
std::uint64_t id_hash_seed() noexcept;

// The seeded mix of an id's words, spread to every bit by the final multiply.
inline std::uint64_t mix_id(std::uint64_t seed, const Id& id) noexcept {
    std::uint64_t words[4];
    std::memcpy(words, id.data(), sizeof words);
    std::uint64_t h = seed;
    for (std::uint64_t w : words) {
        h ^= w;
        h *= 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    return h * 0xBF58476D1CE4E5B9ull;
}

class IdSet {
  public:
    using key_type = Id;
    using value_type = Id;
    using size_type = std::size_t;

    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Id;
        using difference_type = std::ptrdiff_t;
        using pointer = const Id*;
        using reference = const Id&;

        iterator() = default;
        reference operator*() const noexcept { return set_->keys_[at_]; }
        pointer operator->() const noexcept { return &set_->keys_[at_]; }
        iterator& operator++() noexcept {
            at_ = set_->next_full(at_ + 1);
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept {
            return a.at_ == b.at_;
        }

      private:
        friend class IdSet;
        iterator(const IdSet* set, std::size_t at) : set_(set), at_(at) {}
        const IdSet* set_ = nullptr;
        std::size_t at_ = 0;
    };
    using const_iterator = iterator;

    IdSet() : seed_(id_hash_seed()) {}
    IdSet(std::initializer_list<Id> ids) : IdSet(ids.begin(), ids.end()) {}
    template <std::input_iterator It, std::sentinel_for<It> End>
    IdSet(It first, End last) : IdSet() {
        insert(first, last);
    }

    iterator begin() const noexcept { return {this, next_full(0)}; }
    iterator end() const noexcept { return {this, tags_.size()}; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    iterator find(const Id& id) const noexcept {
        const std::size_t at = locate(id);
        return {this, at == NOWHERE ? tags_.size() : at};
    }
    bool contains(const Id& id) const noexcept { return locate(id) != NOWHERE; }
    std::size_t count(const Id& id) const noexcept { return contains(id) ? 1 : 0; }

    std::pair<iterator, bool> insert(const Id& id) {
        if (const std::size_t at = locate(id); at != NOWHERE) return {{this, at}, false};
        if (4 * (used_ + 1) > 3 * tags_.size()) rebuild(capacity_for(size_ + 1));
        const std::uint64_t h = mix_id(seed_, id);
        std::size_t i = h & mask_;
        while (tags_[i] >= FULL) i = (i + 1) & mask_;
        if (tags_[i] == EMPTY) ++used_;
        tags_[i] = tag_of(h);
        keys_[i] = id;
        ++size_;
        return {{this, i}, true};
    }
    template <std::input_iterator It, std::sentinel_for<It> End>
    void insert(It first, End last) {
        for (; first != last; ++first) insert(*first);
    }
    std::pair<iterator, bool> emplace(const Id& id) { return insert(id); }

    std::size_t erase(const Id& id) noexcept {
        const std::size_t at = locate(id);
        if (at == NOWHERE) return 0;
        remove_at(at);
        return 1;
    }
    // Leaves every other iterator valid: erasing while walking the set is safe.
    iterator erase(iterator it) noexcept {
        remove_at(it.at_);
        return {this, next_full(it.at_ + 1)};
    }
    void clear() noexcept {
        tags_.clear();
        keys_.clear();
        size_ = used_ = 0;
        mask_ = 0;
    }
    void reserve(std::size_t n) {
        if (4 * n > 3 * tags_.size()) rebuild(capacity_for(n));
    }
    // Rebuilds ahead when `more` new ids would not go in without a rebuild,
    // to room for twice what they need; whether it rebuilt.
    bool grow_for(std::size_t more) {
        if (4 * (used_ + more) <= 3 * tags_.size()) return false;
        reserve(2 * (size_ + more));
        return true;
    }
    void swap(IdSet& other) noexcept {
        tags_.swap(other.tags_);
        keys_.swap(other.keys_);
        std::swap(size_, other.size_);
        std::swap(used_, other.used_);
        std::swap(mask_, other.mask_);
        std::swap(seed_, other.seed_);
    }

    friend bool operator==(const IdSet& a, const IdSet& b) noexcept {
        if (a.size_ != b.size_) return false;
        for (const Id& id : a)
            if (!b.contains(id)) return false;
        return true;
    }
    template <class Pred>
    friend std::size_t erase_if(IdSet& set, Pred pred) {
        std::size_t gone = 0;
        for (auto it = set.begin(); it != set.end();) {
            if (pred(*it)) {
                it = set.erase(it);
                ++gone;
            } else {
                ++it;
            }
        }
        return gone;
    }

  private:
    static constexpr std::uint8_t EMPTY = 0;
    static constexpr std::uint8_t GONE = 1;
    static constexpr std::uint8_t FULL = 0x80;  // and up: a key, with 7 bits of its hash
    static constexpr std::size_t NOWHERE = SIZE_MAX;

    static std::uint8_t tag_of(std::uint64_t h) noexcept {
        return static_cast<std::uint8_t>(FULL | (h >> 57));
    }
    // A table that holds n keys at most half full, so lookups that miss end soon.
    static std::size_t capacity_for(std::size_t n) noexcept {
        return std::bit_ceil(std::max<std::size_t>(16, 2 * n));
    }

    std::size_t locate(const Id& id) const noexcept {
        if (size_ == 0) return NOWHERE;
        const std::uint64_t h = mix_id(seed_, id);
        const std::uint8_t tag = tag_of(h);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const std::uint8_t t = tags_[i];
            if (t == EMPTY) return NOWHERE;
            if (t == tag && keys_[i] == id) return i;
        }
    }
    std::size_t next_full(std::size_t at) const noexcept {
        while (at < tags_.size() && tags_[at] < FULL) ++at;
        return at;
    }
    void remove_at(std::size_t at) noexcept {
        tags_[at] = GONE;
        --size_;
    }
    // Rehashes every key into a table of `capacity` slots, dropping the marks of erased keys.
    void rebuild(std::size_t capacity) {
        std::vector<std::uint8_t> tags(capacity, EMPTY);
        std::vector<Id> keys(capacity);
        const std::size_t mask = capacity - 1;
        for (std::size_t j = 0; j < tags_.size(); ++j) {
            if (tags_[j] < FULL) continue;
            std::size_t i = mix_id(seed_, keys_[j]) & mask;
            while (tags[i] != EMPTY) i = (i + 1) & mask;
            tags[i] = tags_[j];
            keys[i] = keys_[j];
        }
        tags_ = std::move(tags);
        keys_ = std::move(keys);
        used_ = size_;
        mask_ = mask;
    }

    std::vector<std::uint8_t> tags_;
    std::vector<Id> keys_;
    std::size_t size_ = 0;
    std::size_t used_ = 0;  // slots holding a key or the mark of an erased one
    std::size_t mask_ = 0;
    std::uint64_t seed_ = 0;
};

}  // namespace velkaron_identity::dag
