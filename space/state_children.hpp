#pragma once
// The ids of a node's children, ordered bytewise, as a set. A conversation holds every message
// as a child: a tree node per id would cost each message 64 bytes, so the ids lie in sorted
// runs of a few hundred instead, about 20 bytes an id, and an insert moves at most one run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

namespace velkaron_space::state {

class ChildSet {
  public:
    using value_type = std::array<std::uint8_t, 16>;
    using key_type = value_type;
    using size_type = std::size_t;

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using iterator_concept = std::forward_iterator_tag;
        using value_type = ChildSet::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const noexcept { return (*runs_)[run_][at_]; }
        pointer operator->() const noexcept { return &(*runs_)[run_][at_]; }
        const_iterator& operator++() noexcept {
            if (++at_ == (*runs_)[run_].size()) {
                ++run_;
                at_ = 0;
            }
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator was = *this;
            ++*this;
            return was;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
            return a.run_ == b.run_ && a.at_ == b.at_;
        }

      private:
        friend class ChildSet;
        const_iterator(const std::vector<std::vector<value_type>>* runs, std::size_t run,
                       std::size_t at) noexcept
            : runs_(runs), run_(run), at_(at) {}
        const std::vector<std::vector<value_type>>* runs_ = nullptr;
        std::size_t run_ = 0;
        std::size_t at_ = 0;
    };
    using iterator = const_iterator;

    ChildSet() = default;
    ChildSet(std::initializer_list<value_type> ids) {
        for (const value_type& id : ids) insert(id);
    }

    const_iterator begin() const noexcept { return {&runs_, 0, 0}; }
    const_iterator end() const noexcept { return {&runs_, runs_.size(), 0}; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // The id's place, and whether it was entered now (false: it was there).
    std::pair<const_iterator, bool> insert(const value_type& id);
    // Whether the id was there.
    std::size_t erase(const value_type& id);
    const_iterator find(const value_type& id) const noexcept;
    bool contains(const value_type& id) const noexcept { return find(id) != end(); }
    std::size_t count(const value_type& id) const noexcept { return contains(id) ? 1 : 0; }
    void clear() noexcept {
        runs_.clear();
        size_ = 0;
    }

    // Equal sets hold the same ids, however their runs are cut.
    friend bool operator==(const ChildSet& a, const ChildSet& b);

    // The most ids a run holds; a fuller run is cut in two.
    static constexpr std::size_t RUN = 256;

  private:
    // The run that holds the id or would: the first whose last id is not below it, else the
    // last run. None when the set is empty.
    std::size_t run_for(const value_type& id) const noexcept;
    // Where the id is, or would be entered, in its run; the set is not empty.
    struct Spot {
        std::size_t run;
        std::size_t at;
        bool found;
    };
    Spot locate(const value_type& id) const noexcept;

    // Sorted runs, none empty, each below the next.
    std::vector<std::vector<value_type>> runs_;
    std::size_t size_ = 0;
};

}  // namespace velkaron_space::state
