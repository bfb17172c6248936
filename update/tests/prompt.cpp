#include "update/prompt.hpp"

#include <gtest/gtest.h>

#include "update/runner.hpp"
#include "update/tests/scratch.hpp"

namespace {

using namespace std::chrono_literals;

// The prompt child leaves its terminal with setsid before it asks, so there is
// surely no /dev/tty to open; it exits 0 when the prompt gave no answer.
TEST(UpdateTtyPrompt, WithNoTerminalGivesNoneAndPrintsNothing) {
    velkaron_update::system::SystemRunner runner;
    const auto r = runner.run(velkaron_update::testing::beside_test_program(VELKARON_TEST_PROMPT), {}, 60s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->success) << "the prompt gave an answer";
    EXPECT_EQ(r->stdout, "");
    EXPECT_EQ(r->stderr, "");
}

}  // namespace
