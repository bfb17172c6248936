/*
 * Checks how a text becomes a keeping time, either forever or a number of days, and how that value
 * is written out again. Parsing is covered by a table of accepted and refused texts, the refusal
 * message and the written form by a test each.
 */
#include "velkarond/files/keep.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using velkarond::cleanup::Keep;

TEST(KeepParse, TableOfTexts) {
    struct Case {
        std::string text;
        std::optional<Keep> keep;  // none: refused
    };
    // Case and blanks around the text do not matter, Unicode blanks included. Repeated "days"
    // endings are dropped, and one plus sign is allowed. The largest 64-bit number fits; one more
    // is refused, not wrapped.
    const std::vector<Case> cases = {
        {"forever", Keep::forever()},
        {"  FOREVER\t", Keep::forever()},
        {"30", Keep::days(30)},
        {"30 days", Keep::days(30)},
        {"1 DAY", Keep::days(1)},
        {"5d", Keep::days(5)},
        {" 12 Days ", Keep::days(12)},
        {"3daysdays", Keep::days(3)},
        {"+7", Keep::days(7)},
        {"0", Keep::days(0)},
        {"\u00a09 days\u3000", Keep::days(9)},
        {"18446744073709551615", Keep::days(18446744073709551615ull)},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"days", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"+", std::nullopt},
        {"1 2", std::nullopt},
        {"3 dayss", std::nullopt},
        {"forever days", std::nullopt},
        {"1.5", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto keep = Keep::parse(c.text);
        // Must come before the dereferences below.
        ASSERT_EQ(keep.has_value(), c.keep.has_value());
        if (keep) {
            EXPECT_EQ(*keep, *c.keep);
        }
    }
}

TEST(KeepParse, RefusalQuotesTheTrimmedLowerCaseText) {
    const auto keep = Keep::parse("  Soon \"ish\" ");
    ASSERT_FALSE(keep);
    EXPECT_EQ(keep.error().message(),
              "\"soon \\\"ish\\\"\" is not a number of days (like 30) or `forever`");
}

TEST(KeepParse, TextForm) {
    EXPECT_EQ(Keep::forever().text(), "forever");
    EXPECT_EQ(Keep::days(1).text(), "1 day");
    EXPECT_EQ(Keep::days(0).text(), "0 days");
    EXPECT_EQ(Keep::days(30).text(), "30 days");
    // What text() writes, parse() has to accept.
    EXPECT_EQ(Keep::parse(Keep::days(30).text()), Keep::days(30));
}

}  // namespace
