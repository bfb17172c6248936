// The thresholds `set` takes for two and three guardians: more than half of
// them and at most all. A refused threshold writes nothing, in the identity
// log or the account; one in range goes on to the next step.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "space/account.hpp"
#include "velkarond/guardians/choose.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"

namespace {

namespace guardians_thresholds {

namespace guardians = velkarond::guardians;
using velkaron_interface::Ref;
using velkarond::daemon::Key32;

// Runs guardians::set against a started hub to find which thresholds it refuses and that a refusal
// leaves no trace. Set-up installs an identity named Ada, starts the hub and writes three
// contacts, p1 to p3, which first(n) then refers to by name. These contacts have no persona, so
// each call in the table fails; the message tells whether it failed at the threshold or at a later
// step. The heads of the identity log and the account are compared around the refused calls.
class GuardiansThresholds : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto config = loopback_config();
        auto prepared = velkarond::setup::prepare(paths);
        ASSERT_TRUE(prepared) << prepared.error().message();
        ASSERT_TRUE(velkarond::setup::install(paths, std::move(*prepared), config, "Ada"));
        auto started = start_hub(runtime, paths, config);
        ASSERT_TRUE(started) << started.error().message();
        hub = *started;
        // The account id exists only once the hub is up, and the contacts below are written into
        // that account.
        account = *hub->core()->account_id();
        // Three trusted contacts; the test asks nothing of their spaces.
        std::vector<velkarond::core::SpaceOp> ops;
        for (std::uint8_t i = 1; i <= 3; ++i) {
            Key32 person{};
            person.fill(i);
            Key32 space{};
            // Spaces get bytes 0x41 to 0x43 and people 1 to 3, so no space id equals a person's
            // id.
            space.fill(static_cast<std::uint8_t>(0x40 + i));
            ops.push_back(velkaron_space::account::create_contact(person, "p" + std::to_string(i), space, true, true));
        }
        ASSERT_TRUE(hub->write_and_push(account, std::move(ops)));
    }
    void TearDown() override { stop_hub(hub, runtime); }

    // Only p1 to p3 are written in SetUp, so n must be at most 3 for the names to be found.
    static std::vector<Ref> first(std::size_t n) {
        std::vector<Ref> out;
        for (std::size_t i = 1; i <= n; ++i) out.emplace_back(Ref::Name{"p" + std::to_string(i)});
        return out;
    }

    // Members are built in this order and destroyed in reverse: paths needs dir to exist, and the
    // hub pointer is released before the runtime it ran on.
    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkaron_platform::runtime::Runtime runtime{2, "thresholds-test"};
    std::shared_ptr<velkarond::daemon::Daemon> hub;
    Key32 account{};
};

TEST_F(GuardiansThresholds, MoreThanHalfAndAtMostAll) {
    const std::string two = "with 2 guardians the threshold is between 2 and 2: more than half of them";
    const std::string three = "with 3 guardians the threshold is between 2 and 3: more than half of them";
    struct Case {
        std::size_t guardians;
        std::optional<std::uint64_t> threshold;
        std::string refusal;  // empty: past the threshold step
    };
    // No threshold at all is let through like one in range. Rows with a refusal text all give a
    // threshold, which the dereference in the refused branch needs.
    const std::vector<Case> cases{
        {2, 0, two},          {2, 1, two}, {2, 3, two}, {2, 2, ""}, {2, std::nullopt, ""},
        {3, 0, three},        {3, 1, three}, {3, 4, three}, {3, 2, ""}, {3, 3, ""},
        {3, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Heads are read anew for each case, so a write by one case cannot be blamed on the next.
        const auto log_heads = hub->core()->identity->log.heads();
        const auto account_heads = hub->core()->heads(account);
        auto got = guardians::set(*hub, first(c.guardians), c.threshold, 2, std::nullopt);
        ASSERT_FALSE(got) << "no contact here has a persona";
        const auto text = velkarond::recovery::message(got.error());
        if (c.refusal.empty()) {
            // Here only the two range texts are ruled out, as the later step's message is not what
            // is tested. The 99 is just a label for a missing threshold.
            EXPECT_NE(text, two) << c.guardians << "/" << c.threshold.value_or(99);
            EXPECT_NE(text, three) << c.guardians << "/" << c.threshold.value_or(99);
        } else {
            EXPECT_EQ(text, c.refusal) << c.guardians << "/" << *c.threshold;
            // An appended entry would change the heads, so equal heads show that nothing was
            // written to the log, nor, below, to the account.
            EXPECT_EQ(hub->core()->identity->log.heads(), log_heads);
            EXPECT_EQ(hub->core()->heads(account), account_heads);
        }
    }
}

}  // namespace guardians_thresholds

}  // namespace
