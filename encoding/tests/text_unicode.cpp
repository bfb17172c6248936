// Unicode white space and UTF-8 read with replacement.

#include "encoding/text_unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velkaron_encoding {
namespace {

std::string utf8(char32_t cp) {
    std::string s;
    text::append_utf8(s, cp);
    return s;
}

// The edges of each length, into a string and into a byte vector alike.
TEST(TextUnicode, AppendUtf8WritesEachLengthsBytes) {
    const struct {
        char32_t cp;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {0x00, {0x00}},
        {0x7f, {0x7f}},
        {0x80, {0xc2, 0x80}},
        {0xe9, {0xc3, 0xa9}},
        {0x7ff, {0xdf, 0xbf}},
        {0x800, {0xe0, 0xa0, 0x80}},
        {0x3c2, {0xcf, 0x82}},
        {0xfffd, {0xef, 0xbf, 0xbd}},
        {0xffff, {0xef, 0xbf, 0xbf}},
        {0x10000, {0xf0, 0x90, 0x80, 0x80}},
        {0x1f600, {0xf0, 0x9f, 0x98, 0x80}},
        {0x10ffff, {0xf4, 0x8f, 0xbf, 0xbf}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(k.cp));
        std::vector<std::uint8_t> bytes{0x41};
        text::append_utf8(bytes, k.cp);
        EXPECT_EQ(bytes.front(), 0x41);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 1, bytes.end()), k.bytes);
        EXPECT_EQ(utf8(k.cp), std::string(k.bytes.begin(), k.bytes.end()));
    }
}

// Every code point below U+10000 is white space exactly when it is in the set,
// with its own length; a cut-off sequence is not.
TEST(TextUnicode, WhiteSpaceIsTheUnicodeSet) {
    const std::vector<char32_t> set = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                       0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                       0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                       0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                       0x3000};
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
        if (cp >= 0xD800 && cp < 0xE000) continue;
        const std::string s = utf8(cp) + "x";
        const bool in_set = std::find(set.begin(), set.end(), cp) != set.end();
        EXPECT_EQ(text::white_space_at(s), in_set ? s.size() - 1 : 0) << std::hex << static_cast<std::uint32_t>(cp);
    }
    EXPECT_EQ(text::white_space_at(""), 0u);
    EXPECT_EQ(text::white_space_at("\xE3\x80"), 0u);
    EXPECT_EQ(text::white_space_at("\xC2"), 0u);
}

TEST(TextUnicode, LossyReplacesEachByteThatStartsNoCharacter) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"ok \xff\xc3 end \xc3\xa9", "ok \xef\xbf\xbd\xef\xbf\xbd end \xc3\xa9"},
    };
    for (const auto& c : cases) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(c.in.data());
        EXPECT_EQ(text::utf8_lossy({p, c.in.size()}), c.out) << c.in;
    }
}

}  // namespace
}  // namespace velkaron_encoding
