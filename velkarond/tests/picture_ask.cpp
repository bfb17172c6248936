// Picture asks: the levels form and the key-picture form, and their limits.

#include <gtest/gtest.h>

#include "velkarond/calls/picture_ask.hpp"
#include "velkarond/tests/mesh_names.hpp"

namespace picture_ask_tests {

using namespace velkarond::pictures;
// Takes picture asks through decode and encode and compares the bytes on both sides. The first
// byte chooses the form: 1 is followed by any number of nine-byte entries up to 64, and 2 by
// exactly one entry whose level must be 1 or 2.
MESH_TEST_NAMES;

// The last byte is set only when n is above 1, so a one-byte message keeps its form byte.
Bytes sized(std::uint8_t form, std::size_t n, std::uint8_t last = 1) {
    Bytes b(n, 0);
    if (n > 0) b[0] = form;
    if (n > 1) b[n - 1] = last;
    return b;
}

TEST(PictureAsk, DecodesOnlyItsTwoForms) {
    const struct {
        Bytes bytes;
        bool ask;
        Ask::Form form;
        std::size_t voices;
    } cases[] = {
        {{}, false, {}, 0},
        {sized(1, 1), true, Ask::Form::Levels, 0},
        {sized(1, 10), true, Ask::Form::Levels, 1},
        {sized(1, 577), true, Ask::Form::Levels, 64},
        {sized(1, 578), false, {}, 0},
        {sized(1, 586), false, {}, 0},
        {sized(1, 11), false, {}, 0},
        {sized(2, 10, 1), true, Ask::Form::Key, 1},
        {sized(2, 10, 2), true, Ask::Form::Key, 1},
        {sized(2, 10, 0), false, {}, 0},
        {sized(2, 10, 3), false, {}, 0},
        {sized(2, 9, 1), false, {}, 0},
        {sized(2, 11, 1), false, {}, 0},
        {sized(3, 10), false, {}, 0},
    };
    // The accepted sizes follow 1 + 9 × entries: 10 is one entry and 577 is 64. 586 would be a
    // 65th entry, while 11 and 578 leave a stray byte.
    for (const auto& c : cases) {
        const auto a = Ask::decode(c.bytes);
        EXPECT_EQ(a.has_value(), c.ask) << c.bytes.size() << " bytes";
        if (!a) continue;
        EXPECT_EQ(a->form, c.form);
        EXPECT_EQ(a->voices().size(), c.voices);
        EXPECT_EQ(a->encode(), c.bytes);
    }
}

TEST(PictureAsk, LevelBytesPassAsTheyStandAndEncodingKeepsSixtyFour) {
    Bytes one{1, 1, 2, 3, 4, 5, 6, 7, 8, 7};
    const auto a = Ask::decode(one);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->entries, (std::vector<Entry>{{{1, 2, 3, 4, 5, 6, 7, 8}, 7}}));
    // Level 0 is valid in the levels form, though the key form refuses it.
    one.back() = 0;
    EXPECT_EQ(Ask::decode(one)->entries[0].level, 0);

    std::vector<Entry> seventy;
    for (std::uint8_t i = 0; i < 70; ++i) seventy.push_back({{i, 0, 0, 0, 0, 0, 0, i}, 1});
    // Encoding drops the last six entries without an error, which keeps the result at 577 bytes,
    // the largest size decode accepts.
    const auto bytes = Ask::levels(seventy).encode();
    EXPECT_EQ(bytes.size(), 577u);
    EXPECT_EQ(Ask::decode(bytes)->entries, std::vector<Entry>(seventy.begin(), seventy.begin() + 64));
    const auto key = Ask::key_picture({9, 9, 9, 9, 9, 9, 9, 9}, 2);
    EXPECT_EQ(key.encode(), (Bytes{2, 9, 9, 9, 9, 9, 9, 9, 9, 2}));
    EXPECT_EQ(Ask::decode(key.encode()), key);
}

}  // namespace picture_ask_tests
