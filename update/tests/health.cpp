#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "update/ctx.hpp"
#include "update/tests/fake_service_manager.hpp"
#include "update/tests/scratch.hpp"
#include "update/tests/scripted_runner.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velkaron_update::system;
using velkaron_update::testing::Call;
using velkaron_update::testing::FakeServiceManager;
using velkaron_update::testing::output;
using velkaron_update::testing::ScratchDir;
using velkaron_update::testing::ScriptedRunner;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// --- The rule, on scripted readings --------------------------------------

struct Look {
    const char* state;
    int pid;
    int restarts;
};

// Answers `show` with the looks in turn (the last one repeats) and
// `is-active` with the state of the last look given.
class Looks {
  public:
    explicit Looks(std::vector<Look> looks) : looks_(std::move(looks)) {}
    ScriptedRunner::Answer operator()(const Call& call) {
        if (call.args.at(1) == "is-active") return output(std::string(last_.state) + "\n", "", false);
        if (call.args.at(1) != "show") return output("", "unexpected", false);
        last_ = looks_[std::min(next_++, looks_.size() - 1)];
        if (last_.pid < 0) return output("", "Failed to get properties\n", false);
        return output("ActiveState=" + std::string(last_.state) + "\nMainPID=" +
                          std::to_string(last_.pid) + "\nNRestarts=" +
                          std::to_string(last_.restarts) + "\n",
                      "", true);
    }

  private:
    std::vector<Look> looks_;
    std::size_t next_ = 0;
    Look last_{"unknown", 0, 0};
};

struct HealthCtx {
    Ctx ctx;
    ScriptedRunner* runner;
    std::size_t shows() const {
        std::size_t n = 0;
        for (const Call& c : runner->calls()) n += c.args.at(1) == "show";
        return n;
    }
};

HealthCtx health_ctx(std::vector<Look> looks, Seconds timeout, std::chrono::milliseconds poll,
                  std::chrono::milliseconds settle) {
    auto runner = std::make_unique<ScriptedRunner>(Looks(std::move(looks)));
    ScriptedRunner* seen = runner.get();
    Ctx ctx;
    ctx.health_timeout = timeout;
    ctx.health_poll = poll;
    ctx.settle_time = settle;
    ctx.runner = std::move(runner);
    return {std::move(ctx), seen};
}

TEST(UpdateHealthRule, OneMainProcessWithNoNewRestartIsHealthy) {
    struct Case {
        const char* what;
        std::vector<Look> looks;
        std::size_t readings;  // taken until healthy
    };
    const Case cases[] = {
        {"up from the start", {{"active", 100, 0}}, 2},
        {"a new main process starts the settling again",
         {{"active", 100, 0}, {"active", 101, 0}}, 3},
        {"a restart with the same process id is seen by its count",
         {{"active", 100, 0}, {"active", 100, 1}}, 3},
        {"a reading that is not active in between",
         {{"active", 100, 0}, {"activating", 0, 1}, {"active", 100, 1}}, 4},
        {"a reading that cannot be taken", {{"active", 100, 0}, {"x", -1, 0}, {"active", 100, 0}},
         4},
        {"active with no main process is not up",
         {{"active", 0, 0}, {"active", 0, 0}, {"active", 7, 0}}, 4},
        {"the restart count of a run may be any", {{"active", 100, 3}}, 2},
    };
    for (const Case& c : cases) {
        auto s = health_ctx(c.looks, Seconds(60), 0ms, 0ms);
        EXPECT_TRUE(s.ctx.wait_service_healthy()) << c.what;
        EXPECT_EQ(s.shows(), c.readings) << c.what;
        const Call& first = s.runner->calls().at(0);
        EXPECT_EQ(first.program, "systemctl");
        EXPECT_EQ(first.args, (std::vector<std::string>{"--user", "show", "velkaron.service",
                                                        "--property=ActiveState,MainPID,NRestarts"}));
        EXPECT_EQ(first.limit, 60s);
    }
}

TEST(UpdateHealthRule, TimeoutZeroTakesOneReading) {
    auto s = health_ctx({{"active", 100, 0}}, Seconds(0), 1000ms, 5000ms);
    const auto r = s.ctx.wait_service_healthy();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "active");
    EXPECT_EQ(s.shows(), 1u);
    EXPECT_EQ(s.runner->calls().back().args,
              (std::vector<std::string>{"--user", "is-active", "velkaron.service"}));
}

TEST(UpdateHealthRule, NeverUpEndsAtTheDeadlineWithTheStateRead) {
    auto s = health_ctx({{"failed", 0, 5}}, Seconds(1), 50ms, 0ms);
    const auto started = Clock::now();
    const auto r = s.ctx.wait_service_healthy();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed");
    EXPECT_GE(Clock::now() - started, 1s);
}

TEST(UpdateHealthRule, HealthyOnlyOnceTheSettleTimeHasPassed) {
    auto s = health_ctx({{"active", 100, 0}}, Seconds(60), 20ms, 300ms);
    const auto started = Clock::now();
    ASSERT_TRUE(s.ctx.wait_service_healthy());
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_GE(s.shows(), 2u);
}

TEST(UpdateHealthRule, TheSettleTimeIsCutToTheTimeout) {
    // A settle time past the time-out would make every wait fail; the last
    // reading, at the deadline, completes it.
    auto s = health_ctx({{"active", 100, 0}}, Seconds(1), 200ms, 5000ms);
    const auto started = Clock::now();
    ASSERT_TRUE(s.ctx.wait_service_healthy());
    EXPECT_GE(Clock::now() - started, 1s);
}

// --- With a service that really runs -------------------------------------

class UpdateHealthService : public ::testing::Test {
  protected:
    // The installed program is the test child; `how` is what its daemon does.
    FakeServiceManager& start(const std::string& how, Seconds timeout,
                              std::chrono::milliseconds settle) {
        velkaron_update::paths::Paths paths{dir / "bin", dir / "data", dir / "config",
                                            dir / "units", dir / "dev"};
        fs::create_directories(paths.bin_dir);
        fs::create_directories(paths.unit_dir);
        velkaron_update::testing::write_file(paths.unit_file(), "[Service]\n");
        fs::copy_file(velkaron_update::testing::beside_test_program(VELKARON_TEST_CHILD), paths.bin());
        FakeServiceManager::Options options;
        options.restart_delay = 50ms;
        options.environment["VELKARON_TEST_DAEMON"] = how;
        auto fake = std::make_unique<FakeServiceManager>(paths, options);
        FakeServiceManager& seen = *fake;
        ctx.paths = paths;
        ctx.health_timeout = timeout;
        ctx.health_poll = 50ms;
        ctx.settle_time = settle;
        ctx.runner = std::move(fake);
        EXPECT_TRUE(ctx.systemctl_ok({"start", "velkaron.service"}));
        return seen;
    }

    ScratchDir dir;
    Ctx ctx;
};

TEST_F(UpdateHealthService, StayingUpIsHealthyOnceSettled) {
    FakeServiceManager& fake = start("up", Seconds(60), 400ms);
    const auto started = Clock::now();
    ASSERT_TRUE(ctx.wait_service_healthy());
    EXPECT_GE(Clock::now() - started, 400ms);
    EXPECT_EQ(fake.active_state(), "active");
    EXPECT_EQ(fake.restarts(), 0u);
}

TEST_F(UpdateHealthService, ExitingAtOnceIsNotHealthy) {
    FakeServiceManager& fake = start("exit:0:1", Seconds(2), 1000ms);
    const auto r = ctx.wait_service_healthy();
    ASSERT_FALSE(r);
    // Whatever the restarts have reached by the deadline.
    EXPECT_TRUE(r.error() == "failed" || r.error() == "activating" || r.error() == "active")
        << r.error();
    EXPECT_GE(fake.starts(), 2u);
}

// A simple service reads active as soon as it is forked: one that dies a
// little after two polls gives two active readings in a row.
TEST_F(UpdateHealthService, ExitingAfterTwoPollsIsNotHealthy) {
    for (const char* how : {"exit:150:1", "crash:150", "exit:150:0"}) {
        FakeServiceManager& fake = start(how, Seconds(2), 1000ms);
        const auto r = ctx.wait_service_healthy();
        ASSERT_FALSE(r) << how;
        EXPECT_GE(fake.starts(), std::string_view(how).ends_with(":0") ? 1u : 2u) << how;
        fs::remove_all(dir.path() / "bin");
    }
}

TEST_F(UpdateHealthService, ARestartIsSeenAndSettledAgain) {
    const fs::path mark = dir / "crashed-once";
    FakeServiceManager& fake = start("once:" + mark.string() + ":100:1", Seconds(60), 1000ms);
    ASSERT_TRUE(ctx.wait_service_healthy());
    EXPECT_TRUE(fs::exists(mark));
    EXPECT_EQ(fake.restarts(), 1u) << "healthy before the first process ended";
    EXPECT_EQ(fake.active_state(), "active");
}

}  // namespace
