// Devices killed (SIGKILL) one after the other and started again at once:
// the one that stayed up still holds its session to the killed process, and
// the restarted one must be reconnected at once, not after that stale
// session's ping limit.

#include "velkarond/tests/devices/bed.hpp"

namespace {

using namespace testbed;

using CrashReconnect = Bed;

// The optimised program agrees within 2 s; the sanitizer tree's, on a loaded
// machine, has taken longer, and 6 s still tells a prompt reconnection from
// one that waits out the stale session.
const std::chrono::seconds AGREE_WITHIN{sanitized() ? 6 : 2};

TEST_F(CrashReconnect, DevicesAgreeWithinTwoSecondsOfEveryRestart) {
    const Two two = desk_and_laptop();
    ASSERT_FALSE(HasFailure());
    Device& desk = two.desk;
    Device& laptop = two.laptop;
    const std::string key = own_key(desk);
    std::vector<Heads> heads{Heads(desk), Heads(laptop)};
    std::string shown;
    ASSERT_TRUE(eventually([&] { return heads_agree(heads, &shown); })) << shown;

    // Killing each in turn leaves the survivor holding the session it dialled
    // itself after its own restart: the older session of a race, whichever
    // of the two has the smaller key.
    for (int round = 0; round < 20; ++round) {
        Device& killed = round % 2 == 0 ? laptop : desk;
        Device& up = round % 2 == 0 ? desk : laptop;
        killed.kill();
        // A write the killed device has to fetch once it is back.
        ASSERT_TRUE(rename(up, key, "Desk " + std::to_string(round))) << "round " << round;
        ASSERT_EQ(killed.start(), "") << "round " << round;
        EXPECT_TRUE(eventually([&] { return heads_agree(heads, &shown); }, AGREE_WITHIN))
            << "round " << round << ": no agreement " << AGREE_WITHIN.count() << " s after " << killed.name()
            << " came back\n"
            << shown;
        if (HasFailure()) break;
    }
}

}  // namespace
