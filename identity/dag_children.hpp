#pragma once
// The children of a graph node, as their numbers in the graph, in the order they were placed.
// Nearly every entry of a history has one child: that one lies in place, two or more in an
// array of their own. A list of ids would cost each entry an allocation and 32 bytes a child.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace velkaron_identity::dag {

class ChildNumbers {
  public:
    ChildNumbers() noexcept {}
    ChildNumbers(const ChildNumbers& other) : size_(other.size_) {
        if (other.cap_ == 0) {
            held_.one = other.held_.one;
            return;
        }
        held_.many = new std::uint32_t[other.size_];
        cap_ = other.size_;
        std::copy_n(other.held_.many, other.size_, held_.many);
    }
    ChildNumbers(ChildNumbers&& other) noexcept : size_(other.size_), cap_(other.cap_), held_(other.held_) {
        other.size_ = 0;
        other.cap_ = 0;
    }
    ChildNumbers& operator=(ChildNumbers other) noexcept {
        swap(other);
        return *this;
    }
    ~ChildNumbers() {
        if (cap_ != 0) delete[] held_.many;
    }

    void push_back(std::uint32_t number) {
        if (cap_ == 0 && size_ == 0) {
            held_.one = number;
            size_ = 1;
            return;
        }
        if (size_ == (cap_ == 0 ? 1 : cap_)) {
            // A second child: the node is a fork point, which rarely stays at two.
            const std::uint32_t grown = cap_ == 0 ? 4 : 2 * cap_;
            auto* bigger = new std::uint32_t[grown];
            std::copy_n(data(), size_, bigger);
            if (cap_ != 0) delete[] held_.many;
            held_.many = bigger;
            cap_ = grown;
        }
        held_.many[size_++] = number;
    }

    const std::uint32_t* data() const noexcept { return cap_ != 0 ? held_.many : &held_.one; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint32_t> numbers() const noexcept { return {data(), size_}; }
    const std::uint32_t* begin() const noexcept { return data(); }
    const std::uint32_t* end() const noexcept { return data() + size_; }

  private:
    void swap(ChildNumbers& other) noexcept {
        std::swap(size_, other.size_);
        std::swap(cap_, other.cap_);
        std::swap(held_, other.held_);
    }

    std::uint32_t size_ = 0;
    std::uint32_t cap_ = 0;  // 0: at most one child, held in place
    // Copied as a whole (its members are trivial), whichever member is live.
    union Held {
        std::uint32_t one;
        std::uint32_t* many = nullptr;
    };
    Held held_;
};

}  // namespace velkaron_identity::dag
