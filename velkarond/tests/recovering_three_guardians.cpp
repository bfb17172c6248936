// Pat lost both her devices; on a new device N she recovers through two of
// her three guardians, every step a request over a control socket: N
// starts with g1's recovery invitation, g2 accepts the helper's own
// invitation for pat, the helper builds the recover entry from what the
// guardians carried and carries it to both; g1 and g2 endorse, each learns
// of the other's endorsement through the helper, and they confirm once the
// delay is over. Pat's log then holds the recovery in effect, as both
// guardians and the helper see it.

#include <gtest/gtest.h>

#include "velkarond/tests/log_capture.hpp"
#include "velkarond/tests/recovery_three_guardians.hpp"

namespace {

namespace recovering_three_guardians {

using namespace recovery_three_guardians;

class RecoveringThreeGuardians : public RecoveryThreeGuardians {};

TEST_F(RecoveringThreeGuardians, TwoOfThreeEndorseAndConfirmAfterTheDelay) {
    velkarond_test::LogCapture rounds({"velkarond::recovering"}, spdlog::level::debug, 8192, true);
    velkarond_test::LogCapture told({"velkarond::guardians"}, spdlog::level::info, 2048, true);
    const auto started = start_recovery();
    ASSERT_TRUE(started);
    const std::string fingerprint = started->fingerprint;
    ASSERT_TRUE(started->identity);
    EXPECT_TRUE(std::ranges::equal(*started->identity, pat->log.id()));
    const auto record = velkarond::recovering::load(*n);
    ASSERT_TRUE(record);
    EXPECT_EQ(std::ranges::count(record->words.view(), ' '), 23) << "24 words";
    EXPECT_TRUE(std::filesystem::exists(pn.recovery_helper()));
    const auto helper = helper_of_n();
    ASSERT_TRUE(helper);
    EXPECT_TRUE(std::ranges::any_of(helper->hub->core()->contacts(),
                                    [&](const auto& c) { return c.identity == personas[1]; }))
        << "the helper is a contact of g1's persona";
    const auto accepted = accepts_helper(2);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->recovery_of && std::ranges::equal(*accepted->recovery_of, pat->log.id()));

    // The helper builds the entry from what the guardians' main instances
    // keep of pat's log: her devices are gone and the personas hold none.
    const auto asked = "recovery asked for, removing all " + std::to_string(pats_keys) +
                       " of the person's devices; fingerprint " + fingerprint;
    ASSERT_TRUE(tended_until(90s, [&] { return !rounds.containing(asked).empty(); }))
        << ::testing::PrintToString(rounds.lines());
    ASSERT_TRUE(velkarond::recovering::load(*n)->entry);
    const auto entry = velkarond::recovering::entry_of(*velkarond::recovering::load(*n));
    ASSERT_TRUE(entry);
    EXPECT_EQ(velkarond::recovering::load(*n)->forgotten.size(), pats_keys);
    ASSERT_TRUE(tended_until(60s, [&] { return shown(1, fingerprint) && shown(2, fingerprint); }))
        << "the guardians show the fingerprint N showed";
    // The helper marks what it carried once the write is back.
    EXPECT_TRUE(within(10s, [&] {
        auto held = velkarond::daemon::lock(helper->seen_mutex);
        return helper->seen.size() == 2 &&
               std::ranges::all_of(helper->seen, [&](const auto& carried) { return carried.second.contains(entry->id()); });
    })) << "each relationship got the recover entry";
    EXPECT_FALSE(shown(3, fingerprint)) << "g3 never met the helper";

    // Each endorses; each comes to count the other's through the helper.
    ASSERT_TRUE(two_endorse(fingerprint)) << "the endorsements the helper carried count";
    const auto early = confirm(1, fingerprint);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().second, "The wait is not over: you can confirm in 2 seconds");

    clock_passes(2000ms);
    for (std::size_t i : {1u, 2u}) {
        const auto confirmed = confirm(i, fingerprint);
        ASSERT_TRUE(confirmed) << name(i) << ": " << confirmed.error().second;
    }
    EXPECT_TRUE(tended_until(60s, [&] {
        const auto one = shown(1, fingerprint);
        const auto two = shown(2, fingerprint);
        return one && two && one->confirmed == 2 && two->confirmed == 2 && one->in_effect && two->in_effect;
    })) << "each guardian's copy holds both confirmations";
    const std::set<Key32> both{personas[1], personas[2]};
    EXPECT_TRUE(tended_until(60s, [&] {
        const auto log = helpers_log();
        return log && confirmed_in(*log, entry->id()) == both;
    })) << "the helper gathered both confirmations";

    // Each guardian took the recovery in and announced it once.
    EXPECT_EQ(told.containing("a recovery of pat was asked for; fingerprint " + fingerprint).size(), 2u);
    EXPECT_EQ(rounds.containing(asked).size(), 1u) << "the entry is built once";
}

}  // namespace recovering_three_guardians

}  // namespace
