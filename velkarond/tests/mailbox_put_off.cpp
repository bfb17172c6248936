// The reach write back-off and the pending no set kept across restarts.

#include <gtest/gtest.h>

#include "encoding/text.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/mailbox_answer.hpp"

namespace mailbox_put_off_test {

namespace mb = velkarond::mailbox;
using namespace std::chrono_literals;
using velkaron_encoding::text::hex;
// Steps a back-off table through a made-up clock, then drives a mailbox's pending set through its
// file on disk. Every instant is passed to the table as an argument, so no test has to wait. The
// second test reads the file after each change and loads the directory again to see what survived.
mb::Id32 id(std::uint8_t n) { return velkarond::tests::mailbox_doubles::filled<32>(n); }

TEST(MailboxPutOff, DelaysDoubleFromAMinuteToAnHourAndResetWhenCleared) {
    mb::PutOffs table;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
    auto now = t0;
    // 1920s doubled would be 3840s, so the seventh delay is cut to 3600s and the two after it show
    // that it stays there.
    const std::vector<std::chrono::seconds> want{60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s, 3600s};
    for (const auto delay : want) {
        EXPECT_EQ(table.put_off(id(1), now), delay);
        EXPECT_TRUE(table.is_put_off(id(1), now));
        // The end is exclusive: with the first delay of 60s the key is still held one nanosecond
        // before 60s and free at exactly 60s.
        EXPECT_TRUE(table.is_put_off(id(1), now + delay - 1ns));
        EXPECT_FALSE(table.is_put_off(id(1), now + delay));
        EXPECT_FALSE(table.is_put_off(id(2), now)) << "another key is not put off";
        now += delay;
    }
    // An expired entry stays: the next failure doubles the old delay.
    EXPECT_EQ(table.delay(id(1)), std::chrono::steady_clock::duration(3600s));
    table.clear(id(1));
    EXPECT_FALSE(table.delay(id(1)));
    EXPECT_FALSE(table.is_put_off(id(1), now));
    EXPECT_EQ(table.put_off(id(1), now), std::chrono::steady_clock::duration(60s));
}

TEST(MailboxPutOff, APendingNoIsSavedOnChangeOnlyAndSurvivesARestart) {
    TempDir dir;
    const auto file = dir / "mailbox" / "pending-no.json";
    {
        auto m = mb::Mailbox::load(dir / "mailbox");
        EXPECT_FALSE(m->set_pending(id(2), false)) << "removing what is absent changes nothing";
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(m->set_pending(id(9), true));
        EXPECT_TRUE(m->set_pending(id(2), true));
        // Id 9 went in first but id 2 is listed first: the file is in key order.
        EXPECT_EQ(read_file(file), "[\"" + hex(id(2)) + "\",\"" + hex(id(9)) + "\"]");
        EXPECT_EQ(mode_of(file) & 0777, 0600u);
        // With the file gone, a call that changes nothing must not bring it back, while the next
        // real change writes the whole set again.
        fs::remove(file);
        EXPECT_FALSE(m->set_pending(id(2), true)) << "adding twice changes nothing";
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(m->set_pending(id(9), false));
        EXPECT_EQ(read_file(file), "[\"" + hex(id(2)) + "\"]");
    }
    auto again = mb::Mailbox::load(dir / "mailbox");
    EXPECT_EQ(again->pending(), (std::set<mb::Id32>{id(2)}));
    EXPECT_TRUE(again->set_pending(id(2), false));
    EXPECT_EQ(read_file(file), "[]");
    EXPECT_TRUE(mb::Mailbox::load(dir / "mailbox")->pending().empty());
}

}  // namespace mailbox_put_off_test
