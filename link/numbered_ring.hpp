#pragma once
// Records kept in the order of increasing numbers, taken out in any order: the
// packets a connection has sent and not yet seen acknowledged or lost. One
// growing ring of slots instead of a node per record; a record taken out of the
// middle leaves a dead slot, which goes once every record before it has gone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velkaron_link {

template <class T>
class NumberedRing {
  public:
    struct Slot {
        std::uint64_t number = 0;
        bool live = false;
        T value{};
    };

    bool empty() const { return live_ == 0; }
    // Live records.
    std::size_t size() const { return live_; }
    // Slots from the oldest record on, dead ones included; the first is live.
    std::size_t slots() const { return count_; }
    Slot& at(std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    const Slot& at(std::size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    // The oldest live record; only when not empty.
    const Slot& front() const { return at(0); }

    // `number` is above every number held.
    void push_back(std::uint64_t number, T value) {
        if (count_ == slots_.size()) grow();
        Slot& s = at(count_);
        s.number = number;
        s.live = true;
        s.value = std::move(value);
        ++count_;
        ++live_;
    }

    // The first slot whose number is at least `number`.
    std::size_t lower_bound(std::uint64_t number) const {
        std::size_t lo = 0, hi = count_;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (at(mid).number < number)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    // Takes the live record in slot `i` out. Slot indices stay valid until trim().
    T take(std::size_t i) {
        Slot& s = at(i);
        s.live = false;
        --live_;
        return std::move(s.value);
    }

    // Drops the dead slots at the front, so the first slot is live again.
    void trim() {
        while (count_ > 0 && !at(0).live) {
            head_ = (head_ + 1) & (slots_.size() - 1);
            --count_;
        }
        if (count_ == 0) head_ = 0;
    }

  private:
    void grow() {
        std::vector<Slot> bigger(std::max<std::size_t>(slots_.size() * 2, 64));
        std::size_t n = 0;
        for (std::size_t i = 0; i < count_; ++i)
            if (Slot& s = at(i); s.live) bigger[n++] = std::move(s);
        slots_ = std::move(bigger);
        head_ = 0;
        count_ = n;
    }

    std::vector<Slot> slots_;  // a power of two in size
    std::size_t head_ = 0, count_ = 0, live_ = 0;
};

}  // namespace velkaron_link
