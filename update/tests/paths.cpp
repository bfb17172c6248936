/*
 * Checks how HOME and three XDG variables become the folders and files that Paths hands out, for
 * values that are unset, empty, relative, absolute or not UTF-8. Each test sets all four variables
 * through a ScopedEnv, so nothing leaks in from the caller's environment, and calls from_env while
 * that object lives. Its destructor puts the old values back. The environment belongs to the whole
 * process, so these tests must not run at once on several threads.
 */
#include "update/paths.hpp"

#include <gtest/gtest.h>

#include "update/tests/scratch.hpp"

namespace {

using velkaron_update::paths::Paths;
using velkaron_update::testing::ScopedEnv;
namespace fs = std::filesystem;

using Var = std::optional<std::string>;

TEST(UpdatePaths, FollowsTheXdgLayout) {
    struct Case {
        const char* what;
        Var bin, data, config;
        Paths expected;
    };
    // One variable can move two folders: data "/d" gives both /d/velkaron and its sibling
    // /d/velkaron-dev-releases. In the last row each unusable value falls back to its default
    // under HOME.
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt,
         {"/h/.local/bin", "/h/.local/share/velkaron", "/h/.config/velkaron",
          "/h/.config/systemd/user", "/h/.local/share/velkaron-dev-releases"}},
        {"all absolute", "/b", "/d", "/c",
         {"/b", "/d/velkaron", "/c/velkaron", "/c/systemd/user", "/d/velkaron-dev-releases"}},
        {"relative and empty ones ignored", "bin", "", "rel/config",
         {"/h/.local/bin", "/h/.local/share/velkaron", "/h/.config/velkaron",
          "/h/.config/systemd/user", "/h/.local/share/velkaron-dev-releases"}},
    };
    for (const Case& c : cases) {
        ScopedEnv env{{"HOME", "/h"},
                      {"XDG_BIN_HOME", c.bin},
                      {"XDG_DATA_HOME", c.data},
                      {"XDG_CONFIG_HOME", c.config}};
        const auto got = Paths::from_env();
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(*got, c.expected) << c.what;
    }
}

TEST(UpdatePaths, DerivedPaths) {
    ScopedEnv env{{"HOME", "/home/u"},
                  {"XDG_BIN_HOME", std::nullopt},
                  {"XDG_DATA_HOME", std::nullopt},
                  {"XDG_CONFIG_HOME", std::nullopt}};
    const auto p = Paths::from_env();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->bin(), fs::path("/home/u/.local/bin/velkaron"));
    EXPECT_EQ(p->previous_bin(), fs::path("/home/u/.local/bin/velkaron.previous"));
    EXPECT_EQ(p->config_file(), fs::path("/home/u/.config/velkaron/config.toml"));
    EXPECT_EQ(p->unit_file(), fs::path("/home/u/.config/systemd/user/velkaron.service"));
}

TEST(UpdatePaths, HomeMustBeSetAndNotEmpty) {
    // Unset and empty count alike. The other three are absolute, so no folder would need HOME, and
    // it is still required.
    for (const Var& home : {Var(), Var("")}) {
        ScopedEnv env{{"HOME", home},
                      {"XDG_BIN_HOME", "/b"},
                      {"XDG_DATA_HOME", "/d"},
                      {"XDG_CONFIG_HOME", "/c"}};
        const auto got = Paths::from_env();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "HOME is not set");
    }
}

TEST(UpdatePaths, RawBytesThatAreNotUtf8AreKept) {
    // The byte ff never occurs in UTF-8, and c3 below is a lead byte with nothing after it.
    const std::string home = "/h\xff\xfe";
    const std::string data = "/d\xc3";
    ScopedEnv env{{"HOME", home},
                  {"XDG_BIN_HOME", std::nullopt},
                  {"XDG_DATA_HOME", data},
                  {"XDG_CONFIG_HOME", std::nullopt}};
    const auto p = Paths::from_env();
    ASSERT_TRUE(p);
    // native() gives the stored bytes, so the comparison involves no conversion that could hide a
    // change.
    EXPECT_EQ(p->bin_dir.native(), home + "/.local/bin");
    EXPECT_EQ(p->data_dir.native(), data + "/velkaron");
    EXPECT_EQ(p->config_dir.native(), home + "/.config/velkaron");
}

}  // namespace
