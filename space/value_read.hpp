#pragma once
// Reading loose values of a given shape: the readers of the space kinds and of the canonical
// state take what fits and leave the rest (library-internal).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "encoding/value.hpp"

namespace velkaron_space::value_read {

using velkaron_encoding::value::Value;

inline bool is_int(const Value* v, std::int64_t n) {
    return v && v->as_int() && v->as_int()->get() == n;
}

// An integer of 0 or more.
inline std::optional<std::uint64_t> uint_of(const Value* v) {
    if (!v || !v->as_int() || v->as_int()->is_negative()) return std::nullopt;
    return static_cast<std::uint64_t>(v->as_int()->get());
}

// Bytes of exactly N.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> bytes_n(const Value* v) {
    if (!v) return std::nullopt;
    const auto* b = v->as_bytes();
    if (!b || b->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out;
    std::copy(b->begin(), b->end(), out.begin());
    return out;
}

inline const std::string* text_of(const Value* v) {
    return v ? v->as_text() : nullptr;
}

// Unsigned numbers above what a record holds are written as its largest integer.
inline std::uint64_t clamped(std::uint64_t n) {
    return std::min<std::uint64_t>(n, velkaron_encoding::value::Int::MAX);
}

}  // namespace velkaron_space::value_read
