/*
 * Runs real programs through SystemRunner, using a helper built beside the test program and
 * /bin/sh. Results come in two layers: a program that cannot start or overruns its limit gives an
 * error with a code, while one that ran to its end gives an Output, whatever its exit status. The
 * tests share only the helper's path, but the check for leftover children looks at the whole
 * process.
 */
#include "update/runner.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "update/tests/scratch.hpp"

namespace {

using namespace std::chrono_literals;
using velkaron_update::system::SystemRunner;

// Worked out from /proc/self/exe before any test runs, so the working directory does not matter.
const std::string child = velkaron_update::testing::beside_test_program(VELKARON_TEST_CHILD);

// Whether `pid` is gone (reaped), waiting up to a generous deadline.

TEST(UpdateSystemRunner, AChildPastItsLimitTimesOutAndIsGone) {
    SystemRunner runner;
    const auto started = std::chrono::steady_clock::now();
    const auto r = runner.run(child, {"sleep", "30000"}, 200ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::errc::timed_out);
    EXPECT_EQ(r.error().message(), child + " timed out");
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 20s) << "well before the child would have ended by itself";
    // Reaped: no child of this process is left to wait for.
    errno = 0;
    // With WNOHANG this would give 0 for a child still running and a pid for one not yet reaped.
    // Only -1 with ECHILD means there are none, so a child started elsewhere in this process would
    // fail the test.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The program exits at once, but a child it left in the background keeps
// its output open: the wait for that output keeps the time limit too.
TEST(UpdateSystemRunner, OutputHeldOpenByABackgroundChildTimesOut) {
    SystemRunner runner;
    const auto started = std::chrono::steady_clock::now();
    // After -c and its script, sh takes the next argument as $0, which is how the helper's path
    // gets in without quoting.
    const auto r =
        runner.run("/bin/sh", {"-c", "\"$0\" sleep 5000 & echo started", child}, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::errc::timed_out);
    EXPECT_EQ(r.error().message(), "/bin/sh timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms);
}

TEST(UpdateSystemRunner, ReturnsAllOfALargeOutputOnBothStreams) {
    SystemRunner runner;
    // Far more than a pipe usually holds, so a runner that drained one stream before the other
    // could leave the child stuck on a full pipe.
    const std::size_t mib = 1 << 20;
    const auto r = runner.run(child, {"spew", std::to_string(mib)}, 60s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->stdout, std::string(mib, 'x'));
    EXPECT_EQ(r->stderr, std::string(mib, 'x'));
}

TEST(UpdateSystemRunner, ExitStatusAndOutput) {
    SystemRunner runner;
    for (const int status : {0, 1, 3}) {
        const auto r = runner.run(child, {"exit", std::to_string(status)}, 60s);
        ASSERT_TRUE(r) << r.error().message();
        // A non-zero exit is an answer, not an error.
        EXPECT_EQ(r->success, status == 0);
        EXPECT_EQ(r->stdout, "to stdout\n");
        EXPECT_EQ(r->stderr, "to stderr\n");
    }
}

TEST(UpdateSystemRunner, AProgramThatDoesNotExistFailsToStart) {
    SystemRunner runner;
    // One absolute path, and one bare name that needs a search.
    for (const char* program : {"/nonexistent/velkaron-test", "velkaron-no-such-command"}) {
        const auto r = runner.run(program, {}, 10s);
        ASSERT_FALSE(r) << program;
        EXPECT_EQ(r.error().code(), std::errc::no_such_file_or_directory) << program;
    }
}

TEST(UpdateSystemRunner, OutputThatIsNotUtf8IsReplaced) {
    SystemRunner runner;
    const auto r = runner.run("/bin/sh", {"-c", "printf 'a\\377b'; printf '\\303' >&2"}, 60s);
    ASSERT_TRUE(r) << r.error().message();
    // The literal is split because a hex escape would otherwise swallow the b as a further digit.
    EXPECT_EQ(r->stdout, "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(r->stderr, "\xEF\xBF\xBD");
}

TEST(UpdateSystemRunner, StandardInputIsTheNullDevice) {
    SystemRunner runner;
    // A count of 0 means end of file came at once; an inherited terminal would wait for input.
    const auto r = runner.run("/bin/sh", {"-c", "wc -c"}, 60s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout, "0\n");
}

}  // namespace
