// The deployment subcommands: what the parser accepts, the command each
// parse gives, updating one from a later parse, and running without HOME.

#include "update/command.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include "update/build_info.hpp"
#include "update/tests/deploy_fixture.hpp"

namespace velkaron_update {
namespace {

using Kind = CommandError::Kind;

// The parse of `words` (no program name), or the parser's complaint.
std::expected<CLI::App*, std::string> parsed(CLI::App& app, const std::string& words) {
    // CLI11 reports a refusal by throwing; it is turned into a value here so that tests can assert
    // on it. The false says that `words` holds no program name. The pointer given back is the
    // caller's own `app`.
    try {
        app.parse(words, false);
        return &app;
    } catch (const CLI::ParseError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

TEST(DeployCommandLine, EachSubcommandGivesItsCommand) {
    struct Case {
        std::string words;
        DeployCommand want;
    };
    // Both spellings of the option, "--from X" and "--from=X", give the same field, and a relative
    // folder stays as typed. Flags that are not given come out false and a missing --from as
    // nullopt.
    const Case cases[] = {
        {"install", {DeployCommand::Install{false}}},
        {"install --force", {DeployCommand::Install{true}}},
        {"update", {DeployCommand::Update{std::nullopt, false}}},
        {"update --check --from ./rel", {DeployCommand::Update{"./rel", true}}},
        {"update --from=/srv/release/dir", {DeployCommand::Update{"/srv/release/dir", false}}},
        {"uninstall", {DeployCommand::Uninstall{false, false}}},
        {"uninstall --purge", {DeployCommand::Uninstall{true, false}}},
        {"uninstall --keep-data", {DeployCommand::Uninstall{false, true}}},
        {"version", {DeployCommand::Version{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        CLI::App app;
        add_deploy_subcommands(app);
        ASSERT_TRUE(parsed(app, c.words));
        auto got = deploy_command_from(app);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, c.want);
    }
}

TEST(DeployCommandLine, TheParserRefusesWhatTheSubcommandsDoNotTake) {
    // --purge and --keep-data exclude each other in either order. The others are a short form that
    // isn't defined, an option without its value, and a flag that belongs to another subcommand.
    for (const std::string words : {"uninstall --purge --keep-data", "uninstall --keep-data --purge",
                                    "install -f", "update --from", "version --check"}) {
        CLI::App app;
        add_deploy_subcommands(app);
        EXPECT_FALSE(parsed(app, words)) << words;
    }
    CLI::App app;
    add_deploy_subcommands(app);
    EXPECT_EQ(app.get_description(), "Subcommands the `velkaron` CLI exposes for deployment");
    // The type name is the placeholder that the help text prints after --from.
    EXPECT_EQ(app.get_subcommand("update")->get_option("--from")->get_type_name(), "FROM");
}

TEST(DeployCommandLine, ParsesWithoutADeploySubcommandGiveTheParsersErrors) {
    struct Case {
        const char* words;
        Kind kind;
        std::string message;
    };
    // The parser accepts both of these; the refusal comes later, from deploy_command_from.
    const Case cases[] = {
        {"", Kind::MissingSubcommand, "a subcommand is required but one was not provided"},
        {"daemon", Kind::UnknownSubcommand, "the subcommand 'daemon' wasn't recognized"},
    };
    for (const auto& c : cases) {
        CLI::App app;
        add_deploy_subcommands(app);
        // Registered so that "daemon" parses. Without it the parser itself would reject the word,
        // and UnknownSubcommand would not be reached.
        app.add_subcommand("daemon");
        ASSERT_TRUE(parsed(app, c.words));
        auto got = deploy_command_from(app);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().message, c.message);
    }
    // A definition without the flag, which our own never lacks.
    CLI::App bare;
    bare.add_subcommand("uninstall")->add_flag("--purge");
    // The parse succeeds, because the parser can't miss a flag it was not told about; reading the
    // command is what finds keep_data absent.
    ASSERT_TRUE(parsed(bare, "uninstall"));
    auto got = deploy_command_from(bare);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::MissingArgument);
    EXPECT_EQ(got.error().message, "the following required argument was not provided: keep_data");
}

TEST(DeployCommandLine, ALaterParseOverwritesOnlyTheOptionsItGives) {
    struct Case {
        DeployCommand held;
        const char* words;
        DeployCommand want;
    };
    // A plain "update" leaves both held fields as they were, and "--from /b" replaces the path but
    // keeps the held check flag. "--purge" on top of a held keep_data gives both true, a pair the
    // parser refuses within one line. When the subcommand differs, nothing held survives:
    // Install{true} followed by "update --check" gives Update{nullopt, true}.
    const Case cases[] = {
        {{DeployCommand::Update{"/a", true}}, "update", {DeployCommand::Update{"/a", true}}},
        {{DeployCommand::Update{"/a", true}}, "update --from /b", {DeployCommand::Update{"/b", true}}},
        {{DeployCommand::Uninstall{false, true}}, "uninstall --purge", {DeployCommand::Uninstall{true, true}}},
        {{DeployCommand::Update{"/a", true}}, "install", {DeployCommand::Install{false}}},
        {{DeployCommand::Install{true}}, "update --check", {DeployCommand::Update{std::nullopt, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        CLI::App app;
        add_deploy_subcommands(app);
        ASSERT_TRUE(parsed(app, c.words));
        // A copy, since the cases are const and the update writes in place.
        DeployCommand held = c.held;
        ASSERT_TRUE(update_deploy_command(held, app));
        EXPECT_EQ(held, c.want);
    }
}

TEST(DeployCommandLine, OnlyVersionRunsWithoutHome) {
    // HOME is absent for the whole test, for the version command as well as the others.
    testing::ScopedEnv env{{"HOME", std::nullopt}};
    testing::Said said;
    auto done = testing::capture(said, [] { return run({DeployCommand::Version{}}); });
    ASSERT_TRUE(done);
    EXPECT_EQ(said.out, build_info::report());
    EXPECT_TRUE(said.out.starts_with("velkaron " + std::string(build_info::version()) + "\n")) << said.out;
    // Counts line ends, so a line added to the report has to be counted here too.
    EXPECT_EQ(std::count(said.out.begin(), said.out.end(), '\n'), 5);
    const DeployCommand others[] = {{DeployCommand::Install{true}},
                                    {DeployCommand::Update{"/nowhere", true}},
                                    {DeployCommand::Uninstall{false, true}}};
    for (const auto& c : others) {
        // The message shows that HOME is looked at first: the source "/nowhere" would otherwise
        // have failed with an error of its own.
        auto failed = run(c);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "HOME is not set");
    }
}

}  // namespace
}  // namespace velkaron_update
