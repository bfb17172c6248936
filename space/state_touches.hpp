#pragma once
// The nodes a state changed lately, in order: an index kept beside the state (the messages of a
// conversation in their order) brings itself up to date from what it has not read yet, and
// builds itself anew when the state is another one (a copy, a move, a fold started over) or
// the part it missed was let go.
//
// A reader says how far it read and how many ids it would rather read than build itself anew
// (a share of its own size): what it has not read is kept up to that many, so that a burst of
// changes between two of its reads costs it those changes, not a rebuild of everything.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velkaron_space::state {

class Touches {
  public:
    using Id = std::array<std::uint8_t, 16>;

    Touches() noexcept : stamp_(fresh()) {}
    // Another state: nothing of this list holds for it.
    Touches(const Touches&) noexcept : stamp_(fresh()) {}
    Touches(Touches&&) noexcept : stamp_(fresh()) {}
    Touches& operator=(const Touches&) noexcept {
        restart();
        return *this;
    }
    Touches& operator=(Touches&&) noexcept {
        restart();
        return *this;
    }
    ~Touches() = default;

    // Every touch is noted, a repeat of the last one too: a reader may have read up to it.
    void note(const Id& id) {
        if (ids_.size() >= KEPT) let_go();
        ids_.push_back(id);
    }

    // The reader has read up to `upto` and would read up to `most` ids rather than build
    // itself anew. One reader a state; a later call replaces the earlier.
    void read_to(std::uint64_t upto, std::size_t most) const noexcept {
        reader_ = upto;
        reader_most_ = most;
    }

    // Differs for every state, and for one state after it was replaced.
    std::uint64_t stamp() const noexcept { return stamp_; }
    // The number of the next id noted.
    std::uint64_t end() const noexcept { return first_ + ids_.size(); }
    // The ids noted from number `from` on; none once some of them were let go.
    std::optional<std::span<const Id>> since(std::uint64_t from) const noexcept {
        if (from < first_ || from > end()) return std::nullopt;
        return std::span<const Id>(ids_).subspan(static_cast<std::size_t>(from - first_));
    }

    // The most ids kept: past it the older half is let go.
    static constexpr std::size_t KEPT = 1024;

  private:
    void restart() noexcept {
        stamp_ = fresh();
        first_ = 0;
        ids_.clear();
        reader_.reset();
        reader_most_ = 0;
    }
    // Lets the older part go, in halves at least so that the cost is a constant a note: down to
    // KEPT / 2 ids, or to what the reader has not read while that is under its most.
    void let_go() {
        std::size_t keep = KEPT / 2;
        if (reader_ && *reader_ >= first_ && ids_.size() < reader_most_)
            keep = std::max<std::size_t>(keep, static_cast<std::size_t>(end() - *reader_));
        const std::size_t gone = ids_.size() - std::min(keep, ids_.size());
        if (gone < ids_.size() / 2) return;
        ids_.erase(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(gone));
        first_ += gone;
        // A long list kept for a reader that has read it goes back to the usual size.
        if (ids_.capacity() > 4 * KEPT) ids_.shrink_to_fit();
    }
    static std::uint64_t fresh() noexcept;

    std::uint64_t stamp_;
    std::uint64_t first_ = 0;
    std::vector<Id> ids_;
    mutable std::optional<std::uint64_t> reader_;
    mutable std::size_t reader_most_ = 0;
};

}  // namespace velkaron_space::state
