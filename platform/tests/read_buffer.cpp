// A buffer a whole file is read into: what is filled stays through growth and moves, whether
// it lies on the heap or in pages mapped apart.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "platform/read_buffer.hpp"

namespace {

using velkaron_platform::read_buffer::ReadBuffer;

std::vector<std::uint8_t> counting_from(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> out(n);
    std::iota(out.begin(), out.end(), seed);
    return out;
}

void fill_rest(ReadBuffer& buffer, const std::vector<std::uint8_t>& bytes) {
    ASSERT_GE(buffer.rest().size(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.rest().begin());
    buffer.filled(bytes.size());
}

TEST(ReadBuffer, KeepsWhatIsFilledThroughGrowthMovesAndCutsAtEverySize) {
    // Below and above the size from which a buffer is mapped apart, and growth across it.
    // No room asked for still gives some, so that doubling it grows.
    EXPECT_GE(ReadBuffer(0).room(), 1u);
    for (const std::size_t first : {std::size_t{1}, std::size_t{4096}, std::size_t{3} << 20}) {
        SCOPED_TRACE(first);
        ReadBuffer buffer(first);
        EXPECT_GE(buffer.room(), first);
        EXPECT_EQ(buffer.size(), 0u);
        const auto head = counting_from(first, 7);
        fill_rest(buffer, head);
        EXPECT_TRUE(buffer.rest().empty() || buffer.room() > first);
        // Counting more than the room left holds only the room.
        buffer.filled(buffer.room());
        EXPECT_EQ(buffer.size(), buffer.room());
        buffer.cut(first);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), buffer.bytes().begin(), buffer.bytes().end()));

        buffer.grow(first + (std::size_t{5} << 20));
        EXPECT_GE(buffer.room(), first + (std::size_t{5} << 20));
        const auto tail = counting_from(std::size_t{5} << 20, 91);
        fill_rest(buffer, tail);
        ASSERT_EQ(buffer.size(), first + tail.size());
        EXPECT_TRUE(std::equal(head.begin(), head.end(), buffer.data()));
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), buffer.data() + first));

        ReadBuffer moved(std::move(buffer));
        EXPECT_EQ(buffer.size(), 0u);
        EXPECT_EQ(buffer.room(), 0u);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), moved.data() + first));
        buffer = std::move(moved);
        EXPECT_EQ(buffer.size(), first + tail.size());
        // A cut never lengthens.
        buffer.cut(buffer.size() + 1);
        EXPECT_EQ(buffer.size(), first + tail.size());
        buffer.cut(1);
        EXPECT_EQ(buffer.bytes().size(), 1u);
        EXPECT_EQ(buffer.bytes()[0], head[0]);
        buffer = ReadBuffer{};
        EXPECT_EQ(buffer.data(), nullptr);
    }
}

}  // namespace
