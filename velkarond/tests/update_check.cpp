// The daily release check of a running hub: it reads the hub's own settings
// file at every check, logs a newer release at info and a failure at debug,
// stays quiet otherwise, and an extra instance runs none.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "update/build_info.hpp"
#include "update/fsutil.hpp"
#include "update/tests/release.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/version.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/hub_start.hpp"
#include "velkarond/tests/log_capture.hpp"

namespace velkarond_update_check_test {
namespace {

using namespace std::chrono_literals;
using velkaron_update::testing::HttpServer;
using velkaron_update::testing::Release;

const std::string target = "x86_64-unknown-linux-gnu";

// Replaces the file whole, so that a check never reads half of it.
void settle_settings(const fs::path& file, const std::string& text) {
    auto written = velkaron_update::fsutil::write_atomic(file, velkaron_update::testing::bytes_of(text), 0600);
    ASSERT_TRUE(written) << written.error().message();
}

std::string settings_naming(const std::string& source) {
    return "[update]\nsource = \"" + source + "\"\n";
}

std::size_t count_of(const std::vector<std::string>& asked, const std::string& path) {
    return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), path));
}

// A hub on loopback whose checks come every 20 ms, in a context with the
// test's release key and, in the deployment's own settings folder, a file
// naming a source that must never be asked.
class CheckingHub {
  public:
    CheckingHub(const velkaron_crypto::sign::PublicKey& key, const std::string& settings, bool extra,
                const std::string& decoy) {
        write_file(paths.config(), settings);
        write_file(dir / "deployment" / "config.toml", settings_naming(decoy));
        auto config = loopback_config();
        config.this_run.persona = extra;
        auto started = start_hub(runtime, paths, std::move(config));
        if (!started) {
            ADD_FAILURE() << started.error().message();
            return;
        }
        hub = *started;
        const fs::path deployment = dir / "deployment";
        hub->update_task = {20ms, [key, deployment]() -> velkaron_update::error::Result<velkaron_update::system::Ctx> {
                                velkaron_update::system::Ctx ctx;
                                ctx.paths.config_dir = deployment;
                                ctx.target = target;
                                ctx.release_key = key;
                                ctx.http = {2000ms, 10000ms};
                                return ctx;
                            }};
        running = runtime.handle().spawn([h = hub]() { return h->run(); });
    }
    ~CheckingHub() {
        if (!hub) return;
        hub->stop();
        auto ran = runtime.handle().block_on(running.join());
        EXPECT_TRUE(ran && *ran);
        stop_hub(hub, runtime);
    }

    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir / "hub");
    velkaron_platform::runtime::Runtime runtime{2, "update-check"};
    std::shared_ptr<velkarond::daemon::Daemon> hub;
    velkaron_platform::runtime::Task<std::expected<void, velkarond::Error>> running;
};

TEST(HubUpdateCheck, LogsANewerReleaseAndFailuresOnlyAndReadsTheFileAtEveryCheck) {
    EXPECT_EQ(velkaron_update::build_info::version(), velkarond::version) << "the daemon reports the build's version";
    velkarond_test::LogCapture log({"velkarond::daemon"}, spdlog::level::debug, 4096, true);
    HttpServer server;
    Release release("0.1.32");
    release.with(target, "newer");
    release.serve(server, "/newer");
    Release same{std::string(velkaron_update::build_info::version())};
    same.key = release.key;
    same.with(target, "same");
    same.serve(server, "/same");
    Release elsewhere("0.9.0");
    elsewhere.key = release.key;
    elsewhere.with("aarch64-apple-darwin", "other");
    elsewhere.serve(server, "/elsewhere");
    Release forged("0.2.0");
    forged.with(target, "forged");
    forged.serve(server, "/forged");

    CheckingHub checking(release.public_key(), settings_naming(server.url("/forged")), false, server.url("/decoy"));
    ASSERT_TRUE(checking.hub);
    const std::string forged_line = "update check: release manifest from " + server.url("/forged") +
                                    ": the release manifest's signature is not valid for this binary's release key (" +
                                    velkaron_update::build_info::key_fingerprint(release.public_key()) +
                                    "); refusing to use it";
    ASSERT_TRUE(within(20s, [&] { return !log.containing("update check: ").empty(); }));
    EXPECT_EQ(log.lines(spdlog::level::debug).front(), forged_line);

    // The same version, then a release with no build for this target: a
    // whole check of each, and nothing said.
    for (const std::string& path : {std::string("/same"), std::string("/elsewhere")}) {
        SCOPED_TRACE(path);
        const auto before = count_of(server.asked(), path + "/manifest.sig");
        settle_settings(checking.paths.config(), settings_naming(server.url(path)));
        ASSERT_TRUE(within(20s, [&] { return count_of(server.asked(), path + "/manifest.sig") >= before + 2; }));
    }
    settle_settings(checking.paths.config(), settings_naming(server.url("/newer")));
    const std::string announced = "velkaron 0.1.32 is available (this is " + std::string(velkarond::version) +
                                  "); run `velkaron update`";
    ASSERT_TRUE(within(20s, [&] { return !log.containing(announced).empty(); }));

    for (const auto& line : log.containing("update check: ")) EXPECT_EQ(line, forged_line);
    for (const auto& line : log.lines(spdlog::level::info))
        if (line.starts_with("velkaron ") && line.find("is available") != std::string::npos) EXPECT_EQ(line, announced);
    EXPECT_EQ(count_of(server.asked(), "/decoy/manifest"), 0u) << "the deployment's settings file is not read";
}

TEST(HubUpdateCheck, AnExtraInstanceChecksNothing) {
    HttpServer server;
    Release release("0.1.32");
    release.with(target, "newer");
    release.serve(server, "/extra");
    release.serve(server, "/main");
    // The extra instance starts first; the main one's third check comes well
    // after the extra's first would have.
    CheckingHub extra(release.public_key(), settings_naming(server.url("/extra")), true, server.url("/decoy"));
    ASSERT_TRUE(extra.hub);
    CheckingHub main(release.public_key(), settings_naming(server.url("/main")), false, server.url("/decoy"));
    ASSERT_TRUE(main.hub);
    ASSERT_TRUE(within(20s, [&] { return count_of(server.asked(), "/main/manifest.sig") >= 3; }));
    EXPECT_EQ(count_of(server.asked(), "/extra/manifest"), 0u);
}

}  // namespace
}  // namespace velkarond_update_check_test
