#pragma once
// The decoded form: fields taken out of a record already decoded, converted by type, with the
// same texts as the streaming readers.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "encoding/value.hpp"
#include "interface/typed/at.hpp"
#include "interface/typed/fields.hpp"
#include "interface/typed/refusal.hpp"
#include "interface/typed/values.hpp"

namespace velkaron_interface::typed {

using velkaron_encoding::value::Value;

template <class T>
struct Take;

template <>
struct Take<std::string> {
    static std::expected<std::string, std::string> from(Value&& v, const At& at) {
        if (auto* t = v.as_text()) return std::move(*t);
        return std::unexpected(bad_text(at, "text"));
    }
};
template <>
struct Take<std::uint64_t> {
    static std::expected<std::uint64_t, std::string> from(Value&& v, const At& at) {
        if (auto* i = v.as_int(); i && !i->is_negative()) return static_cast<std::uint64_t>(i->get());
        return std::unexpected(bad_text(at, "an unsigned integer"));
    }
};
template <>
struct Take<bool> {
    static std::expected<bool, std::string> from(Value&& v, const At& at) {
        if (auto* i = v.as_int(); i && (i->get() == 0 || i->get() == 1)) return i->get() == 1;
        return std::unexpected(bad_text(at, "0 or 1"));
    }
};
template <>
struct Take<Bytes> {
    static std::expected<Bytes, std::string> from(Value&& v, const At& at) {
        if (auto* b = v.as_bytes()) return std::move(*b);
        return std::unexpected(bad_text(at, "bytes"));
    }
};
template <std::size_t N>
struct Take<std::array<std::uint8_t, N>> {
    static std::expected<std::array<std::uint8_t, N>, std::string> from(Value&& v, const At& at) {
        auto* b = v.as_bytes();
        if (!b) return std::unexpected(bad_text(at, "bytes"));
        if (b->size() != N) return std::unexpected(bad_text(at, std::to_string(N) + " bytes"));
        std::array<std::uint8_t, N> out;
        std::copy(b->begin(), b->end(), out.begin());
        return out;
    }
};

// Removes the row's field from the record; absent, "{path} is missing".
template <class T>
std::expected<T, std::string> take_field(velkaron_encoding::value::Record& record, const Row& row,
                                         const At& path) {
    const At at = At::member(path, row.name);
    auto v = record.remove(row.number);
    if (!v) return std::unexpected(missing_text(at));
    return Take<T>::from(std::move(*v), at);
}

// The same for an optional field: absent gives none.
template <class T>
std::expected<std::optional<T>, std::string> take_optional(velkaron_encoding::value::Record& record,
                                                           const Row& row, const At& path) {
    const At at = At::member(path, row.name);
    auto v = record.remove(row.number);
    if (!v) return std::optional<T>();
    auto t = Take<T>::from(std::move(*v), at);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::optional<T>(std::move(*t));
}

}  // namespace velkaron_interface::typed

namespace velkaron_interface::typed {

namespace detail {
template <class T>
struct optional_of {
    using type = void;
};
template <class T>
struct optional_of<std::optional<T>> {
    using type = T;
};
}  // namespace detail

// A whole record of type R taken out of a decoded record, field by field in row order, with
// the texts of the streaming readers; the first fault in field order is the refusal.
template <class R>
std::expected<R, std::string> take_fields(velkaron_encoding::value::Record& record, const At& path) {
    R out{};
    std::optional<std::string> refusal;
    R::pair_members(out, out, [&](const Row& row, auto& member, auto&) {
        if (refusal) return;
        using M = std::remove_cvref_t<decltype(member)>;
        using Inner = typename detail::optional_of<M>::type;
        if constexpr (std::is_void_v<Inner>) {
            auto t = take_field<M>(record, row, path);
            if (!t) refusal = std::move(t.error());
            else member = std::move(*t);
        } else {
            auto t = take_optional<Inner>(record, row, path);
            if (!t) refusal = std::move(t.error());
            else member = std::move(*t);
        }
    });
    if (refusal) return std::unexpected(std::move(*refusal));
    return out;
}

}  // namespace velkaron_interface::typed
