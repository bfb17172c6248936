#include "identity/small_list.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using velkaron_identity::SmallList;

template <class T>
T value_of(std::uint32_t n) {
    if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(n);
    } else {
        T v{};
        v[0] = static_cast<std::uint8_t>(n);
        v[31] = static_cast<std::uint8_t>(n >> 8);
        return v;
    }
}

// What is pushed or given reads back in order; a copy owns its values; a move leaves the
// source empty; assignment replaces; at every size around the one held in place.
template <class T>
void reads_back_at_every_size() {
    for (std::uint32_t count : {0u, 1u, 2u, 4u, 5u, 9u, 300u}) {
        SCOPED_TRACE(count);
        std::vector<T> want;
        for (std::uint32_t i = 0; i < count; ++i) want.push_back(value_of<T>(7 * i + 3));

        SmallList<T> pushed;
        pushed.reserve(count);  // as a decoder does with a list's length
        for (const T& v : want) pushed.push_back(v);
        const SmallList<T> given(want);
        EXPECT_EQ(pushed, want);
        EXPECT_EQ(given, pushed);
        EXPECT_EQ(std::vector<T>(pushed), want);
        EXPECT_EQ(pushed.span().size(), count);

        SmallList<T> copy = pushed;
        copy.push_back(value_of<T>(1000));
        EXPECT_EQ(pushed, want);
        EXPECT_NE(copy, pushed);
        EXPECT_EQ(copy.back(), value_of<T>(1000));

        SmallList<T> moved = std::move(pushed);
        EXPECT_EQ(moved, want);
        EXPECT_TRUE(pushed.empty());  // NOLINT(bugprone-use-after-move): a move leaves it empty

        moved = copy;
        want.push_back(value_of<T>(1000));
        EXPECT_EQ(moved, want);
        moved = SmallList<T>();
        EXPECT_TRUE(moved.empty());
    }
}

TEST(SmallList, ReadsBackWhatItWasGivenThroughGrowthCopiesAndMoves) {
    reads_back_at_every_size<std::uint32_t>();
    reads_back_at_every_size<std::array<std::uint8_t, 32>>();
}

}  // namespace
