// Hexadecimal digits read back into bytes: either case, exact length only.

#include "encoding/unhex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkaron_encoding::text {
namespace {

TEST(Unhex, ExactDigitsOfEitherCaseOnly) {
    const struct {
        std::string text;
        bool read;
    } cases[] = {
        {"00ff7A", true}, {"00FF7a", true}, {"00ff7", false},  {"00ff7a0", false},
        {"00fg7a", false}, {"0 ff7a", false}, {"", false},     {"00ff7a00", false},
    };
    for (const auto& c : cases) {
        const auto bytes = unhex<3>(c.text);
        EXPECT_EQ(bytes.has_value(), c.read) << c.text;
        if (bytes) EXPECT_EQ(*bytes, (std::array<std::uint8_t, 3>{0x00, 0xff, 0x7a})) << c.text;
    }
    std::array<std::uint8_t, 0> none{};
    EXPECT_TRUE(unhex("", none));
}

}  // namespace
}  // namespace velkaron_encoding::text
