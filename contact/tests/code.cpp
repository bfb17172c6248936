/*
 * Checks pairing codes as text and as values: different spellings of one code must parse to the
 * same value, malformed ones must fail alike, and generated codes must survive a round trip. The
 * debug form is checked to show the channel without the words.
 */
#include "contact/code.hpp"

#include <gtest/gtest.h>

namespace {

using velkaron_contact::code::PairingCode;
namespace bip39 = velkaron_crypto::bip39;

TEST(ContactPairingCode, ParsingForgivesLayoutOnly) {
    const std::string canonical = "7-abandon-ability-able";
    const auto want = PairingCode::parse(canonical);
    ASSERT_TRUE(want);
    EXPECT_EQ(want->channel(), 7);
    EXPECT_EQ(want->to_string(), canonical);
    struct Case {
        const char* text;
        bool ok;
    };
    // Case, separators, a plus sign and leading zeros are forgiven, but words must be complete.
    // 1000 is one past the top channel, and 65536 would wrap to 0 in 16 bits, so the range must be
    // checked before narrowing.
    const std::vector<Case> cases = {
        {" \t7-abandon-ability-able\t ", true},
        {"7 ABANDON  Ability\table", true},
        {"+7-abandon-ability-able", true},
        {"007-abandon-ability-able", true},
        {"-7--abandon-ability-able-", true},
        {"7\xC2\xA0" "abandon ability able", true},  // no-break space separates too
        {"abandon-ability-able", false},
        {"7-abandon-ability-able-about", false},
        {"7-abandon-ability-abl", false},  // a prefix, unique or not
        {"7-aban-ability-able", false},
        {"+-abandon-ability-able", false},
        {"1000-abandon-ability-able", false},
        {"65536-abandon-ability-able", false},
        {"7a-abandon-ability-able", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto r = PairingCode::parse(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (c.ok && r) {
            EXPECT_EQ(*r, *want) << c.text;
        }
        if (!r) {
            // Every refusal has the same message, whichever part was wrong.
            EXPECT_EQ(r.error().message(), "not a pairing code");
        }
    }
    // The upper end: the highest channel with the last word of the list.
    const auto top = PairingCode::parse("999-zoo-zoo-zoo");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->to_string(), "999-zoo-zoo-zoo");
}

TEST(ContactPairingCode, GeneratedCodesRoundTripAndHideTheirWords) {
    for (int i = 0; i < 200; ++i) {
        const auto c = PairingCode::generate();
        EXPECT_LT(c.channel(), 1000);
        const auto back = PairingCode::parse(c.to_string());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c);
        // The whole debug form: the channel and nothing of the words.
        EXPECT_EQ(c.debug(), "PairingCode { channel: " + std::to_string(c.channel()) + ", .. }");
    }
    // The numbers after the channel index the word list from zero. The password joins the words
    // with spaces and leaves out the channel.
    EXPECT_EQ(PairingCode(5, 0, 1, 2).password().view(), "abandon ability able");
}

}  // namespace
