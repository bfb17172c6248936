#pragma once
// A short list of small values that holds one in place and two or more in an array of its
// own: a graph node's children, an entry's parents. Nearly every entry of a history has one
// of each, and a std::vector would cost every held entry an allocation for it. Reads like a
// std::vector, to which it converts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace velkaron_identity {

template <class T>
class SmallList {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);

  public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = const T*;
    using const_iterator = const T*;
    using reference = const T&;
    using const_reference = const T&;

    SmallList() noexcept {}
    SmallList(std::span<const T> values) { assign(values); }
    SmallList(const std::vector<T>& values) : SmallList(std::span<const T>(values)) {}
    SmallList(std::initializer_list<T> values) : SmallList(std::span<const T>(values.begin(), values.size())) {}
    SmallList(const SmallList& other) : SmallList(other.span()) {}
    SmallList(SmallList&& other) noexcept : size_(other.size_), cap_(other.cap_), held_(other.held_) {
        other.size_ = 0;
        other.cap_ = 0;
    }
    SmallList& operator=(SmallList other) noexcept {
        std::swap(size_, other.size_);
        std::swap(cap_, other.cap_);
        std::swap(held_, other.held_);
        return *this;
    }
    ~SmallList() { release(); }

    void reserve(std::size_t n) {
        if (n > capacity()) grow_to(n);
    }
    void push_back(const T& value) {
        if (size_ == 0 && cap_ == 0) {
            held_.one = value;
            size_ = 1;
            return;
        }
        if (size_ == capacity()) grow_to(std::max<std::size_t>(4, 2 * std::size_t{size_}));
        held_.many[size_++] = value;
    }

    const T* data() const noexcept { return cap_ != 0 ? held_.many : &held_.one; }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const T& operator[](std::size_t i) const noexcept { return data()[i]; }
    const T& front() const noexcept { return data()[0]; }
    const T& back() const noexcept { return data()[size_ - 1]; }
    std::span<const T> span() const noexcept { return {data(), size_}; }

    operator std::span<const T>() const noexcept { return span(); }
    operator std::vector<T>() const { return {begin(), end()}; }

    friend bool operator==(const SmallList& a, const SmallList& b) { return std::ranges::equal(a, b); }
    friend bool operator==(const SmallList& a, const std::vector<T>& b) { return std::ranges::equal(a, b); }

  private:
    std::size_t capacity() const noexcept { return cap_ != 0 ? cap_ : 1; }
    void assign(std::span<const T> values) {
        if (values.size() > 1) grow_to(values.size());
        for (const T& v : values) push_back(v);
    }
    void grow_to(std::size_t n) {
        // No list comes near: a graph numbers fewer entries, and a parents list is one record's.
        if (n > UINT32_MAX) std::abort();
        T* bigger = new T[n];
        std::copy_n(data(), size_, bigger);
        release();
        held_.many = bigger;
        cap_ = static_cast<std::uint32_t>(n);
    }
    void release() noexcept {
        if (cap_ != 0) delete[] held_.many;
    }

    std::uint32_t size_ = 0;
    std::uint32_t cap_ = 0;  // 0: at most one value, held in place
    // Copied as a whole (its members are trivial), whichever member is live.
    union Held {
        T one;
        T* many = nullptr;
    };
    Held held_;
};

}  // namespace velkaron_identity
