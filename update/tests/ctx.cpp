/*
 * Runs the context's methods against a runner with scripted answers, so that no real program or
 * service manager is started, and checks both how an answer is read and which call was made.
 * scripted() builds the context and keeps a second pointer to the runner for looking at the
 * recorded calls. Settings from the environment are tested mostly through functions that take the
 * text directly, then once through the variable itself.
 */
#include "update/ctx.hpp"

#include <gtest/gtest.h>

#include "update/tests/scratch.hpp"
#include "update/tests/scripted_runner.hpp"

namespace {

using namespace velkaron_update::system;
using velkaron_update::error::Error;
using velkaron_update::testing::Call;
using velkaron_update::testing::output;
using velkaron_update::testing::ScriptedRunner;

// `ctx` owns the runner and `runner` merely looks at it, so it is valid as long as the context
// keeps that runner.
struct Scripted {
    Ctx ctx;
    ScriptedRunner* runner;
};

Scripted scripted(ScriptedRunner::Script script) {
    auto runner = std::make_unique<ScriptedRunner>(std::move(script));
    // Taken before the move; moving a unique_ptr leaves the object at the same address.
    ScriptedRunner* seen = runner.get();
    Ctx ctx;
    ctx.runner = std::move(runner);
    return {std::move(ctx), seen};
}

// The expected texts below contain the system's wording for this code, "No such file or
// directory".
const Error no_such_program = Error::io(std::make_error_code(std::errc::no_such_file_or_directory));

TEST(UpdateCtx, BinaryVersionReadsTheFirstLine) {
    struct Case {
        const char* what;
        ScriptedRunner::Answer answer;
        std::string expected;  // the version, or the error text
        bool ok;
    };
    const std::string p = "/b/velkaron";
    // The word and one space have to open the first line, and the rest is trimmed. "velkaron" with
    // three spaces therefore passes with an empty version, while the bare word fails. A later line
    // is not searched. When the program ran but failed, its trimmed error output is quoted; when
    // it could not run or timed out, the runner's error follows "could not run".
    const Case cases[] = {
        {"plain", output("velkaron 1.2.3\ncommit abc\n", "", true), "1.2.3", true},
        {"CRLF", output("velkaron 1.2.3\r\n", "", true), "1.2.3", true},
        {"no line end", output("velkaron 2.0.0-rc.1", "", true), "2.0.0-rc.1", true},
        {"three spaces give the empty version", output("velkaron   \n", "", true), "", true},
        {"the product word alone", output("velkaron\n", "", true),
         p + " version printed something unexpected", false},
        {"empty output", output("", "", true), p + " version printed something unexpected",
         false},
        {"another program", output("other 1.2.3\n", "", true),
         p + " version printed something unexpected", false},
        {"the version on the second line", output("\nvelkaron 1.2.3\n", "", true),
         p + " version printed something unexpected", false},
        {"a failing probe", output("", "  bad option\n", false), p + " version failed: bad option",
         false},
        {"cannot run", std::unexpected(no_such_program),
         "could not run " + p + ": No such file or directory", false},
        {"timed out",
         std::unexpected(
             Error::io(std::make_error_code(std::errc::timed_out), "/b/velkaron timed out")),
         "could not run " + p + ": /b/velkaron timed out", false},
    };
    for (const Case& c : cases) {
        // A new runner for each case, so the call count below starts from zero.
        auto s = scripted(ScriptedRunner::always(c.answer));
        const auto got = s.ctx.binary_version(p);
        // Has to be an ASSERT: the next line dereferences `got` when the case expects success.
        ASSERT_EQ(got.has_value(), c.ok) << c.what;
        EXPECT_EQ(c.ok ? *got : got.error().message(), c.expected) << c.what;
        // One call even after a failure or a time-out: the probe is not repeated.
        ASSERT_EQ(s.runner->calls().size(), 1u);
        const Call& call = s.runner->calls()[0];
        EXPECT_EQ(call.program, p);
        EXPECT_EQ(call.args, std::vector<std::string>{"version"});
        EXPECT_EQ(call.limit, std::chrono::seconds(30));
    }
}

// The "could not run" text is put around the runner's error without losing its code, so a caller
// can still tell a time-out from other failures.
TEST(UpdateCtx, BinaryVersionKeepsTheKindOfATimeOut) {
    auto s = scripted(ScriptedRunner::always(
        std::unexpected(Error::io(std::make_error_code(std::errc::timed_out), "x timed out"))));
    const auto got = s.ctx.binary_version("/x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), std::errc::timed_out);
}

TEST(UpdateCtx, SystemctlRunsTheUserManagerWithItsLimit) {
    auto s = scripted(ScriptedRunner::always(output("", "", true)));
    ASSERT_TRUE(s.ctx.systemctl({"enable", "velkaron.service"}));
    const Call& call = s.runner->calls().at(0);
    EXPECT_EQ(call.program, "systemctl");
    // "--user" is put in front by the method; callers pass just the verb and the unit.
    EXPECT_EQ(call.args, (std::vector<std::string>{"--user", "enable", "velkaron.service"}));
    EXPECT_EQ(call.limit, std::chrono::seconds(60));
}

TEST(UpdateCtx, SystemctlOkTexts) {
    struct Case {
        ScriptedRunner::Answer answer;
        std::optional<std::string> error;
    };
    // A non-zero exit becomes an error that quotes the whole command line and the trimmed error
    // output. With no error output the text simply ends after "failed: ", space included.
    const Case cases[] = {
        {output("", "", true), std::nullopt},
        {output("", "\nFailed to enable unit: Unit file velkaron.service does not exist.\n", false),
         "systemctl --user enable velkaron.service failed: Failed to enable unit: Unit file "
         "velkaron.service does not exist."},
        {output("", "", false), "systemctl --user enable velkaron.service failed: "},
        {std::unexpected(no_such_program), "could not run systemctl: No such file or directory"},
    };
    for (const Case& c : cases) {
        auto s = scripted(ScriptedRunner::always(c.answer));
        const auto got = s.ctx.systemctl_ok({"enable", "velkaron.service"});
        ASSERT_EQ(got.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(got.error().message(), *c.error);
        }
    }
}

TEST(UpdateCtx, ServiceStateIsWhatIsActivePrints) {
    struct Case {
        ScriptedRunner::Answer answer;
        const char* state;
    };
    // systemctl is-active exits non-zero for a unit that is not active, so the printed word counts
    // and not the status. Blank output, or no systemctl to run, reads as "unknown" instead of an
    // error.
    const Case cases[] = {
        {output("active\n", "", true), "active"},
        {output("inactive\n", "", false), "inactive"},  // status 3
        {output("  failed  \n", "", false), "failed"},
        {output("\n", "", false), "unknown"},
        {std::unexpected(no_such_program), "unknown"},
    };
    for (const Case& c : cases) {
        auto s = scripted(ScriptedRunner::always(c.answer));
        EXPECT_EQ(s.ctx.service_state(), c.state);
        EXPECT_EQ(s.runner->calls().at(0).args,
                  (std::vector<std::string>{"--user", "is-active", "velkaron.service"}));
    }
}

TEST(UpdateCtx, HaveUserSystemdWhenShowEnvironmentSucceeds) {
    struct Case {
        ScriptedRunner::Answer answer;
        bool have;
    };
    // The printed environment is not looked at, and a missing systemctl means no, not an error.
    const Case cases[] = {
        {output("HOME=/h\n", "", true), true},
        {output("", "Failed to connect to bus: No medium found\n", false), false},
        {std::unexpected(no_such_program), false},
    };
    for (const Case& c : cases) {
        auto s = scripted(ScriptedRunner::always(c.answer));
        EXPECT_EQ(s.ctx.have_user_systemd(), c.have);
        EXPECT_EQ(s.runner->calls().at(0).args,
                  (std::vector<std::string>{"--user", "show-environment"}));
    }
}

TEST(UpdateCtx, HealthTimeoutReadings) {
    struct Case {
        const char* value;
        std::uint64_t seconds;
    };
    // 20 seconds is the fallback for a missing or unreadable value. One leading "+" is allowed; a
    // unit, a minus sign, a space or a lone "+" is not. "0" is a real value and stays 0. The
    // largest 64-bit number is kept, and one more falls back to 20 instead of wrapping round to 0.
    const Case cases[] = {
        {nullptr, 20},
        {"+30", 30},
        {"30", 30},
        {"0", 0},
        {"30s", 20},
        {"-5", 20},
        {"", 20},
        {"+", 20},
        {" 30", 20},
        {"\xff", 20},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 20},  // 2^64
        {"99999999999999999999999", 20},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(health_timeout_from(c.value).count(), c.seconds) << (c.value ? c.value : "unset");
    }
    // 7 differs from the fallback, so the test fails if the variable is not read.
    velkaron_update::testing::ScopedEnv env{{"VELKARON_HEALTH_TIMEOUT", "+7"}};
    EXPECT_EQ(health_timeout_from_env().count(), 7u);
}

TEST(UpdateCtx, AllowDowngradeOnlyForOne) {
    // The cast gives the list a single element type; a bare nullptr next to string literals would
    // not compile. The match is exact: "+1" and "01" are refused although they are the number one,
    // unlike the time-out, which takes "+30".
    for (const char* value : {static_cast<const char*>(nullptr), "", "0", "true", "yes", " 1", "1 ",
                              "01", "+1"}) {
        EXPECT_FALSE(allow_downgrade_from(value)) << (value ? value : "unset");
    }
    EXPECT_TRUE(allow_downgrade_from("1"));
    velkaron_update::testing::ScopedEnv env{{"VELKARON_ALLOW_DOWNGRADE", "1"}};
    EXPECT_TRUE(allow_downgrade_from_env());
}

}  // namespace
