/*
 * Checks that broken UTF-8 is replaced in a fixed way and that white space is cut from both ends
 * of a text. One table serves both lossy and valid, since a text is valid exactly when lossy
 * leaves it unchanged.
 */
#include "update/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velkaron_update::text;

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string fffd = "\xEF\xBF\xBD";

TEST(UpdateText, LossyReplacesEachMaximalInvalidPart) {
    struct Case {
        std::string in, out;
    };
    // E2 82 is a good start of a three-byte character, so it gives one replacement. C0 can never
    // start one, so C0 AF gives two.
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + fffd + "b"},
        // A truncated sequence is one replacement, then what follows.
        {"\xE2\x82" "a", fffd + "a"},
        {"\xF0\x9F\x98", fffd},
        // Overlong forms, surrogates and values past U+10FFFF: every byte.
        {"\xC0\xAF", fffd + fffd},
        {"\xE0\x80\xAF", fffd + fffd + fffd},
        {"\xED\xA0\x80", fffd + fffd + fffd},
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\x80\x80", fffd + fffd},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lossy(c.in), c.out) << c.in;
        EXPECT_EQ(valid(c.in), c.in == c.out) << c.in;
    }
}

TEST(UpdateText, TrimTakesUnicodeWhiteSpaceFromBothEnds) {
    EXPECT_EQ(trim(" \t\r\n active \n"), "active");
    // A no-break space of two bytes in front and an ideographic space of three behind: both must
    // go whole.
    EXPECT_EQ(trim("\xC2\xA0x y\xE3\x80\x80"), "x y");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
