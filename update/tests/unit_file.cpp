// The service unit's text and quoting, and the two notes read from the
// service manager's tools.

#include <gtest/gtest.h>

#include "update/deploy.hpp"
#include "update/tests/deploy_fixture.hpp"
#include "update/tests/scripted_runner.hpp"

namespace velkaron_update::ops {
namespace {

using testing::output;
using testing::ScriptedRunner;

// Systemd expands "$" and "%" inside a unit line even within quotes, so each is doubled, while a
// quote or a backslash gets a backslash in front. "cost $5 at 100%" becomes "cost $$5 at 100%%" in
// quotes. An empty text becomes a pair of quotes so that it stays an argument, and bytes outside
// ASCII pass unchanged.
TEST(UnitFile, QuotesEveryCharacterAUnitLineWouldReadOtherwise) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"/home/a b/bin", "\"/home/a b/bin\""},
        {"cost $5 at 100%", "\"cost $$5 at 100%%\""},
        {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\""},
        {"/home/J\xC3\xB6rg", "\"/home/J\xC3\xB6rg\""},
    };
    for (const auto& c : cases) EXPECT_EQ(unit_quote(c.in), c.want) << c.in;
}

TEST(UnitFile, HasTheTwentyThreeLinesWithQuotedPaths) {
    system::Ctx ctx;
    // The paths each need a different treatment: a space, a dollar sign with a byte that is not
    // UTF-8, and a percent sign.
    ctx.paths = {"/h/my bin", "/h/da$ta/velkaron\xFF", "/h/100%/velkaron", "/h/units", "/h/dev"};
    const std::string text = unit_file_contents(ctx);
    // The loop below relies on this. Without a line end at the very end, find would give npos,
    // adding one would wrap to zero, and the loop would start over without end.
    ASSERT_TRUE(text.ends_with("WantedBy=default.target\n"));
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // The count is asserted before any line is looked at by its index, because a shorter text
    // would be read past its end.
    ASSERT_EQ(lines.size(), 23u);
    EXPECT_EQ(lines[0], "# Written by `velkaron install`; rewritten on reinstall.");
    EXPECT_EQ(lines[8], "");
    // The quotes enclose the path alone, so "daemon" stays a separate argument.
    EXPECT_EQ(lines[11], "ExecStart=\"/h/my bin/velkaron\" daemon");
    // The bad byte FF has become U+FFFD and the dollar sign is doubled. The quotes go around the
    // whole assignment, name included.
    EXPECT_EQ(lines[16], "Environment=\"VELKARON_DATA_DIR=/h/da$$ta/velkaron\xEF\xBF\xBD\"");
    EXPECT_EQ(lines[17], "Environment=\"VELKARON_CONFIG_DIR=/h/100%%/velkaron\"");
    EXPECT_EQ(lines[18], "Environment=\"VELKARON_BACKTRACE=1\"");
    EXPECT_EQ(lines[19], "# No NoNewPrivileges=: mounting uses the setuid helper fusermount3.");
    EXPECT_EQ(lines[21], "[Install]");
}

// A line belongs to the service when it begins with "velkaron:", which is nine bytes. "velkaron"
// alone is too short, and "velkarond: x" has another letter where the colon should be.
TEST(UnitFile, TheJournalGivesTheLastOwnLineLongerThanEightBytes) {
    struct Case {
        const char* name;
        ScriptedRunner::Answer answer;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"last own line", output("velkaron: first\nother\nvelkaron: listen failed\nbye\n", "", true),
         "velkaron: listen failed"},
        {"exit status ignored", output("velkaron: bad key\n", "", false), "velkaron: bad key"},
        {"the mark alone counts", output("velkaron:\nvelkaron\n", "", true), "velkaron:"},
        {"without the colon", output("velkaron\nvelkarond: x\n", "", true), std::nullopt},
        {"no line end", output("x\nvelkaron: end", "", true), "velkaron: end"},
        {"nothing of its own", output("systemd: stopped\n", "", true), std::nullopt},
        {"cannot start", std::unexpected(error::Error::msg("no journalctl")), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRunner runner(ScriptedRunner::always(c.answer));
        // A tool that cannot start and a journal without a matching line give the same empty
        // result. A failing exit status does not matter as long as there is output.
        EXPECT_EQ(last_service_error(runner), c.want);
        ASSERT_EQ(runner.calls().size(), 1u);
        EXPECT_EQ(runner.calls()[0].program, "journalctl");
        // With "-o cat" journalctl prints the bare message without time or host, so the mark is
        // found at the start of a line. "--no-pager" keeps it from waiting for a key.
        EXPECT_EQ(runner.calls()[0].args, (std::vector<std::string>{"--user", "-u", "velkaron.service", "-n", "30",
                                                                    "-o", "cat", "--no-pager"}));
        EXPECT_EQ(runner.calls()[0].limit, std::chrono::seconds(10));
    }
}

TEST(UnitFile, TheLingerHintShowsOnlyWhenLingeringIsOff) {
    struct Case {
        const char* name;
        std::optional<std::string> user;
        ScriptedRunner::Answer answer;
        bool hint;
    };
    // The hint needs a user name, a tool that ended well and the answer "no", with blanks around
    // it ignored. In any other case nothing is said, so "no" from a failed call does not count,
    // unlike in the journal test.
    const Case cases[] = {
        {"off", "ann", output(" no\n", "", true), true},
        {"on", "ann", output("yes\n", "", true), false},
        {"failed", "ann", output("no\n", "", false), false},
        {"cannot start", "ann", std::unexpected(error::Error::msg("none")), false},
        {"no user", std::nullopt, output("no\n", "", true), false},
        {"empty user", "", output("no\n", "", true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScopedEnv env{{"USER", c.user}};
        ScriptedRunner runner(ScriptedRunner::always(c.answer));
        testing::Said said;
        // The hint has no result to check, so the zero is just something for capture to hand back.
        testing::capture(said, [&] {
            linger_hint(runner);
            return 0;
        });
        EXPECT_EQ(said.out, "");
        EXPECT_EQ(said.err, c.hint ? "note: the service stops when you log out. On a headless server, keep it "
                                     "running with:\n  loginctl enable-linger ann\n"
                                   : "");
        // An empty name is treated like a missing one: loginctl is not run at all.
        if (c.user && !c.user->empty()) {
            ASSERT_EQ(runner.calls().size(), 1u);
            // With "--value" loginctl prints a bare "yes" or "no" instead of "Linger=no".
            EXPECT_EQ(runner.calls()[0].args,
                      (std::vector<std::string>{"show-user", "ann", "--property=Linger", "--value"}));
        } else {
            EXPECT_TRUE(runner.calls().empty());
        }
    }
}

}  // namespace
}  // namespace velkaron_update::ops
