// The built program, installed into a scratch home and updated from a
// signed release on a loopback server, with a `systemctl` of the test's own
// on PATH that keeps its state in a folder and starts the unit's program in
// the background. The installed daemon listens on loopback only, with
// discovery, port mapping and update checks off.

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <fstream>

#include "crypto/sign.hpp"
#include "update/tests/deploy_fixture.hpp"
#include "update/tests/fake_systemctl.hpp"
#include "update/tests/release.hpp"

namespace velkaron_update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

struct Home {
    testing::ScratchDir dir;
    fs::path home = dir / "home", tools = dir / "tools", state = dir / "state";
    fs::path bin = home / ".local" / "bin" / "velkaron";
    fs::path data = dir / "xdg-data" / "velkaron", config = dir / "xdg-config" / "velkaron";
    testing::ScopedEnv env;

    Home() {
        for (const fs::path& p : {home, tools, state, config, dir / "runtime"}) fs::create_directories(p);
        testing::write_program(tools / "systemctl", testing::fake_systemctl(state, bin, data, config));
        testing::write_file(config / "config.toml",
                            "[daemon]\nlisten = \"127.0.0.1:0\"\ndiscovery = false\nport_mapping = false\n"
                            "[update]\nauto_check = false\n");
        env.set("HOME", home.string());
        env.set("XDG_DATA_HOME", (dir / "xdg-data").string());
        env.set("XDG_CONFIG_HOME", (dir / "xdg-config").string());
        env.set("XDG_RUNTIME_DIR", (dir / "runtime").string());
        env.set("XDG_BIN_HOME", std::nullopt);
        env.set("PATH", tools.string());
        env.set("USER", std::nullopt);
        env.set("VELKARON_HEALTH_TIMEOUT", "12");
        env.set("VELKARON_ALLOW_DOWNGRADE", std::nullopt);
    }
    ~Home() {
        // Whatever the test left running goes with its process group.
        std::ifstream in(state / "pid");
        pid_t pid = 0;
        if (in >> pid && pid > 0) ::kill(-pid, SIGKILL);
    }

    system::Output velkaron(const std::vector<std::string>& args) {
        const std::string program = testing::beside_test_program(VELKARON_TEST_VELKARON);
        auto out = system::SystemRunner().run(program, args, std::chrono::seconds(120));
        EXPECT_TRUE(out) << out.error().message();
        return out ? *out : system::Output{};
    }
};

// Whether two files hold the same bytes, read in large pieces: the program
// is big, and a sanitized build reads it slowly a character at a time.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y || fs::file_size(a) != fs::file_size(b)) return false;
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
    }
    return true;
}

testing::Release signed_release(const std::string& version, const std::string& how) {
    testing::Release r(version);
    r.key = velkaron_crypto::sign::SigningKey::from_seed(testing::release_seed);
    r.with("x86_64-unknown-linux-gnu", testing::program_text(version, how));
    return r;
}

TEST(DeployEndToEnd, InstallsUpdatesAndRollsBackACrashingRelease) {
    Home h;
    auto installed = h.velkaron({"install"});
    ASSERT_TRUE(installed.success) << installed.stdout << installed.stderr << read_file(h.state / "log");
    EXPECT_NE(installed.stdout.find("Service velkaron.service enabled and running"), std::string::npos)
        << installed.stdout;
    EXPECT_TRUE(same_bytes(h.bin, testing::beside_test_program(VELKARON_TEST_VELKARON)));
    EXPECT_EQ(read_file(h.config / "config.toml").substr(0, 9), "[daemon]\n");
    EXPECT_TRUE(fs::exists(h.home / ".config" / "systemd" / "user" / "velkaron.service") ||
                fs::exists(h.dir / "xdg-config" / "systemd" / "user" / "velkaron.service"));

    testing::HttpServer server;
    signed_release("0.1.32", "up").serve(server);
    auto updated = h.velkaron({"update", "--from", server.url()});
    ASSERT_TRUE(updated.success) << updated.stdout << updated.stderr;
    EXPECT_NE(updated.stdout.find("Updated velkaron 0.1.31 -> 0.1.32; service restarted and healthy.\n"),
              std::string::npos)
        << updated.stdout;
    const std::string good = testing::program_text("0.1.32", "up");
    EXPECT_EQ(read_file(h.bin), good);

    testing::HttpServer crashing;
    signed_release("0.1.33", "crash:0").serve(crashing);
    auto rolled = h.velkaron({"update", "--from", crashing.url()});
    ASSERT_FALSE(rolled.success) << rolled.stdout;
    EXPECT_NE(rolled.stderr.find("update to 0.1.33 failed: the service did not stay active within 12s (state: "),
              std::string::npos)
        << rolled.stderr;
    EXPECT_NE(rolled.stderr.find("Rolled back to 0.1.32. Service state: active."), std::string::npos) << rolled.stderr;
    EXPECT_EQ(read_file(h.bin), good);

    auto removed = h.velkaron({"uninstall", "--keep-data"});
    ASSERT_TRUE(removed.success) << removed.stderr;
    EXPECT_FALSE(fs::exists(h.bin));
    EXPECT_FALSE(fs::exists(h.state / "pid"));
}

}  // namespace
}  // namespace velkaron_update
