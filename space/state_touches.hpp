#pragma once
// The nodes a state changed lately, in order: an index kept beside the state (the messages of a
// conversation in their order) brings itself up to date from what it has not read yet, and
// builds itself anew when the state is another one (a copy, a move, a fold started over) or
// the part it missed was let go.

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
        if (ids_.size() == KEPT) {
            ids_.erase(ids_.begin(), ids_.begin() + KEPT / 2);
            first_ += KEPT / 2;
        }
        ids_.push_back(id);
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
    }
    static std::uint64_t fresh() noexcept;

    std::uint64_t stamp_;
    std::uint64_t first_ = 0;
    std::vector<Id> ids_;
};

}  // namespace velkaron_space::state
