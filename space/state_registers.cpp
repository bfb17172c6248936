/*
 * Stores a node's field values in raw memory, building objects by placement new and destroying
 * them by hand. Between calls the first size_ slots hold live objects and the rest is raw. A
 * Register tells its two layouts apart by cap_: push_back goes over to an array through grow, and
 * erase comes back through settle. Registers keeps its pairs sorted, so lookup is a binary search,
 * and entering a new field in the middle shifts the later ones or moves all of them to a larger
 * array.
 */
#include "space/state_registers.hpp"

#include <limits>

#include "space/error.hpp"

namespace velkaron_space::state {

// ---- Register ----

Register::Register(std::initializer_list<FieldValue> values) {
    if (values.size() > 1) grow(values.size());
    for (const FieldValue& v : values) push_back(v);
}

Register::Register(const Register& other) {
    if (other.size_ > 1) grow(other.size_);
    for (const FieldValue& v : other) push_back(v);
}

Register::Register(Register&& other) noexcept {
    take(other);
}

Register& Register::operator=(const Register& other) {
    if (this != &other) {
        // The copy is made before anything here is cleared, so if copying throws, this register
        // keeps its values.
        Register copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Register& Register::operator=(Register&& other) noexcept {
    if (this != &other) {
        clear();
        take(other);
    }
    return *this;
}

Register::~Register() {
    clear();
}

void Register::take(Register& other) noexcept {
    if (other.cap_ != 0) {
        many_ = other.many_;
        cap_ = std::exchange(other.cap_, 0);
        size_ = std::exchange(other.size_, 0);
        return;
    }
    // An array changes hands by pointer, but a value in place has to be moved out and its source
    // destroyed; size_ then goes to zero so the other's destructor does not destroy it twice.
    if (other.size_ == 1) {
        ::new (static_cast<void*>(inline_)) FieldValue(std::move(*other.one()));
        size_ = 1;
        other.one()->~FieldValue();
        other.size_ = 0;
    }
}

void Register::grow(std::size_t room) {
    if (room > std::numeric_limits<std::uint32_t>::max())
        error::broken_invariant("a register holds fewer than 2^32 values");
    std::allocator<FieldValue> alloc;
    FieldValue* fresh = alloc.allocate(room);
    FieldValue* from = data();
    for (std::uint32_t i = 0; i < size_; ++i) {
        ::new (static_cast<void*>(fresh + i)) FieldValue(std::move(from[i]));
        from[i].~FieldValue();
    }
    if (cap_ != 0) alloc.deallocate(many_, cap_);
    // many_ shares its bytes with inline_, so it is written after a value in place has been moved
    // out and destroyed.
    many_ = fresh;
    cap_ = static_cast<std::uint32_t>(room);
}

void Register::settle() noexcept {
    if (cap_ == 0 || size_ > 1) return;
    // The pointer is copied out first, since building the value in inline_ overwrites many_.
    FieldValue* array = many_;
    const std::uint32_t room = std::exchange(cap_, 0);
    if (size_ == 1) {
        ::new (static_cast<void*>(inline_)) FieldValue(std::move(array[0]));
        array[0].~FieldValue();
    }
    std::allocator<FieldValue>().deallocate(array, room);
}

void Register::push_back(FieldValue value) {
    // In place counts as room for one. The second value brings an array of 2, the third one of 4,
    // the fifth one of 8.
    const std::size_t room = cap_ != 0 ? cap_ : 1;
    if (size_ == room) grow(room * 2);
    ::new (static_cast<void*>(data() + size_)) FieldValue(std::move(value));
    ++size_;
}

Register::iterator Register::erase(const_iterator first, const_iterator last) {
    FieldValue* base = data();
    const auto at = static_cast<std::size_t>(first - base);
    const auto gone = static_cast<std::size_t>(last - first);
    if (gone == 0) return base + at;
    // Erasing b and c from a, b, c, d moves d to slot 1 and destroys slots 2 and 3.
    FieldValue* to = std::move(base + at + gone, base + size_, base + at);
    for (FieldValue* p = to; p != base + size_; ++p) p->~FieldValue();
    size_ -= static_cast<std::uint32_t>(gone);
    settle();
    // settle may have moved the last value in place, so the position is worked out again from
    // data().
    return data() + at;
}

void Register::clear() noexcept {
    FieldValue* base = data();
    for (std::uint32_t i = 0; i < size_; ++i) base[i].~FieldValue();
    size_ = 0;
    if (cap_ != 0) std::allocator<FieldValue>().deallocate(many_, std::exchange(cap_, 0));
}

// ---- Registers ----

namespace {

template <class Fields>
auto lower(Fields* begin, Fields* end, std::uint64_t field) noexcept {
    return std::lower_bound(begin, end, field,
                            [](const auto& f, std::uint64_t n) { return f.first < n; });
}

}  // namespace

Registers::Registers(std::initializer_list<value_type> fields) {
    reserve(fields.size());
    // Going through operator[] sorts the fields, and of a field given twice the later register
    // stays.
    for (const value_type& f : fields) (*this)[f.first] = f.second;
}

Registers::Registers(const Registers& other) {
    reserve(other.size_);
    for (const value_type& f : other) ::new (static_cast<void*>(data_ + size_++)) value_type(f);
}

Registers& Registers::operator=(const Registers& other) {
    if (this != &other) {
        Registers copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Registers& Registers::operator=(Registers&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        cap_ = std::exchange(other.cap_, 0);
    }
    return *this;
}

void Registers::release() noexcept {
    for (std::uint32_t i = 0; i < size_; ++i) data_[i].~value_type();
    if (data_) std::allocator<value_type>().deallocate(data_, cap_);
    data_ = nullptr;
    size_ = 0;
    cap_ = 0;
}

Registers::value_type* Registers::move_to(std::size_t room, std::optional<std::size_t> gap) {
    if (room > std::numeric_limits<std::uint32_t>::max())
        error::broken_invariant("a node holds fewer than 2^32 fields");
    std::allocator<value_type> alloc;
    value_type* fresh = alloc.allocate(room);
    std::size_t to = 0;
    for (std::uint32_t i = 0; i < size_; ++i, ++to) {
        // The gap slot is skipped and left raw for the caller to build in and count. With three
        // fields and a gap at 1, they land in slots 0, 2 and 3; a gap at the end is never met
        // here.
        if (gap && to == *gap) ++to;
        ::new (static_cast<void*>(fresh + to)) value_type(std::move(data_[i]));
        data_[i].~value_type();
    }
    if (data_) alloc.deallocate(data_, cap_);
    data_ = fresh;
    cap_ = static_cast<std::uint32_t>(room);
    return gap ? data_ + *gap : nullptr;
}

void Registers::reserve(std::size_t fields) {
    if (fields > cap_) move_to(fields, std::nullopt);
}

Registers::iterator Registers::find(std::uint64_t field) noexcept {
    auto it = lower(begin(), end(), field);
    return it != end() && it->first == field ? it : end();
}

Registers::const_iterator Registers::find(std::uint64_t field) const noexcept {
    auto it = lower(begin(), end(), field);
    return it != end() && it->first == field ? it : end();
}

Register& Registers::operator[](std::uint64_t field) {
    // Fields mostly come in ascending order, as a record holds them.
    value_type* it = size_ == 0 || data_[size_ - 1].first < field ? end() : lower(begin(), end(), field);
    if (it != end() && it->first == field) return it->second;
    const auto at = static_cast<std::size_t>(it - begin());
    value_type* slot = nullptr;
    if (size_ < cap_) {
        // Room left: shift the later fields up by one.
        slot = data_ + at;
        // The slot past the last field is raw, so an object must be built there, not assigned.
        // Entering 3 among 2, 5, 9 with room for four builds 9 in slot 3, moves 5 to slot 2 and
        // assigns 3 to slot 1.
        if (at == size_) {
            ::new (static_cast<void*>(slot)) value_type(field, Register{});
        } else {
            ::new (static_cast<void*>(data_ + size_)) value_type(std::move(data_[size_ - 1]));
            std::move_backward(data_ + at, data_ + size_ - 1, data_ + size_);
            *slot = value_type(field, Register{});
        }
    } else {
        // Fields are seldom entered after a node is made: grow by one, to hold no room unused.
        slot = move_to(static_cast<std::size_t>(size_) + 1, at);
        ::new (static_cast<void*>(slot)) value_type(field, Register{});
    }
    ++size_;
    return slot->second;
}

std::size_t Registers::erase(std::uint64_t field) {
    value_type* it = find(field);
    if (it == end()) return 0;
    std::move(it + 1, end(), it);
    data_[size_ - 1].~value_type();
    --size_;
    // The array is given back with the last field; until then the freed slot stays as room for a
    // later one.
    if (size_ == 0) release();
    return 1;
}

}  // namespace velkaron_space::state
