// The standing of a recovery over what a helper gathered: the guardians
// who endorsed and confirmed under the policy the recover entry names,
// its threshold, and whether the recovery is in effect.

#include <gtest/gtest.h>

#include "velkarond/recovering/status.hpp"
#include "velkarond/tests/recovering_guarded.hpp"

namespace {

namespace recovering_standing {

namespace recovering = velkarond::recovering;

TEST(RecoveringStanding, CountsActsUnderThePolicyTheEntryNames) {
    struct Case {
        std::size_t endorsed, confirmed;
        bool in_effect;
    };
    for (const auto& c : {Case{2, 1, false}, Case{0, 0, false}, Case{3, 2, true}}) {
        SCOPED_TRACE(std::to_string(c.endorsed) + " endorsed, " + std::to_string(c.confirmed) + " confirmed");
        const auto made = recovering_guarded::guarded(6, c.endorsed, c.confirmed);
        const auto s = recovering::standing_of(made.gathered, 3, made.person, &made.recover);
        EXPECT_EQ(s.guardians, 3u);
        EXPECT_EQ(s.endorsed, c.endorsed);
        EXPECT_EQ(s.confirmed, c.confirmed);
        EXPECT_EQ(s.threshold, 2u);
        EXPECT_EQ(s.in_effect, c.in_effect);
        ASSERT_TRUE(s.log);
        EXPECT_EQ(s.log->id(), made.person);
    }
    // Without the recover entry nothing is counted, though the log builds.
    const auto made = recovering_guarded::guarded(6, 2, 2);
    const auto none = recovering::standing_of(made.gathered, 3, made.person, nullptr);
    EXPECT_EQ(none.endorsed, 0u);
    EXPECT_EQ(none.threshold, 0u);
    EXPECT_FALSE(none.in_effect);
    EXPECT_TRUE(none.log);
}

}  // namespace recovering_standing

}  // namespace
