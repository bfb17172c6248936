#include "velkarond/hub/paths.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "crypto/derive.hpp"
#include "encoding/text.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

using velkarond::Env;
using velkarond::paths::Paths;

// "{R}" in a case's texts stands for the scratch directory.
std::string at(const TempDir& root, std::string text) {
    for (std::size_t i; (i = text.find("{R}")) != std::string::npos;) {
        text.replace(i, 3, root.path().string());
    }
    return text;
}

std::string endpoint_tag(const fs::path& data_dir) {
    const std::string& text = data_dir.native();
    const auto digest = velkaron_crypto::derive::hash(as_bytes(text));
    return velkaron_encoding::text::hex(std::span(digest).first(2));
}

struct EnvCase {
    const char* what;
    std::map<std::string, std::string> vars;
    std::string data_dir;    // relative ones are taken from the current directory
    std::string config_dir;
    std::string socket;      // "{D}" stands for the data directory
};

TEST(PathsFromEnv, TableOfEnvironments) {
    const std::vector<EnvCase> cases = {
        {"VELKARON_HOME holds data and settings",
         {{"VELKARON_HOME", "{R}/h"}, {"HOME", "{R}/home"}},
         "{R}/h", "{R}/h", "{D}/control.sock"},
        {"empty VELKARON_HOME, DATA_DIR and CONFIG_DIR are ignored",
         {{"VELKARON_HOME", ""}, {"VELKARON_DATA_DIR", ""}, {"VELKARON_CONFIG_DIR", ""},
          {"HOME", "{R}/home"}},
         "{R}/home/.local/share/velkaron", "{R}/home/.config/velkaron", "{D}/control.sock"},
        {"data and settings directories of their own",
         {{"VELKARON_DATA_DIR", "{R}/d"}, {"VELKARON_CONFIG_DIR", "{R}/c"}},
         "{R}/d", "{R}/c", "{D}/control.sock"},
        {"LOCALAPPDATA and APPDATA",
         {{"LOCALAPPDATA", "{R}/local"}, {"APPDATA", "{R}/roaming"}, {"HOME", "{R}/home"}},
         "{R}/local/velkaron", "{R}/roaming/velkaron", "{D}/control.sock"},
        {"empty LOCALAPPDATA and APPDATA still count",
         {{"LOCALAPPDATA", ""}, {"APPDATA", ""}, {"HOME", "{R}/home"}},
         "velkaron", "velkaron", "{D}/control.sock"},
        {"USERPROFILE before HOME",
         {{"USERPROFILE", "{R}/profile"}, {"HOME", "{R}/home"}},
         "{R}/profile/.local/share/velkaron", "{R}/profile/.config/velkaron", "{D}/control.sock"},
        {"XDG_CONFIG_HOME when not empty",
         {{"XDG_CONFIG_HOME", "{R}/xdg"}, {"HOME", "{R}/home"}},
         "{R}/home/.local/share/velkaron", "{R}/xdg/velkaron", "{D}/control.sock"},
        {"empty XDG_CONFIG_HOME is ignored",
         {{"XDG_CONFIG_HOME", ""}, {"HOME", "{R}/home"}},
         "{R}/home/.local/share/velkaron", "{R}/home/.config/velkaron", "{D}/control.sock"},
        {"VELKARON_SOCKET as given",
         {{"VELKARON_HOME", "{R}/h"}, {"VELKARON_SOCKET", "{R}/mine.sock"},
          {"XDG_RUNTIME_DIR", "{R}/run"}},
         "{R}/h", "{R}/h", "{R}/mine.sock"},
        {"empty VELKARON_SOCKET still counts",
         {{"VELKARON_HOME", "{R}/h"}, {"VELKARON_SOCKET", ""}}, "{R}/h", "{R}/h", ""},
        {"endpoint in the runtime directory, name cut to its allowed characters",
         {{"VELKARON_HOME", "{R}/My Data (2)"}, {"XDG_RUNTIME_DIR", "{R}/run"}},
         "{R}/My Data (2)", "{R}/My Data (2)", "{R}/run/velkaron-MyData2-{T}.sock"},
        {"a name of 30 allowed characters keeps 24",
         {{"VELKARON_HOME", "{R}/abcdefghijklmnopqrstuvwx-_1234"}, {"XDG_RUNTIME_DIR", "{R}/run"}},
         "{R}/abcdefghijklmnopqrstuvwx-_1234", "{R}/abcdefghijklmnopqrstuvwx-_1234",
         "{R}/run/velkaron-abcdefghijklmnopqrstuvwx-{T}.sock"},
        {"empty XDG_RUNTIME_DIR puts the endpoint in the data directory",
         {{"VELKARON_HOME", "{R}/h"}, {"XDG_RUNTIME_DIR", ""}}, "{R}/h", "{R}/h",
         "{D}/control.sock"},
    };
    for (const EnvCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        std::map<std::string, std::string> vars;
        for (const auto& [k, v] : c.vars) vars[k] = at(root, v);
        const Paths paths = Paths::from_env(Env::with(vars));

        const fs::path data = velkarond::paths::absolute(at(root, c.data_dir));
        EXPECT_EQ(paths.data_dir, data);
        EXPECT_EQ(paths.config_dir, velkarond::paths::absolute(at(root, c.config_dir)));
        std::string socket = at(root, c.socket);
        if (auto i = socket.find("{D}"); i != std::string::npos) socket.replace(i, 3, data.string());
        if (auto i = socket.find("{T}"); i != std::string::npos) {
            socket.replace(i, 3, endpoint_tag(data));
        }
        EXPECT_EQ(paths.socket, fs::path(socket));
        EXPECT_EQ(paths.config(), paths.config_dir / "config.toml");
        EXPECT_EQ(paths.device_key(), paths.data_dir / "device.key");
    }
}

TEST(PathsFromEnv, SameLastNameDifferentEndpoints) {
    TempDir root;
    const auto socket_of = [&](const std::string& dir) {
        return Paths::from_env(Env::with({{"VELKARON_HOME", dir}, {"XDG_RUNTIME_DIR", "/run/u"}}))
            .socket;
    };
    const fs::path a = socket_of(at(root, "{R}/one/data"));
    const fs::path b = socket_of(at(root, "{R}/two/data"));
    EXPECT_EQ(a.parent_path(), "/run/u");
    EXPECT_TRUE(a.filename().string().starts_with("velkaron-data-"));
    EXPECT_NE(a, b);
}

TEST(PathsFromEnv, MissingDataDirectoryBehindItsCanonicalAncestor) {
    TempDir root;
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", root / "link");
    const Paths paths = Paths::from_env(
        Env::with({{"VELKARON_DATA_DIR", (root / "link/./missing/deeper").string()},
                   {"VELKARON_CONFIG_DIR", (root / "c").string()}}));
    EXPECT_EQ(paths.data_dir, root / "real/missing/deeper");

    EXPECT_EQ(velkarond::paths::canonical(root / "link/missing/"), root / "real/missing");
    EXPECT_EQ(velkarond::paths::canonical(root / "link/../link/x"), root / "real/x");
    EXPECT_EQ(velkarond::paths::canonical("/"), fs::path("/"));
}

TEST(PathsFromEnv, AppEndpoint) {
    struct Case {
        std::string socket;
        std::map<std::string, std::string> vars;
        std::string app;
    };
    const std::vector<Case> cases = {
        {"/run/u/velkaron-x-abcd.sock", {}, "/run/u/velkaron-x-abcd-apps.sock"},
        {"/data/control.sock", {}, "/data/control-apps.sock"},
        {"/data/pipe", {}, "/data/pipe-apps"},
        {"", {}, "velkaron-apps.sock"},
        {"/data/control.sock", {{"VELKARON_APP_SOCKET", "/else/apps"}}, "/else/apps"},
        {"/data/control.sock", {{"VELKARON_APP_SOCKET", ""}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socket);
        Paths paths{"/data", "/data", c.socket};
        EXPECT_EQ(paths.app_socket(Env::with(c.vars)), fs::path(c.app));
    }
}

TEST(PathsFromEnv, ExtraInstanceInsideOneDirectory) {
    const Paths paths = Paths::inside("/data/personas/ab");
    EXPECT_EQ(paths.data_dir, "/data/personas/ab");
    EXPECT_EQ(paths.config_dir, "/data/personas/ab");
    EXPECT_EQ(paths.socket, "/data/personas/ab/control.sock");
}

TEST(PathsHome, Order) {
    EXPECT_EQ(velkarond::paths::home_dir(Env::with({{"USERPROFILE", "/p"}, {"HOME", "/h"}})), "/p");
    EXPECT_EQ(velkarond::paths::home_dir(Env::with({{"HOME", "/h"}})), "/h");
    // Without either, this user's passwd entry, or "/" at the very end.
    EXPECT_FALSE(velkarond::paths::home_dir(Env::with({})).empty());
}

class SettingsMove : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(earlier / "config.toml", "[daemon]\nname = \"old\"\n");
        write_file(earlier / "notes.txt", "kept");
        write_file(earlier / "sub/inner.txt", "not copied");
        fs::create_symlink(earlier / "notes.txt", earlier / "link");
    }
    TempDir root;
    fs::path earlier = root / "home/.config/velkaron";
};

TEST_F(SettingsMove, RenamedToTheNewPlace) {
    const Paths paths = Paths::from_env(
        Env::with({{"HOME", (root / "home").string()}, {"XDG_CONFIG_HOME", (root / "xdg").string()}}));
    EXPECT_EQ(paths.config_dir, root / "xdg/velkaron");
    EXPECT_EQ(read_file(root / "xdg/velkaron/config.toml"), "[daemon]\nname = \"old\"\n");
    EXPECT_TRUE(fs::exists(root / "xdg/velkaron/sub/inner.txt"));
    EXPECT_FALSE(fs::exists(earlier));
}

TEST_F(SettingsMove, CopiedFileByFileWhenTheRenameFails) {
    const fs::path target = root / "xdg/velkaron";
    velkarond::paths::moved_from_before(earlier, target, [](const fs::path&, const fs::path&) {
        return std::make_error_code(std::errc::cross_device_link);
    });
    EXPECT_EQ(read_file(target / "config.toml"), "[daemon]\nname = \"old\"\n");
    EXPECT_EQ(read_file(target / "notes.txt"), "kept");
    EXPECT_FALSE(fs::exists(target / "sub"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "link")));
    EXPECT_TRUE(fs::exists(earlier / "config.toml"));
}

TEST_F(SettingsMove, LeftAloneWhenTheNewPlaceExistsOrNothingIsThere) {
    const fs::path target = root / "xdg/velkaron";
    fs::create_directories(target);
    velkarond::paths::moved_from_before(earlier, target);
    EXPECT_FALSE(fs::exists(target / "config.toml"));

    fs::remove(earlier / "config.toml");
    const fs::path other = root / "other/velkaron";
    velkarond::paths::moved_from_before(earlier, other);
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(fs::exists(earlier / "notes.txt"));
}

TEST_F(SettingsMove, NotMovedWithVelkaronHome) {
    const Paths paths = Paths::from_env(Env::with({{"HOME", (root / "home").string()},
                                                   {"XDG_CONFIG_HOME", (root / "xdg").string()},
                                                   {"VELKARON_HOME", (root / "h").string()}}));
    EXPECT_EQ(paths.config(), root / "h/config.toml");
    EXPECT_TRUE(fs::exists(earlier / "config.toml"));
    EXPECT_FALSE(fs::exists(root / "xdg"));
}

TEST(PrivateWriter, OwnerOnlyAndSharedTemporaryName) {
    TempDir root;
    const fs::path json = root / "link.json";
    const fs::path toml = root / "link.toml";
    ASSERT_TRUE(velkarond::paths::write_private(json, as_bytes("{}"), 0600));
    EXPECT_EQ(read_file(json), "{}");
    EXPECT_EQ(mode_of(json), 0600u);
    EXPECT_FALSE(fs::exists(root / "link.tmp"));

    // Both targets go through link.tmp: with that name taken by a directory
    // neither can be written, and both keep what they held.
    write_file(toml, "a = 1\n");
    fs::create_directory(root / "link.tmp");
    EXPECT_FALSE(velkarond::paths::write_private(json, as_bytes("{\"x\":1}"), 0600));
    EXPECT_FALSE(velkarond::paths::write_private(toml, as_bytes("a = 2\n"), 0600));
    EXPECT_EQ(read_file(json), "{}");
    EXPECT_EQ(read_file(toml), "a = 1\n");
}

}  // namespace
