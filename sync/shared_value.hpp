#pragma once
// A value that copies share, counted by its owners, for the one that changes
// it in place once it holds it alone. shared_ptr's count reads relaxed, so
// an owner seeing itself alone was not ordered after what another owner on
// another thread read before letting go; here the count reads with acquire
// and each owner lets go with release.

#include <atomic>
#include <cstddef>
#include <utility>

namespace velkaron_sync::set {

template <class T>
class SharedValue {
  public:
    template <class... A>
    static SharedValue make(A&&... args) {
        return SharedValue(new Block(std::forward<A>(args)...));
    }

    SharedValue(const SharedValue& other) noexcept : block_(other.block_) {
        // A new owner comes from one that holds it already: no order needed.
        if (block_) block_->owners.fetch_add(1, std::memory_order_relaxed);
    }
    SharedValue(SharedValue&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    SharedValue& operator=(SharedValue other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~SharedValue() {
        if (block_ && block_->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
    }

    // No other owner holds it now, and what the others did with it happened
    // before: a change in place is then this owner's alone. Only the owner
    // asking can make another one, so the answer holds until it copies.
    bool alone() const { return block_->owners.load(std::memory_order_acquire) == 1; }

    T& operator*() const { return block_->value; }
    T* operator->() const { return &block_->value; }

  private:
    struct Block {
        template <class... A>
        explicit Block(A&&... args) : value(std::forward<A>(args)...) {}
        std::atomic<std::size_t> owners{1};
        T value;
    };
    explicit SharedValue(Block* block) : block_(block) {}

    Block* block_;
};

}  // namespace velkaron_sync::set
