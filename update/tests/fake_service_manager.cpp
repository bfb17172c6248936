// The fake user manager is shared by the deployment tests; these pin down the
// answers they rely on.

#include "update/tests/fake_service_manager.hpp"

#include <gtest/gtest.h>

#include "update/ctx.hpp"
#include "update/tests/scratch.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velkaron_update::system;
using velkaron_update::testing::FakeServiceManager;
using velkaron_update::testing::ScratchDir;
namespace fs = std::filesystem;

// Drives the fake through Ctx, so both its answers and the error texts built from them are pinned
// down. Each test begins with make, which lays out a scratch installation around a real child
// program and hands the fake to ctx.runner; the reference it returns is for looking at the fake's
// state. The unit file is left to the tests, because commands behave differently without it.
// Children are real processes, so a state that follows an exit is polled for rather than checked
// at once.
class UpdateFakeServiceManager : public ::testing::Test {
  protected:
    FakeServiceManager& make(const std::string& how,
                             FakeServiceManager::Manager manager = FakeServiceManager::Manager::Running) {
        paths = {dir / "bin", dir / "data", dir / "config", dir / "units", dir / "dev"};
        fs::create_directories(paths.bin_dir);
        fs::create_directories(paths.unit_dir);
        fs::copy_file(velkaron_update::testing::beside_test_program(VELKARON_TEST_CHILD), paths.bin());
        FakeServiceManager::Options options;
        options.restart_delay = 20ms;
        // The start interval keeps its default of 300,000 ms, so the starts of a test shorter than
        // that all count towards these three.
        options.start_limit_burst = 3;
        options.manager = manager;
        // Reaches only the daemon the fake spawns; programs that run passes on to the real runner
        // do not get it.
        options.environment["VELKARON_TEST_DAEMON"] = how;
        auto fake = std::make_unique<FakeServiceManager>(paths, options);
        // Taken before the move. Moving the unique_ptr does not move the object, so the reference
        // holds for as long as ctx.runner keeps the fake.
        FakeServiceManager& seen = *fake;
        ctx.runner = std::move(fake);
        return seen;
    }

    // Waits for the fake's state with a generous deadline.
    static bool reaches(const FakeServiceManager& fake, const std::string& state) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            // A state that comes and goes between two looks can be missed, so this suits states
            // that last, such as "failed", and not the 20 ms of "activating".
            if (fake.active_state() == state) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Members are destroyed in reverse order: ctx goes first, and the fake's destructor stops the
    // child before the scratch folder goes.
    ScratchDir dir;
    velkaron_update::paths::Paths paths;
    Ctx ctx;
};

TEST_F(UpdateFakeServiceManager, NeedsTheUnitFileAndRunsTheInstalledProgram) {
    FakeServiceManager& fake = make("up");
    EXPECT_TRUE(ctx.have_user_systemd());
    EXPECT_EQ(ctx.systemctl_ok({"enable", "velkaron.service"}).error().message(),
              "systemctl --user enable velkaron.service failed: Failed to enable unit: Unit file "
              "velkaron.service does not exist.");
    // A start refused for want of a unit file leaves the state "inactive", not "failed".
    EXPECT_FALSE(ctx.systemctl_ok({"start", "velkaron.service"}));
    EXPECT_EQ(ctx.service_state(), "inactive");

    // The fake looks only at whether this file exists; its text is not read.
    velkaron_update::testing::write_file(paths.unit_file(), "[Service]\n");
    ASSERT_TRUE(ctx.systemctl_ok({"daemon-reload"}));
    ASSERT_TRUE(ctx.systemctl_ok({"enable", "velkaron.service"}));
    EXPECT_TRUE(fake.enabled());
    ASSERT_TRUE(ctx.systemctl_ok({"start", "velkaron.service"}));
    EXPECT_EQ(ctx.service_state(), "active");
    const pid_t first = fake.main_pid();
    EXPECT_GT(first, 0);
    ASSERT_TRUE(ctx.systemctl_ok({"restart", "velkaron.service"}));
    EXPECT_NE(fake.main_pid(), first);
    EXPECT_EQ(fake.restarts(), 0u) << "a restart by hand is not counted";

    ASSERT_TRUE(ctx.systemctl_ok({"disable", "--now", "velkaron.service"}));
    EXPECT_FALSE(fake.enabled());
    EXPECT_EQ(ctx.service_state(), "inactive");
    // The refused start above counts as well, since calls are recorded before they are answered.
    // The restart is counted under its own verb.
    EXPECT_EQ(fake.count("start"), 2u);
}

TEST_F(UpdateFakeServiceManager, AFailingServiceRestartsUntilTheStartLimit) {
    FakeServiceManager& fake = make("exit:0:1");
    velkaron_update::testing::write_file(paths.unit_file(), "[Service]\n");
    ASSERT_TRUE(ctx.systemctl_ok({"start", "velkaron.service"}));
    ASSERT_TRUE(reaches(fake, "failed"));
    // One start by hand and two automatic ones use up the limit of three. The next attempt is
    // refused and turns the state to "failed" without being counted.
    EXPECT_EQ(fake.starts(), 3u);
    EXPECT_EQ(fake.restarts(), 2u);
    EXPECT_EQ(ctx.systemctl({"show", "velkaron.service", "--property=ActiveState,MainPID"})->stdout,
              "ActiveState=failed\nMainPID=0\n");
    EXPECT_FALSE(ctx.systemctl_ok({"restart", "velkaron.service"})) << "start limit hit";
    ASSERT_TRUE(ctx.systemctl_ok({"reset-failed", "velkaron.service"}));
    EXPECT_EQ(ctx.service_state(), "inactive");
    // Works because reset-failed also forgot the earlier start times; clearing the state alone
    // would leave the limit hit.
    EXPECT_TRUE(ctx.systemctl_ok({"start", "velkaron.service"}));
}

TEST_F(UpdateFakeServiceManager, ACleanExitIsNotRestarted) {
    FakeServiceManager& fake = make("exit:0:0");
    velkaron_update::testing::write_file(paths.unit_file(), "[Service]\n");
    ASSERT_TRUE(ctx.systemctl_ok({"start", "velkaron.service"}));
    // "inactive" was also the state before the start, but start sets "active" before it returns,
    // so seeing it now means the exit was noticed.
    ASSERT_TRUE(reaches(fake, "inactive"));
    EXPECT_EQ(fake.starts(), 1u);
}

TEST_F(UpdateFakeServiceManager, AManagerThatCannotBeReached) {
    make("up", FakeServiceManager::Manager::NoBus);
    EXPECT_FALSE(ctx.have_user_systemd());
    EXPECT_EQ(ctx.systemctl_ok({"daemon-reload"}).error().message(),
              "systemctl --user daemon-reload failed: Failed to connect to bus: No medium found");
}

TEST_F(UpdateFakeServiceManager, NoSystemctlAndScriptedTools) {
    FakeServiceManager& fake = make("up", FakeServiceManager::Manager::Missing);
    EXPECT_FALSE(ctx.have_user_systemd());
    // With no systemctl to run there is no state to read, which differs from a manager that
    // answers "inactive".
    EXPECT_EQ(ctx.service_state(), "unknown");
    EXPECT_FALSE(ctx.runner->run("loginctl", {"show-user"}, 10s)) << "no script: cannot start";
    fake.script("loginctl", Output{"no\n", "", true});
    EXPECT_EQ(ctx.runner->run("loginctl", {"show-user"}, 10s)->stdout, "no\n");
    // Any other program runs for real.
    EXPECT_EQ(ctx.binary_version(paths.bin()).value(), "0.0.0");
}

}  // namespace
