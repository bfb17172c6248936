/*
 * Maps each value type to its encoding through a specialization of Wire with the same five
 * operations. A writer asks sent first, then measured for the size and whether the value can be
 * encoded, or check for the reason it cannot; encode_into reports no failure and writes what it is
 * given. Lists, optionals, boxes and epoch items call the Wire of their inner type, and records
 * hand their slots to the walk, which calls back into Wire for each field. The sizes from measured
 * must match what encode_into appends, so the two have to be changed together.
 */
#pragma once
// The wire rules of every field value type: how it is written, measured and checked, whether
// it is sent at all, and how it is read at the cursor. Lists, optionals, boxes and records
// follow one rule for every inner type.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interface/typed/read.hpp"
#include "interface/typed/walk.hpp"
#include "interface/typed/write.hpp"

namespace velkaron_interface::typed {

namespace detail {

// The type is 2 for bytes and 3 for text; an empty value is its head alone.
inline void write_bytes(std::uint8_t type, const std::uint8_t* data, std::size_t n, Bytes& out) {
    write_head(n, type, out);
    out.insert(out.end(), data, data + n);
}
inline std::uint64_t bytes_size(std::uint64_t n) {
    return head_size(n) + n;
}
inline void write_int(std::int64_t v, Bytes& out) {
    // There is no way to report a failure here, so a value out of range is written as the nearest
    // limit; measured and check are what mark it invalid.
    v = std::clamp(v, INT_MIN60, INT_MAX60);
    if (v >= 0)
        write_head(static_cast<std::uint64_t>(v), 0, out);
    else
        write_head(static_cast<std::uint64_t>(-(v + 1)), 1, out);
}
inline Measured int_measured(std::int64_t v) {
    // Validity is taken before the clamp, which would hide the fault. The size is that of the
    // clamped value, the one write_int writes.
    const bool valid = v >= INT_MIN60 && v <= INT_MAX60;
    v = std::clamp(v, INT_MIN60, INT_MAX60);
    const std::uint64_t n = v >= 0 ? static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(-(v + 1));
    return {head_size(n), valid};
}
std::optional<std::string> below_limit(std::uint64_t v, const At& at);
inline bool utf8(std::string_view v) {
    return velkaron_encoding::codec::valid_utf8(
        {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}
std::optional<std::string> within_limit(std::int64_t v, const At& at);

}  // namespace detail

// A value type whose fields are always written: sent and check need nothing more.
struct AlwaysValid {
    // Templates, so that one base serves value types that share nothing else. A type belongs here
    // only if its measured reports valid for every value.
    template <class T>
    static bool sent(const T&) {
        return true;
    }
    template <class T>
    static std::optional<std::string> check(const T&, const At&) {
        return std::nullopt;
    }
};

template <>
struct Wire<std::uint64_t> {
    static bool sent(std::uint64_t) { return true; }
    static Measured measured(std::uint64_t v) {
        // Uses the same clamp as encode_into, so the size stays true to the bytes even for a value
        // reported as invalid.
        return {head_size(std::min(v, UINT_TOP)), v < UINT_LIMIT};
    }
    static void encode_into(std::uint64_t v, Bytes& out) { write_head(std::min(v, UINT_TOP), 0, out); }
    static std::optional<std::string> check(std::uint64_t v, const At& at) {
        return detail::below_limit(v, at);
    }
    static Outcome read(Cursor& c, std::uint32_t, const At& at, std::uint64_t& out) {
        return read_uint(c, at, out);
    }
};

// Signed integers: no table row uses them, but the rule exists for fields of that type.
template <>
struct Wire<std::int64_t> {
    static bool sent(std::int64_t) { return true; }
    static Measured measured(std::int64_t v) { return detail::int_measured(v); }
    static void encode_into(std::int64_t v, Bytes& out) { detail::write_int(v, out); }
    static std::optional<std::string> check(std::int64_t v, const At& at) {
        return detail::within_limit(v, at);
    }
    static Outcome read(Cursor& c, std::uint32_t, const At& at, std::int64_t& out) {
        return read_int(c, at, out);
    }
};

template <>
struct Wire<bool> : AlwaysValid {
    static Measured measured(bool) { return {1, true}; }
    // The low three bits of a head byte hold the type and the argument starts above them, so 8 is
    // the unsigned integer 1 and 0 is the unsigned integer 0. Both fit in the one byte that
    // measured reports.
    static void encode_into(bool v, Bytes& out) { out.push_back(v ? 8 : 0); }
    static Outcome read(Cursor& c, std::uint32_t, const At& at, bool& out) {
        return read_bool(c, at, out);
    }
};

// Text that is not UTF-8 would break the whole message for its reader: it fails the check
// and is left out like any field that cannot be encoded.
template <>
struct Wire<std::string> {
    static bool sent(const std::string&) { return true; }
    static Measured measured(const std::string& v) {
        return {detail::bytes_size(v.size()), detail::utf8(v)};
    }
    static void encode_into(const std::string& v, Bytes& out) {
        detail::write_bytes(3, reinterpret_cast<const std::uint8_t*>(v.data()), v.size(), out);
    }
    static std::optional<std::string> check(const std::string& v, const At& at) {
        // The same test as in measured, so a text reported invalid there has a reason to give
        // here.
        if (detail::utf8(v)) return std::nullopt;
        return at.text() + " should be UTF-8 text";
    }
    static Outcome read(Cursor& c, std::uint32_t, const At& at, std::string& out) {
        return read_text(c, at, out);
    }
};

template <>
struct Wire<Bytes> : AlwaysValid {
    static Measured measured(const Bytes& v) { return {detail::bytes_size(v.size()), true}; }
    static void encode_into(const Bytes& v, Bytes& out) {
        detail::write_bytes(2, v.data(), v.size(), out);
    }
    static Outcome read(Cursor& c, std::uint32_t, const At& at, Bytes& out) {
        return read_bytes(c, at, out);
    }
};

template <std::size_t N>
struct Wire<std::array<std::uint8_t, N>> : AlwaysValid {
    static Measured measured(const std::array<std::uint8_t, N>&) {
        return {detail::bytes_size(N), true};
    }
    static void encode_into(const std::array<std::uint8_t, N>& v, Bytes& out) {
        detail::write_bytes(2, v.data(), N, out);
    }
    static Outcome read(Cursor& c, std::uint32_t, const At& at, std::array<std::uint8_t, N>& out) {
        // N is fixed by the type, so the reader fills the array in place and needs no temporary
        // vector.
        return read_exact(c, at, out.data(), N);
    }
};

template <>
struct Wire<Reference> {
    static bool sent(const Reference&) { return true; }
    static Measured measured(const Reference& v) {
        if (auto* b = std::get_if<Bytes>(&v.v)) return {detail::bytes_size(b->size()), true};
        return Wire<std::string>::measured(std::get<std::string>(v.v));
    }
    static std::optional<std::string> check(const Reference& v, const At& at) {
        // Only the text form can fail; an id is bytes, and those are valid whatever they hold.
        if (auto* t = std::get_if<std::string>(&v.v)) return Wire<std::string>::check(*t, at);
        return std::nullopt;
    }
    static void encode_into(const Reference& v, Bytes& out) {
        if (auto* b = std::get_if<Bytes>(&v.v)) return Wire<Bytes>::encode_into(*b, out);
        Wire<std::string>::encode_into(std::get<std::string>(v.v), out);
    }
    static Outcome read(Cursor& c, std::uint32_t, const At& at, Reference& out) {
        return read_reference(c, at, out);
    }
};

template <>
struct Wire<Kind> {
    static bool sent(const Kind&) { return true; }
    static Measured measured(const Kind& v) {
        // The alternative held picks the wire type: a number follows the unsigned rule and its
        // limit, bytes the rule for bytes. All the operations of this type have to make the same
        // choice.
        if (auto* n = std::get_if<std::uint64_t>(&v.v)) return Wire<std::uint64_t>::measured(*n);
        return Wire<Bytes>::measured(std::get<Bytes>(v.v));
    }
    static void encode_into(const Kind& v, Bytes& out) {
        if (auto* n = std::get_if<std::uint64_t>(&v.v)) return Wire<std::uint64_t>::encode_into(*n, out);
        Wire<Bytes>::encode_into(std::get<Bytes>(v.v), out);
    }
    static std::optional<std::string> check(const Kind& v, const At& at) {
        if (auto* n = std::get_if<std::uint64_t>(&v.v)) return detail::below_limit(*n, at);
        return std::nullopt;
    }
    static Outcome read(Cursor& c, std::uint32_t, const At& at, Kind& out) {
        return read_kind(c, at, out);
    }
};

template <>
struct Wire<Scalar> {
    static bool sent(const Scalar&) { return true; }
    static Measured measured(const Scalar& v) {
        if (auto* n = std::get_if<std::int64_t>(&v.v)) return detail::int_measured(*n);
        return Wire<std::string>::measured(std::get<std::string>(v.v));
    }
    static void encode_into(const Scalar& v, Bytes& out) {
        if (auto* n = std::get_if<std::int64_t>(&v.v)) return detail::write_int(*n, out);
        Wire<std::string>::encode_into(std::get<std::string>(v.v), out);
    }
    static std::optional<std::string> check(const Scalar& v, const At& at) {
        // Both forms can fail here: the integer by its range, the text by its encoding.
        if (auto* n = std::get_if<std::int64_t>(&v.v)) return detail::within_limit(*n, at);
        return Wire<std::string>::check(std::get<std::string>(v.v), at);
    }
    static Outcome read(Cursor& c, std::uint32_t, const At& at, Scalar& out) {
        return read_scalar(c, at, out);
    }
};

// Absent optional values are neither counted nor written; a present one is its inner value.
template <class T>
struct Wire<std::optional<T>> {
    static bool sent(const std::optional<T>& v) { return v.has_value(); }
    // Dereferences without a test, as encode_into does, so the caller must have seen sent return
    // true. check makes its own test and accepts an absent value.
    static Measured measured(const std::optional<T>& v) { return Wire<T>::measured(*v); }
    static void encode_into(const std::optional<T>& v, Bytes& out) { Wire<T>::encode_into(*v, out); }
    static std::optional<std::string> check(const std::optional<T>& v, const At& at) {
        if (!v) return std::nullopt;
        return Wire<T>::check(*v, at);
    }
    static Outcome read(Cursor& c, std::uint32_t depth, const At& at, std::optional<T>& out) {
        // The inner reader needs a constructed value to fill. If it refuses, the reset below takes
        // that value away again, so a half-read one does not pass for present.
        out.emplace();
        auto r = Wire<T>::read(c, depth, at, *out);
        if (!r) out.reset();
        return r;
    }
};

// A list is always sent (an empty one is the single byte 0x04) and is written whole or not at
// all: its first item with a problem is the field's problem.
template <class T>
struct Wire<std::vector<T>> {
    static bool sent(const std::vector<T>&) { return true; }
    static Measured measured(const std::vector<T>& v) {
        // The head carries the number of items, not of bytes. The sum starts from the head's size,
        // and one invalid item makes the whole list invalid.
        Measured m{head_size(v.size()), true};
        for (const T& item : v) {
            const Measured i = Wire<T>::measured(item);
            m.size += i.size;
            m.valid = m.valid && i.valid;
        }
        return m;
    }
    static void encode_into(const std::vector<T>& v, Bytes& out) {
        // Writes each item without looking at its validity, so a list that measured reports as
        // invalid must be held back by the caller.
        write_head(v.size(), 4, out);
        for (const T& item : v) Wire<T>::encode_into(item, out);
    }
    static std::optional<std::string> check(const std::vector<T>& v, const At& at) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            // The item's index becomes part of the path, so the text names the item at fault and
            // not just the list.
            if (auto p = Wire<T>::check(v[i], At::item(at, i))) return p;
        }
        return std::nullopt;
    }
    static Outcome read(Cursor& c, std::uint32_t depth, const At& at, std::vector<T>& out) {
        auto count = list_count(c, depth, at);
        if (!count) return std::unexpected(count.error());
        out.clear();
        // The count comes from the message, so it does not decide the allocation alone:
        // LIST_RESERVE caps what is set aside at once, and a longer list grows as its items are
        // actually read.
        out.reserve(std::min(*count, LIST_RESERVE));
        for (std::uint64_t i = 0; i < *count; ++i) {
            // Items are read in place, one level deeper than the list. If the second of three
            // items is refused, it is popped and out keeps the first, so a caller must not use out
            // after a refusal.
            if (auto r = Wire<T>::read(c, depth + 1, At::item(at, i), out.emplace_back()); !r) {
                out.pop_back();
                return r;
            }
        }
        return {};
    }
};

// A record type declared through the record macros.
template <class R>
concept TypedRecord = Body<R> && requires(R& r) {
    // These three are what Wire needs to read a record: the rows, their reading order, and slots
    // that point at the members.
    R::FIELDS;
    R::ORDER;
    r.slots();
};

template <TypedRecord R>
struct Wire<R> {
    static bool sent(const R&) { return true; }
    static Measured measured(const R& r) { return record_measured(r); }
    static void encode_into(const R& r, Bytes& out) { record_into(r, out); }
    static std::optional<std::string> check(const R& r, const At& at) { return record_check(r, at); }
    static Outcome read(Cursor& c, std::uint32_t depth, const At& at, R& out) {
        // The slots point into out, so fields land in their members as they are read, and those
        // read before a refusal stay changed. Slots are found by row position, so slots() must
        // follow the order of FIELDS.
        auto slots = out.slots();
        return read_held(c, depth, at, R::FIELDS, R::ORDER, slots.data());
    }
};

// The box forwards to the record it holds; empty, it is not sent.
template <class R>
struct Wire<Box<R>> {
    static bool sent(const Box<R>& b) { return b.has_value(); }
    // Like the optional, an empty box must not reach measured or encode_into, since both
    // dereference it.
    static Measured measured(const Box<R>& b) { return Wire<R>::measured(*b); }
    static void encode_into(const Box<R>& b, Bytes& out) { Wire<R>::encode_into(*b, out); }
    static std::optional<std::string> check(const Box<R>& b, const At& at) {
        if (!b) return std::nullopt;
        return Wire<R>::check(*b, at);
    }
    static Outcome read(Cursor& c, std::uint32_t depth, const At& at, Box<R>& out) {
        // emplace replaces whatever the box held with a fresh record, so no old field values
        // survive into the new read; a refusal leaves the box empty.
        auto r = Wire<R>::read(c, depth, at, out.emplace());
        if (!r) out.reset();
        return r;
    }
};

// An epoch item with its count set has no form on the wire: it makes its list invalid.
template <class R>
struct Wire<EpochItem<R>> {
    static bool sent(const EpochItem<R>&) { return true; }
    static Measured measured(const EpochItem<R>& e) {
        // Size 0 is only a placeholder beside the false flag. encode_into ignores the count and
        // would write the bare record, so this flag and check are what keep such an item off the
        // wire.
        if (e.pending) return {0, false};
        return Wire<R>::measured(e.record);
    }
    static void encode_into(const EpochItem<R>& e, Bytes& out) { Wire<R>::encode_into(e.record, out); }
    static std::optional<std::string> check(const EpochItem<R>& e, const At& at) {
        if (e.pending) return at.text() + ".pending has no number";
        return Wire<R>::check(e.record, at);
    }
    static Outcome read(Cursor& c, std::uint32_t depth, const At& at, EpochItem<R>& out) {
        // Fills the record alone; pending is left as the caller had it, which is unset for an item
        // the list reader has just added.
        return Wire<R>::read(c, depth, at, out.record);
    }
};

// The size of a value's encoding alone.
template <class T>
std::uint64_t encoded_len(const T& value) {
    // For an optional or a box the value must be present. A value out of range gives the size of
    // its clamped form, not an error.
    return Wire<T>::measured(value).size;
}

// The slot of a member of type T.
template <class T>
Slot slot_of(T& member) {
    // The lambda captures nothing, so it converts to the plain function pointer Slot holds, and T
    // is fixed when it is compiled; that makes the cast back from void* match the member's real
    // type. The slot keeps only an address, so the record must stay where it is until the read is
    // over.
    return Slot{&member, [](void* p, Cursor& c, std::uint32_t depth, const At& at) {
                    return Wire<T>::read(c, depth, at, *static_cast<T*>(p));
                }};
}

}  // namespace velkaron_interface::typed
