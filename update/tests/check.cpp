// Choosing the release source and checking it for a newer release for this
// target, against the test's own server and folders.

#include "update/check.hpp"

#include <gtest/gtest.h>

#include "update/build_info.hpp"
#include "update/ops.hpp"
#include "update/tests/release.hpp"

namespace velkaron_update::check {
namespace {

namespace fs = std::filesystem;
using config::Channel;
using config::UpdateConfig;
using testing::HttpServer;
using testing::Release;
using testing::ScratchDir;

// Puts the deployment's folders under `home`; the last one, "dev", is what the dev channel
// resolves to. No release key is set here, so a test that checks a served release sets its own.
system::Ctx test_ctx(const fs::path& home, std::string stable_source) {
    system::Ctx ctx;
    ctx.paths = {home / "bin", home / "data", home / "config", home / "units", home / "dev"};
    ctx.target = "x86_64-unknown-linux-gnu";
    ctx.stable_source = std::move(stable_source);
    ctx.http = http::Limits{std::chrono::milliseconds(5000), std::chrono::milliseconds(20000)};
    return ctx;
}

TEST(ReleaseCheck, TheSourceComesFromTheUserThenTheSettingsThenTheChannel) {
    ScratchDir dir;
    const auto ctx = test_ctx(dir.path(), "https://stable.example/latest");
    const source::Source stable{source::Url{"https://stable.example/latest"}};
    const source::Source dev{source::Dir{dir / "dev"}};
    const source::Source own{source::Url{"https://own.example"}};
    struct Case {
        std::optional<std::string> text;
        UpdateConfig settings;
        const char* version;
        source::Source want;
    };
    // With neither text nor settings the running version decides: "0.2.0-dev.1" leads to the dev
    // folder, "0.1.31" to the stable address. A channel in the settings overrides that in both
    // directions. A source in the settings beats their channel, and the user's text beats both. In
    // the fifth case the trailing "/" is dropped in parsing, which is why it equals `own`.
    const Case cases[] = {
        {std::nullopt, {}, "0.1.31", stable},
        {std::nullopt, {}, "0.2.0-dev.1", dev},
        {std::nullopt, {Channel::Stable, {}, true}, "0.2.0-dev", stable},
        {std::nullopt, {Channel::Dev, {}, true}, "0.1.31", dev},
        {std::nullopt, {Channel::Dev, "https://own.example/", true}, "0.1.31", own},
        {"https://own.example", {Channel::Dev, "/elsewhere", true}, "0.1.31", own},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto got = ops::resolve_source(ctx, c.text, c.version, &c.settings);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }

    // Without settings given, the deployment's settings file is read.
    fs::create_directories(dir / "config");
    // The config folder exists but holds no config.toml yet: that counts as empty settings, not as
    // an error.
    auto missing = ops::resolve_source(ctx, std::nullopt, "0.1.31");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, stable);
    testing::write_file(dir / "config" / "config.toml", "[update]\nsource = \"https://own.example\"\n");
    EXPECT_EQ(*ops::resolve_source(ctx, std::nullopt, "0.1.31"), own);
    // A channel must not be a number. The outermost entry of the error chain names the settings
    // file, so the user can tell which one to mend.
    testing::write_file(dir / "config" / "config.toml", "[update]\nchannel = 2\n");
    auto bad = ops::resolve_source(ctx, std::nullopt, "0.1.31");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain()[0], "in " + (dir / "config" / "config.toml").string());
}

TEST(ReleaseCheck, AnnouncesOnlyANewerReleaseForThisTarget) {
    ScratchDir dir;
    HttpServer server;
    const std::string target = "x86_64-unknown-linux-gnu";
    struct Case {
        const char* name;
        Release release;
        std::optional<std::string> newer;
    };
    // The expected values depend on the version this program is built as: it has to be at least
    // 0.1.30 and below 0.1.32-rc.1, or "older", "pre" and "newer" change their outcome. "same" and
    // "same-build" follow the built version by themselves; the second shows that build metadata
    // after "+" does not make a release newer.
    Case cases[] = {
        {"newer", Release("0.1.32"), "0.1.32"},
        {"pre", Release("0.1.32-rc.1"), "0.1.32-rc.1"},
        {"same", Release(std::string(build_info::version())), std::nullopt},
        {"older", Release("0.1.30"), std::nullopt},
        {"same-build", Release(std::string(build_info::version()) + "+other"), std::nullopt},
        {"musl", Release("0.2.0"), "0.2.0"},
        {"elsewhere", Release("9.0.0"), std::nullopt},
    };
    for (auto& c : cases) {
        const std::string name = c.name;
        // A release with just a musl build is still announced to the gnu target.
        if (name == "musl") {
            c.release.with("x86_64-unknown-linux-musl", "m");
        } else if (name == "elsewhere") {
            // 9.0.0 is the highest version here, yet it has no build this target can use, so
            // nothing is announced.
            c.release.with("aarch64-unknown-linux-gnu", "a").with("x86_64-pc-windows-gnu", "w");
        } else {
            c.release.with(target, "p");
        }
        // All releases share one server, told apart by the case's name as path.
        c.release.serve(server, "/" + name);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = test_ctx(dir.path(), "");
        // The key has to match the release under test, because the manifest's signature is checked
        // against it.
        ctx.release_key = c.release.public_key();
        const UpdateConfig settings{std::nullopt, server.url("/" + std::string(c.name)), true};
        auto got = check_for_update(ctx, settings);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.newer);
    }

    // A release signed by another key fails, naming the source.
    auto ctx = test_ctx(dir.path(), "");
    // "/newer" serves cases[0], while this key belongs to cases[1].
    ctx.release_key = cases[1].release.public_key();
    auto forged = check_for_update(ctx, UpdateConfig{std::nullopt, server.url("/newer"), true});
    // A bad signature is an error and not "no newer release", so it can't pass for being up to
    // date.
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().chain()[0], "release manifest from " + server.url("/newer"));
}

TEST(ReleaseCheck, TheStableChannelReachesTheContextsDefaultSource) {
    ScratchDir dir;
    HttpServer server;
    Release release("0.1.40");
    release.with("x86_64-unknown-linux-gnu", "p");
    release.serve(server, "/latest/download");
    // The address ends in "/", yet the paths asked for below have no double slash.
    auto ctx = test_ctx(dir.path(), server.url("/latest/download/"));
    ctx.release_key = release.public_key();
    auto got = check_for_update(ctx, UpdateConfig{Channel::Stable, std::nullopt, true});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "0.1.40");
    // The check asks for the manifest and then its signature, and fetches no program.
    EXPECT_EQ(server.asked(), (std::vector<std::string>{"/latest/download/manifest", "/latest/download/manifest.sig"}));
}

TEST(ReleaseCheck, TheDailyCheckReadsItsOwnSettingsFileOnly) {
    ScratchDir dir;
    HttpServer server;
    Release release("0.1.32");
    release.with("x86_64-unknown-linux-gnu", "p");
    release.serve(server);
    const fs::path settings = dir / "daemon-settings" / "config.toml";
    fs::create_directories(settings.parent_path());
    int made = 0;
    // Counts its calls, so that the test can tell whether a context was made at all.
    const MakeCtx make = [&]() -> error::Result<system::Ctx> {
        ++made;
        auto ctx = test_ctx(dir.path(), "");
        ctx.release_key = release.public_key();
        return ctx;
    };
    // The deployment's own settings file names another source; the daily
    // check must not read it.
    fs::create_directories(dir / "config");
    // Were this file read, auto_check = false would give no version where 0.1.32 is expected.
    testing::write_file(dir / "config" / "config.toml", "[update]\nsource = \"/nowhere\"\nauto_check = false\n");

    // auto_check is left out here, and the check still runs: it is on unless switched off.
    testing::write_file(settings, "[update]\nsource = \"" + server.url() + "\"\n");
    auto newer = daily_check(settings, make);
    ASSERT_TRUE(newer) << newer.error().message();
    EXPECT_EQ(*newer, "0.1.32");

    testing::write_file(settings, "[update]\nsource = \"" + server.url() + "\"\nauto_check = false\n");
    // Taken before the call, since the earlier check has already added requests; the count must
    // stay the same.
    const auto asked = server.asked().size();
    auto off = daily_check(settings, make);
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, std::nullopt);
    EXPECT_EQ(server.asked().size(), asked);
    EXPECT_EQ(made, 1) << "no context is made when the check is off";

    // The integer 1 is not taken for true. The whole message is compared here: the file first,
    // then the key with its section.
    testing::write_file(settings, "[update]\nauto_check = 1\n");
    auto bad = daily_check(settings, make);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "in " + settings.string() + ": update.auto_check must be true or false");

    EXPECT_EQ(announcement("0.2.0"),
              "velkaron 0.2.0 is available (this is " + std::string(build_info::version()) + "); run `velkaron update`");
}

}  // namespace
}  // namespace velkaron_update::check
