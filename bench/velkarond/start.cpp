// Time from exec of velkarond to its start line, on a fresh data directory
// (keys made, settings written), on one it has used before that holds no
// space, and on one holding an identity and 100 spaces of 100 entries; the
// daemon is then stopped with SIGINT outside the timing. Run from the build
// tree: the program is looked for at ../velkarond/velkarond beside this
// benchmark.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/velkarond/held_data.hpp"
#include "velkarond/hub/paths.hpp"

extern char** environ;

namespace bench_velkarond_start {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path program() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "velkarond" / "velkarond";
}

// Starts velkarond on `home` and waits for the start line; the seconds it
// took, or a negative value when it never came.
double start_and_stop(const fs::path& home) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("VELKARON_")) env.emplace_back(*e);
    env.push_back("VELKARON_HOME=" + home.string());
    std::string exe = program().string();
    std::vector<std::string> args{exe, "--listen", "127.0.0.1:0", "--no-discovery"};
    const auto begun = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::dup2(pipe_fds[1], 2);
        ::close(pipe_fds[0]);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string seen;
    char buf[4096];
    double took = -1;
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find("daemon started") != std::string::npos) {
            took = std::chrono::duration<double>(Clock::now() - begun).count();
            break;
        }
    }
    ::kill(pid, SIGINT);
    while (::read(pipe_fds[0], buf, sizeof buf) > 0) {
    }
    ::close(pipe_fds[0]);
    ::waitpid(pid, nullptr, 0);
    return took;
}

void BM_StartLine(benchmark::State& state) {
    if (!fs::exists(program())) {
        state.SkipWithError("build the velkarond target first");
        return;
    }
    const bool fresh = state.range(0) == 1;
    const int spaces = static_cast<int>(state.range(1));
    char tmpl[] = "/tmp/velkarond-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const fs::path dir = tmpl;
    std::uint64_t runs = 0;
    for (auto _ : state) {
        const fs::path home = dir / (fresh ? std::to_string(runs) : std::string("used"));
        if (!fs::exists(home / "config.toml")) {
            fs::create_directories(home);
            std::ofstream(home / "config.toml")
                << "[daemon]\nport_mapping = false\ndiscovery = false\n\n[update]\nauto_check = false\n";
            if (!fresh) start_and_stop(home);
            if (spaces > 0) held::fill(velkarond::paths::Paths::inside(home), spaces, 100);
        }
        const double took = start_and_stop(home);
        if (took < 0) {
            state.SkipWithError("velkarond gave no start line");
            break;
        }
        state.SetIterationTime(took);
        ++runs;
    }
    state.SetLabel(fresh           ? "fresh data directory"
                   : spaces == 0 ? "data directory used before, no space held"
                                 : std::to_string(spaces) + " spaces of 100 entries held");
    fs::remove_all(dir);
}
BENCHMARK(BM_StartLine)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({0, 100})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace bench_velkarond_start
