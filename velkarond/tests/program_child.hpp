#pragma once
// The built velkarond, or another program, run as a child process on a
// scratch home, with the environment of this process less its own
// VELKARON_ settings, its output in files of a scratch directory.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velkarond/tests/fixture.hpp"

extern char** environ;

namespace {

namespace program_child {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Discovery and port mapping off, so nothing leaves loopback.
inline const std::string quiet_config =
    "[daemon]\nport_mapping = false\ndiscovery = false\n\n[update]\nauto_check = false\n";

// Built beside this test program.
inline fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path() / "velkarond"; }

// One run of the program, its output in files of the scratch directory.
class Child {
  public:
    // `settings` are more VELKARON_ variables, "NAME=value" each; `binary`
    // another program to run in place of velkarond.
    Child(const std::vector<std::string>& args, const fs::path& home, const fs::path& out_dir,
          const std::string& tag, const std::vector<std::string>& settings = {}, const fs::path& binary = program())
        : out_(out_dir / (tag + ".out")), err_(out_dir / (tag + ".err")) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.starts_with("VELKARON_") || entry.starts_with("JOURNAL_STREAM=") ||
                entry.starts_with("SPDLOG_")) {
                continue;
            }
            env.push_back(entry);
        }
        env.push_back("VELKARON_HOME=" + home.string());
        env.insert(env.end(), settings.begin(), settings.end());
        std::vector<std::string> argv_text{binary.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv, envp;
            for (auto& a : argv_text) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            if (!std::freopen(out_.c_str(), "wb", stdout) || !std::freopen(err_.c_str(), "wb", stderr))
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (!status_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::string err() const { return read_file(err_); }
    std::string out() const { return read_file(out_); }

    // Whether the standard error stream shows `text` within the limit.
    bool shows(const std::string& text, std::chrono::seconds limit = 30s) const {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (err().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return err().find(text) != std::string::npos;
    }

    // The exit status once the program ended within the limit.
    std::optional<int> exit_status(std::chrono::seconds limit = 30s) {
        const auto end = Clock::now() + limit;
        while (!status_ && Clock::now() < end) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        return status_;
    }

    void signal(int number) const { ::kill(pid_, number); }

  private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace program_child

}  // namespace
