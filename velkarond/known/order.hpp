#pragma once
// Comparing optional times where a value beats none and a later value
// comes first, as several orders of this module need.

#include <optional>

namespace velkarond::known {

// Negative when a comes first, positive when b does, zero when alike.
template <class T>
int later_first(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return a ? -1 : 1;
    if (!a || *a == *b) return 0;
    return *a > *b ? -1 : 1;
}

}  // namespace velkarond::known
