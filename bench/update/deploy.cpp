// One update from a signed release on a loopback server, against the test
// service manager: the manifest and its check, the download with both
// hashes, the two version probes, the swap, the restart and the health wait.
// The health wait's settle time is part of every update and shown apart.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "update/deploy.hpp"
#include "update/tests/fake_service_manager.hpp"
#include "update/tests/release.hpp"

namespace bench_update_deploy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto settle = 200ms;

// A shell script standing in for the program: called with version it prints its version line and
// exits with 0, otherwise it becomes a sleep of an hour. Because of exec the sleep keeps the
// script's process id, so a service started from it stays up as one process.
std::string program(const std::string& version) {
    return "#!/bin/sh\nif [ \"$1\" = version ]; then echo 'velkaron " + version +
           "'; exit 0; fi\nexec /bin/sleep 3600\n";
}

// The mode is set after writing because the script has to be executable, both to be asked for its
// version and to run as the service.
void put_program(const fs::path& p, const std::string& text) {
    velkaron_update::testing::write_file(p, text);
    ::chmod(p.c_str(), 0755);
}

struct Scratch {
    fs::path path;
    Scratch() {
        std::string name = (fs::temp_directory_path() / "velkaron-bench-XXXXXX").string();
        if (::mkdtemp(name.data()) != nullptr) path = name;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
    fs::path operator/(const char* p) const { return path / p; }
};

// Prompts nobody: the update asks nothing.
class NoPrompt final : public velkaron_update::system::Prompt {
  public:
    std::optional<std::string> ask(std::string_view) override { return std::nullopt; }
};

// Everything that stays the same, the context, server, signed release and unit file, is made once.
// Each iteration then puts the old version back untimed and times one update to the new one.
void BM_UpdateFromLoopback(benchmark::State& state) {
    Scratch dir;
    if (dir.path.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    velkaron_update::system::Ctx ctx;
    ctx.paths = {dir / "bin", dir / "data", dir / "config", dir / "units", dir / "dev"};
    fs::create_directories(ctx.paths.bin_dir);
    fs::create_directories(ctx.paths.unit_dir);
    ctx.target = "x86_64-unknown-linux-gnu";
    ctx.health_timeout = velkaron_update::system::Seconds(10);
    ctx.health_poll = 20ms;
    ctx.settle_time = settle;
    velkaron_update::testing::FakeServiceManager::Options options;
    // Every iteration starts the service several times in quick succession, so a low limit on
    // starts would make the manager refuse them partway through the run.
    options.start_limit_burst = 1'000'000;
    // Takes the paths from ctx, so they must be filled in before this.
    auto fake = std::make_unique<velkaron_update::testing::FakeServiceManager>(ctx.paths, options);
    ctx.runner = std::move(fake);
    ctx.prompt = std::make_unique<NoPrompt>();

    velkaron_update::testing::HttpServer server;
    velkaron_update::testing::Release release("0.1.32");
    release.with(ctx.target, program("0.1.32"));
    release.serve(server);
    // The release is signed with its own key, so the context must carry the matching public key
    // for the manifest check to pass.
    ctx.release_key = release.public_key();
    // Written before the loop, as the first restart needs the unit, and after the context is set
    // up, as the contents are derived from it.
    velkaron_update::testing::write_file(ctx.paths.unit_file(), velkaron_update::ops::unit_file_contents(ctx));

    const std::optional<std::string> from = server.url();
    for (auto _ : state) {
        state.PauseTiming();
        // The last iteration left 0.1.32 installed. Putting 0.1.31 back and restarting gives each
        // update the same real work.
        put_program(ctx.paths.bin(), program("0.1.31"));
        if (!ctx.systemctl_ok({"restart", "velkaron.service"})) {
            state.SkipWithError("the service did not start");
            break;
        }
        // The progress lines would swamp the report.
        std::ostringstream quiet;
        auto* was = std::cout.rdbuf(quiet.rdbuf());
        state.ResumeTiming();
        auto done = velkaron_update::ops::update(ctx, from, false);
        state.PauseTiming();
        // The old buffer has to return before quiet goes out of scope and before any break below,
        // or std::cout would be left with a pointer to a destroyed buffer.
        std::cout.rdbuf(was);
        state.ResumeTiming();
        if (!done) {
            state.SkipWithError(done.error().message().c_str());
            break;
        }
    }
    // Reported so that the fixed wait can be subtracted: of a 260 ms update, 200 ms would be
    // settling and 60 ms work.
    state.counters["settle_ms"] = static_cast<double>(settle.count());
    state.counters["poll_ms"] = static_cast<double>(ctx.health_poll.count());
}

// With at least 200 ms of settling in each update, 20 iterations take 4 s or more.
BENCHMARK(BM_UpdateFromLoopback)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace bench_update_deploy
