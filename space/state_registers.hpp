#pragma once
// The field registers of a state node: each field's values (a Register) and a node's registers
// by field number (Registers). A held space keeps a node per message, and nearly every field of
// a node holds one value: a register holds that one in place, with no array of its own, and a
// node's registers lie in one array of exactly their number.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "encoding/value.hpp"

namespace velkaron_space::state {

// One value written into a field: absent value means the op unset the field.
struct FieldValue {
    std::optional<velkaron_encoding::value::Value> value;
    std::array<std::uint8_t, 32> entry{};
    std::uint32_t op = 0;
    friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

// The values of one field of one node, sorted by entry id and then op index: a contiguous
// array that reads like a std::vector. One value lies in place; two or more in an array of
// their own. Erasing down to one value brings it back in place. Iterators and references last
// until the register changes.
class Register {
  public:
    using value_type = FieldValue;
    using size_type = std::size_t;
    using iterator = FieldValue*;
    using const_iterator = const FieldValue*;
    using reference = FieldValue&;
    using const_reference = const FieldValue&;

    Register() noexcept {}
    Register(std::initializer_list<FieldValue> values);
    Register(const Register& other);
    Register(Register&& other) noexcept;
    Register& operator=(const Register& other);
    Register& operator=(Register&& other) noexcept;
    ~Register();

    FieldValue* data() noexcept { return cap_ != 0 ? many_ : one(); }
    const FieldValue* data() const noexcept { return cap_ != 0 ? many_ : one(); }
    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size_; }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    FieldValue& operator[](std::size_t i) noexcept { return data()[i]; }
    const FieldValue& operator[](std::size_t i) const noexcept { return data()[i]; }
    FieldValue& front() noexcept { return data()[0]; }
    const FieldValue& front() const noexcept { return data()[0]; }
    FieldValue& back() noexcept { return data()[size_ - 1]; }
    const FieldValue& back() const noexcept { return data()[size_ - 1]; }

    void push_back(FieldValue value);
    iterator erase(const_iterator first, const_iterator last);
    // Erases the values the test holds for; how many it erased.
    template <class Test>
    std::size_t erase_if(Test&& test) {
        FieldValue* kept = std::remove_if(begin(), end(), std::forward<Test>(test));
        const auto gone = static_cast<std::size_t>(end() - kept);
        erase(kept, end());
        return gone;
    }
    void clear() noexcept;

    friend bool operator==(const Register& a, const Register& b) {
        return std::ranges::equal(a, b);
    }

  private:
    FieldValue* one() noexcept { return std::launder(reinterpret_cast<FieldValue*>(inline_)); }
    const FieldValue* one() const noexcept {
        return std::launder(reinterpret_cast<const FieldValue*>(inline_));
    }
    // Moves the values into an array of room for `room`.
    void grow(std::size_t room);
    // Frees the array once it holds one value or none, the one moved back in place.
    void settle() noexcept;
    // Takes the other's values; this one holds none and no array.
    void take(Register& other) noexcept;

    union {
        alignas(FieldValue) std::byte inline_[sizeof(FieldValue)];
        FieldValue* many_;
    };
    std::uint32_t size_ = 0;
    // The array's room; 0 while the values (one or none) lie in place.
    std::uint32_t cap_ = 0;
};

// Erases the values the test holds for, as std::erase_if does for a vector.
template <class Test>
std::size_t erase_if(Register& reg, Test&& test) {
    return reg.erase_if(std::forward<Test>(test));
}

// The registers of one node by field number, ascending, in one array of room for exactly the
// fields entered (or reserved): a node has a few fields, entered together when it is made, and
// a sorted array costs far less than a tree node per field. A reference to a register lasts
// until another field is entered or one is erased.
class Registers {
  public:
    using value_type = std::pair<std::uint64_t, Register>;
    using iterator = value_type*;
    using const_iterator = const value_type*;

    Registers() noexcept = default;
    Registers(std::initializer_list<value_type> fields);
    Registers(const Registers& other);
    Registers(Registers&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          cap_(std::exchange(other.cap_, 0)) {}
    Registers& operator=(const Registers& other);
    Registers& operator=(Registers&& other) noexcept;
    ~Registers() { release(); }

    iterator begin() noexcept { return data_; }
    iterator end() noexcept { return data_ + size_; }
    const_iterator begin() const noexcept { return data_; }
    const_iterator end() const noexcept { return data_ + size_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    iterator find(std::uint64_t field) noexcept;
    const_iterator find(std::uint64_t field) const noexcept;
    bool contains(std::uint64_t field) const noexcept { return find(field) != end(); }
    // The field's register, entered empty when it has none.
    Register& operator[](std::uint64_t field);
    // Whether the field had a register.
    std::size_t erase(std::uint64_t field);
    // Room for this many fields in all, so that entering them moves nothing.
    void reserve(std::size_t fields);
    void clear() noexcept { release(); }

    friend bool operator==(const Registers& a, const Registers& b) {
        return std::ranges::equal(a, b);
    }

  private:
    // Moves the fields into an array of room for `room`, with a gap of one at `gap` when
    // given; returns the gap.
    value_type* move_to(std::size_t room, std::optional<std::size_t> gap);
    void release() noexcept;

    value_type* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t cap_ = 0;
};

}  // namespace velkaron_space::state
