// Peers that cannot be read: which close reasons count, the cleaned detail,
// the sentences for the user, and the per-device record with its back-off
// on a clock the test moves.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "velkarond/peers/unreadable.hpp"

namespace {

using namespace std::chrono_literals;
using velkarond::unreadable::Classified;
using velkarond::unreadable::CloseReason;
using velkarond::unreadable::Key32;
using velkarond::unreadable::Unreadable;
using velkarond::unreadable::Unreadables;
using velkarond::unreadable::Wall;
namespace unreadable = velkarond::unreadable;

CloseReason theirs(const std::string& text) { return CloseReason::closed_by_peer(text); }

TEST(PeersUnreadableClassify, WhichClosesCountAndWhatTheySay) {
    struct Case {
        CloseReason reason;
        std::optional<Classified> want;
    };
    const std::vector<Case> cases = {
        {theirs("protocol violation: bad frame; velkaron 0.1.30"), Classified{"bad frame", true, "0.1.30"}},
        // The last marker counts; the version is trimmed.
        {theirs("protocol violation: a; velkaron b; velkaron  1.2 \t"), Classified{"a; velkaron b", true, "1.2"}},
        {theirs("protocol violation: bad frame"), Classified{"bad frame", true, std::nullopt}},
        // Versions that are not digits and dots, too long, or not led by a digit.
        {theirs("protocol violation: x; velkaron 0.1.31-rc1"), Classified{"x", true, std::nullopt}},
        {theirs("protocol violation: x; velkaron 12345678901234567"), Classified{"x", true, std::nullopt}},
        {theirs("protocol violation: x; velkaron 1234567890123456"), Classified{"x", true, "1234567890123456"}},
        {theirs("protocol violation: x; velkaron .1"), Classified{"x", true, std::nullopt}},
        {theirs("protocol violation: x; velkaron "), Classified{"x", true, std::nullopt}},
        {theirs("protocol violation: "), Classified{"", true, std::nullopt}},
        {theirs("protocol violation:bad"), std::nullopt},
        {theirs("going away"), std::nullopt},
        {CloseReason::protocol_violation("bad\tframe\n"), Classified{"bad frame", false, std::nullopt}},
        {CloseReason::protocol_violation("x; velkaron 0.1.30"), Classified{"x; velkaron 0.1.30", false, std::nullopt}},
        {CloseReason::closed_locally("protocol violation: x"), std::nullopt},
        {CloseReason::of(CloseReason::Kind::Idle), std::nullopt},
        {CloseReason::of(CloseReason::Kind::Replaced), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason.detail);
        EXPECT_EQ(unreadable::classify(c.reason), c.want);
        EXPECT_EQ(unreadable::reads_again(c.reason), !c.want.has_value());
    }
    EXPECT_TRUE(unreadable::reads_again(std::nullopt));
}

TEST(PeersUnreadablePlain, OneLineOfPrintableAsciiAtMost120) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"bad\n\tframe\r\n  here ", "bad frame here"},
        {"  \n lead", "lead"},
        {"caf\xc3\xa9 \xe2\x80\x83no-break\xc2\xa0space", "caf? no-break space"},  // U+2003 and U+00A0 are white space
        {"\x01\x7f\xff\xfe", "????"},                                                // controls and stray bytes
        {"emoji \xf0\x9f\x98\x80!", "emoji ?!"},
        {std::string(500, 'a'), std::string(120, 'a')},
        // Cut at 120, then the trailing space goes.
        {std::string(119, 'a') + " b", std::string(119, 'a')},
        {"", ""},
        {" \t ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(unreadable::plain(c.in), c.out);
    }
}

TEST(PeersUnreadableSays, SentencesByRelease) {
    struct Case {
        std::optional<std::string> version;
        bool theirs;
        std::string release;
        std::string want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, "0.1.31",
         "Desk cannot read what this Velkaron (0.1.31) sends: it runs another release. Update the older of the two to sync."},
        {std::nullopt, false, "0.1.31",
         "Desk speaks a Velkaron this one (0.1.31) cannot read: it runs another release. Update the older of the two to sync."},
        {"0.1.30", true, "0.1.31", "Desk speaks an older Velkaron (0.1.30). Update it to sync."},
        {"0.1.32", true, "0.1.31",
         "Desk speaks a newer Velkaron (0.1.32) than this device (0.1.31). Update this device to sync."},
        {"0.1.31", true, "0.1.31",
         "Desk sent something this device cannot read, though both run Velkaron 0.1.31. They do not sync."},
        // A prefix is the smaller; numbers, not texts, are compared.
        {"0.1.31", true, "0.1.31.0", "Desk speaks an older Velkaron (0.1.31). Update it to sync."},
        {"0.1.100", true, "0.1.31",
         "Desk speaks a newer Velkaron (0.1.100) than this device (0.1.31). Update this device to sync."},
        // A run too large for 64 bits is dropped.
        {"0.99999999999999999999.1", true, "0.1",
         "Desk sent something this device cannot read, though both run Velkaron 0.99999999999999999999.1. They do not sync."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        Unreadable record;
        record.version = c.version;
        record.theirs = c.theirs;
        EXPECT_EQ(unreadable::says(record, "Desk", c.release), c.want);
    }
}

// A table on a clock the test moves.
class PeersUnreadables : public ::testing::Test {
  protected:
    Unreadables::Clock clock() {
        return {[this] { return mono; }, [this] { return wall; }};
    }
    std::optional<Unreadable> close_with(const std::string& version, const Key32& link) {
        return table.closed(device, link, theirs("protocol violation: bad frame; velkaron " + version));
    }

    unreadable::Mono::time_point mono = unreadable::Mono::time_point{} + 1000h;
    Wall::time_point wall = Wall::time_point{} + 1'700'000'000s;
    Unreadables table{clock()};
    Key32 device{1};
    Key32 link{2};
};

TEST_F(PeersUnreadables, ReportsNewRecordsAndReleaseChangesWithTheirBackoff) {
    EXPECT_TRUE(table.due(device, link));
    auto first = close_with("0.1.30", link);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->reason, "bad frame");
    EXPECT_TRUE(first->theirs);
    EXPECT_EQ(first->version, "0.1.30");
    EXPECT_EQ(first->since, 1'700'000'000u);
    EXPECT_EQ(first->backoff.delay, unreadable::Mono::duration(30s));

    auto shown = table.of(device, "Desk");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->retry_in_s, 30u);
    EXPECT_EQ(shown->says, "Desk speaks an older Velkaron (0.1.30). Update it to sync.");
    EXPECT_EQ(shown->since, 1'700'000'000u);
    EXPECT_EQ(shown->version, "0.1.30");

    // Inside the back-off the device is not due; the same failure again
    // doubles it and is not reported.
    mono += 29s;
    EXPECT_FALSE(table.due(device, link));
    mono += 1s;
    EXPECT_TRUE(table.due(device, link));
    for (auto want : {60s, 120s, 240s, 480s, 900s, 900s}) {
        wall += 100s;
        EXPECT_FALSE(close_with("0.1.30", link));
        EXPECT_EQ(table.get(device)->backoff.delay, unreadable::Mono::duration(want));
    }
    EXPECT_EQ(table.get(device)->since, 1'700'000'000u);
    EXPECT_EQ(table.of(device, "Desk")->retry_in_s, 900u);

    // A newer release is reported again and starts over at 30 s.
    auto newer = close_with("0.1.32", link);
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->backoff.delay, unreadable::Mono::duration(30s));
    EXPECT_EQ(table.of(device, "Desk")->says,
              "Desk speaks a newer Velkaron (0.1.32) than this device (0.1.31). Update this device to sync.");

    // A close without a version keeps the stored one and is not reported.
    EXPECT_FALSE(table.closed(device, link, theirs("protocol violation: other")));
    EXPECT_EQ(table.get(device)->version, "0.1.32");
    EXPECT_EQ(table.get(device)->reason, "other");
}

TEST_F(PeersUnreadables, LinkKeyChangesNetworkChangesAndSyncs) {
    ASSERT_TRUE(close_with("0.1.30", link));
    (void)close_with("0.1.30", link);
    EXPECT_FALSE(table.due(device, link));
    // A device whose link key changed is due at once, and its next failure
    // starts again at 30 s.
    Key32 other{3};
    EXPECT_TRUE(table.due(device, other));
    EXPECT_EQ(table.get(device)->link_key, other);
    EXPECT_FALSE(close_with("0.1.30", other));
    EXPECT_EQ(table.get(device)->backoff.delay, unreadable::Mono::duration(30s));
    // A failure under yet another key clears the back-off before doubling.
    (void)close_with("0.1.30", link);
    EXPECT_EQ(table.get(device)->backoff.delay, unreadable::Mono::duration(30s));

    (void)close_with("0.1.30", link);
    table.network_changed();
    EXPECT_TRUE(table.due(device, link));
    EXPECT_EQ(table.of(device, "Desk")->retry_in_s, 0u);
    (void)close_with("0.1.30", link);
    EXPECT_EQ(table.get(device)->backoff.delay, unreadable::Mono::duration(30s));

    // Reasons that do not classify never make or change a record.
    Key32 quiet{9};
    EXPECT_FALSE(table.closed(quiet, link, CloseReason::of(CloseReason::Kind::Idle)));
    EXPECT_FALSE(table.get(quiet));

    EXPECT_TRUE(table.synced(device));
    EXPECT_FALSE(table.synced(device));
    EXPECT_FALSE(table.of(device, "Desk"));
    EXPECT_TRUE(table.due(device, link));
}

TEST_F(PeersUnreadables, OwnViolationsAndVersionlessSentences) {
    auto mine = table.closed(device, link, CloseReason::protocol_violation("bad frame"));
    ASSERT_TRUE(mine);
    EXPECT_FALSE(mine->theirs);
    EXPECT_EQ(table.of(device, "Desk")->says,
              "Desk speaks a Velkaron this one (0.1.31) cannot read: it runs another release. Update the older of "
              "the two to sync.");
    Key32 second{4};
    auto rc = table.closed(second, link, theirs("protocol violation: x; velkaron 0.1.31-rc1"));
    ASSERT_TRUE(rc);
    EXPECT_FALSE(rc->version);
    EXPECT_EQ(table.of(second, "Desk")->says,
              "Desk cannot read what this Velkaron (0.1.31) sends: it runs another release. Update the older of "
              "the two to sync.");
}

}  // namespace
