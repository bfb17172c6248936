/*
 * Checks the time-limited token that opens inspection: how long it may last, which token passes
 * and when it stops passing. Every test builds an Inspection over two clocks it sets by hand, then
 * drives grant, check, shown and revoke against it. The wall clock only dates the end a grant
 * reports, while expiry follows the monotonic clock, so a test ends a grant by moving that one
 * alone.
 */
#include <gtest/gtest.h>

#include "encoding/text.hpp"
#include "velkarond/inspect/grant.hpp"

namespace {

using velkarond::inspect::Inspection;
using velkaron_interface::typed::SecretReference;
using Clock = std::chrono::steady_clock;

// Both clocks set by the test.
struct Clocks {
    // In milliseconds, since a grant's end is this plus minutes * 60'000: 60 minutes granted here
    // end at 4'600'000.
    std::uint64_t wall = 1'000'000;
    Clock::time_point mono = Clock::time_point{} + std::chrono::hours(1);
    velkarond::inspect::Clocks make() {
        // Both functions read through this, so a later change to a field is seen at once, and the
        // object must outlive the Inspection built on it.
        return {[this] { return wall; }, [this] { return mono; }};
    }
};

std::string off_text() { return std::string(velkarond::inspect::OFF_TEXT); }
std::string wrong() { return std::string(velkarond::inspect::WRONG_TOKEN); }

TEST(InspectGrant, MinutesFromOneToADay) {
    Clocks clocks;
    Inspection inspection(clocks.make());
    const std::string refusal = "a grant lasts from 1 to 1440 minutes";
    struct Case {
        std::uint64_t minutes;
        bool granted;
    };
    // Both ends of the range with their outer neighbours. One Inspection serves all cases, so a
    // new grant is also made while an earlier one stands.
    for (const Case c : {Case{0, false}, Case{1441, false}, Case{1, true}, Case{1440, true}, Case{60, true}}) {
        auto g = inspection.grant(c.minutes);
        EXPECT_EQ(g.has_value(), c.granted) << c.minutes;
        if (g) {
            EXPECT_EQ(g->until, clocks.wall + c.minutes * 60'000);
            EXPECT_EQ(inspection.shown().until, g->until);
        } else {
            EXPECT_EQ(g.error(), refusal);
        }
    }
}

TEST(InspectGrant, OnlyTheCurrentTokenPasses) {
    Clocks clocks;
    Inspection inspection(clocks.make());
    // With no grant at all the answer is the off text, not the wrong-token text, even though no
    // token was given.
    EXPECT_EQ(inspection.check(std::nullopt).error(), off_text());
    auto first = inspection.grant(5);
    // The second grant replaces the first, whose token is then refused in both of its forms below.
    auto second = inspection.grant(5);
    ASSERT_TRUE(first && second);
    const std::string digits = velkaron_encoding::text::hex(second->token.bytes());
    std::string upper = digits;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto bytes = [](std::span<const std::uint8_t> b) { return SecretReference::id(b); };
    EXPECT_TRUE(inspection.check(SecretReference::text(digits)));
    EXPECT_TRUE(inspection.check(SecretReference::text(upper)));
    EXPECT_TRUE(inspection.check(bytes(second->token.bytes())));
    // In order: no token, one digit short, one byte short, one byte long, digits that are not hex,
    // one raw byte short, and the replaced token as bytes and as text.
    const std::vector<std::optional<SecretReference>> refused{
        std::nullopt,
        SecretReference::text(digits.substr(1)),
        SecretReference::text(digits.substr(2)),
        SecretReference::text(digits + "00"),
        SecretReference::text(std::string(64, 'g')),
        bytes(second->token.bytes().first(31)),
        bytes(first->token.bytes()),
        SecretReference::text(velkaron_encoding::text::hex(first->token.bytes())),
    };
    for (const auto& given : refused) EXPECT_EQ(inspection.check(given).error(), wrong());
    // A refused token leaves the grant in force.
    EXPECT_TRUE(inspection.shown().on);
}

TEST(InspectGrant, ExpiresOnTheMonotonicClock) {
    Clocks clocks;
    Inspection inspection(clocks.make());
    auto g = inspection.grant(2);
    ASSERT_TRUE(g);
    const auto token = SecretReference::id(g->token.bytes());
    clocks.mono += std::chrono::minutes(2) - std::chrono::milliseconds(1);
    EXPECT_TRUE(inspection.check(token));
    // Exactly two minutes after the grant, so the end itself is already outside it.
    clocks.mono += std::chrono::milliseconds(1);
    // The status shows it off, yet only a check forgets it.
    EXPECT_FALSE(inspection.shown().on);
    EXPECT_FALSE(inspection.shown().until);
    EXPECT_EQ(inspection.check(token).error(), off_text());
    // The check above has dropped the expired grant, so nothing is left to revoke. The order of
    // these lines matters.
    EXPECT_FALSE(inspection.revoke());

    auto again = inspection.grant(1);
    ASSERT_TRUE(again);
    // True once, for the grant it ends; the second call below finds none.
    EXPECT_TRUE(inspection.revoke());
    EXPECT_FALSE(inspection.shown().on);
    EXPECT_EQ(inspection.check(SecretReference::id(again->token.bytes())).error(), off_text());
    EXPECT_FALSE(inspection.revoke());
}

}  // namespace
