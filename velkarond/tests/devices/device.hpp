#pragma once
// One device of the test bed: the built velkarond run as a process inside
// its namespace, on a home of its own (VELKARON_HOME), its settings written
// before the first start with router port mapping and update checks off,
// its output kept run by run, and the program's own client on its control
// socket. The control socket is a path, so the test reaches it from outside
// the namespace.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "interface/client.hpp"
#include "interface/table/requests.hpp"
#include "velkarond/control/ask.hpp"
#include "velkarond/hub/paths.hpp"
#include "velkarond/tests/devices/lab.hpp"

extern char** environ;

namespace testbed {

namespace table = velkaron_interface::table;

// The build tree whose programs the devices run: the one VELKARON_BED_TREE
// names (CI runs the sanitizer tree's driver against the optimised tree's
// programs), or the tree of the running program (the bed's driver or a
// benchmark, one folder down).
inline fs::path programs_tree() {
    if (const char* tree = std::getenv("VELKARON_BED_TREE"); tree != nullptr && *tree != '\0') return tree;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// The built daemon, in that tree's folder of the daemon.
inline fs::path daemon_program() { return programs_tree() / "velkarond" / "velkarond"; }

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What a request got instead of its reply: the daemon's refusal (status
// and text), or status 0 and why no reply came.
struct NoReply {
    std::uint64_t status = 0;
    std::string text;
    bool answered() const { return status != 0; }
};

inline std::ostream& operator<<(std::ostream& o, const NoReply& r) {
    return o << "status " << r.status << ": " << r.text;
}

template <class T>
using Reply = std::expected<T, NoReply>;

// The reply of one request through the program's own client, paged
// requests page after page.
template <class R, class A>
Reply<R> ask_at(const fs::path& socket, const A& args) {
    const auto& entry = table::Ask<A>::entry();
    const auto no_reply = [](const velkarond::control::AskError& e) {
        if (const auto* err = std::get_if<velkarond::Error>(&e)) return NoReply{0, err->message()};
        return NoReply{0, "the request or its reply could not be read"};
    };
    if constexpr (requires(A a, R r) {
                      a.after;
                      a.limit;
                      r.more;
                      r.next;
                  }) {
        velkaron_interface::client::Pages<A, R> pages(entry, args);
        if (auto asked = velkarond::control::ask(socket, pages); !asked) return std::unexpected(no_reply(asked.error()));
        auto done = std::move(pages).done();
        if (!done) return std::unexpected(NoReply{done.error().status, done.error().message});
        return std::move(*done);
    } else {
        struct One final : velkaron_interface::client::Paging {
            One(const velkaron_interface::typed::Request& e, const A& a) : entry(e), args(a) {}
            const velkaron_interface::typed::Request& request() const override { return entry; }
            std::expected<std::optional<velkaron_interface::typed::Bytes>, velkaron_interface::client::Error> next()
                override {
                if (sent) return std::nullopt;
                sent = true;
                auto m = table::Ask<A>::encode(args);
                if (!m) return std::unexpected(velkaron_interface::client::Error(std::move(m.error())));
                return std::optional(std::move(*m));
            }
            std::expected<bool, velkaron_interface::client::Error> took(std::span<const std::uint8_t> bytes) override {
                reply.assign(bytes.begin(), bytes.end());
                return false;
            }
            const velkaron_interface::typed::Request& entry;
            const A& args;
            bool sent = false;
            velkaron_interface::typed::Bytes reply;
        } one(entry, args);
        if (auto asked = velkarond::control::ask(socket, one); !asked) return std::unexpected(no_reply(asked.error()));
        auto r = velkaron_interface::typed::read_reply_into<R>(entry.name, one.reply);
        if (r) return std::move(*r);
        if (auto* f = std::get_if<velkaron_interface::typed::Failed>(&r.error()))
            return std::unexpected(NoReply{f->status, f->message});
        return std::unexpected(NoReply{0, "the reply could not be read"});
    }
}

// What a finished program left: its exit status (-1 when it did not end
// in time) and its two outputs.
struct Ran {
    int status = -1;
    std::string out, err;
};

inline std::ostream& operator<<(std::ostream& o, const Ran& r) {
    return o << "status " << r.status << "\n--- out ---\n" << r.out << "\n--- err ---\n" << r.err;
}

// In a forked child: enters the namespace `space` (none: stays), sends the
// outputs to the files `out` and `err` and becomes `argv` with exactly the
// environment `env`. Never returns.
[[noreturn]] inline void become(const std::string& space, std::vector<std::string> argv, std::vector<std::string> env,
                                const fs::path& out, const fs::path& err) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!space.empty()) {
        const int target = ::open(("/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC);
        if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) ::_exit(126);
    }
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (o < 0 || e < 0 || null < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> args, envp;
    for (auto& w : argv) args.push_back(w.data());
    args.push_back(nullptr);
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

// A program run to its end in the namespace `space` (none: this process's)
// with exactly the environment `env`, waited for up to `limit` and killed
// after it; its outputs go through the files `out` and `err`.
inline Ran run_in(const std::string& space, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const fs::path& out, const fs::path& err, std::chrono::milliseconds limit) {
    const pid_t pid = ::fork();
    if (pid == 0) become(space, argv, env, out, err);
    Ran ran;
    if (pid < 0) return ran;
    int raw = 0;
    if (wait_for([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, limit, 10ms)) {
        ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ran.out = read_text(out);
    ran.err = read_text(err);
    return ran;
}

class Device {
  public:
    // `listen` is the address it listens on; `config` more lines of its
    // [daemon] table.
    Device(Lab& lab, int host, std::string name, std::string listen, std::string config = {})
        : space_(lab.host_at(host).space),
          name_(std::move(name)),
          home_(lab.scratch() / ("home-" + name_)),
          listen_(std::move(listen)) {
        fs::create_directories(home_);
        std::ofstream(home_ / "config.toml") << "[daemon]\nname = \"" << name_ << "\"\nlisten = \"" << listen_
                                             << "\"\nport_mapping = false\ndiscovery = true\n"
                                             << config << "\n[update]\nauto_check = false\n";
    }
    ~Device() { kill(); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Starts the program in its namespace and waits for its start line;
    // empty, or what went wrong with its output.
    std::string start(std::chrono::milliseconds limit = 30s) {
        if (pid_ > 0) return "already running";
        ++runs_;
        const fs::path err = err_path(runs_);
        std::vector<std::string> env = environment();
        const std::string program = daemon_program().string();
        const std::string out = (home_.parent_path() / (name_ + "-" + std::to_string(runs_) + ".out")).string();
        pid_ = ::fork();
        if (pid_ == 0) become(space_, {program}, std::move(env), out, err);
        if (pid_ < 0) return "could not fork";
        const bool up = wait_for(
            [&] { return read_text(err).find("daemon started") != std::string::npos || !alive(); }, limit);
        if (!up || !alive()) return "no start line: " + read_text(err);
        return {};
    }

    // The program run once on this device's home, not as the service (its
    // one-shot words, say), while the device is stopped.
    Ran once(const std::vector<std::string>& words, std::chrono::milliseconds limit = 60s) {
        std::vector<std::string> argv{daemon_program().string()};
        argv.insert(argv.end(), words.begin(), words.end());
        const std::string tag = name_ + "-once-" + std::to_string(++onces_);
        return run_in(space_, argv, environment(), home_.parent_path() / (tag + ".out"),
                      home_.parent_path() / (tag + ".err"), limit);
    }
    // Another variable of the program's environment, from its next start.
    void add_env(std::string entry) { extra_env_.push_back(std::move(entry)); }

    // SIGINT, then the exit status 0 and "stopped"; empty, or what differed.
    std::string stop(std::chrono::milliseconds limit = 30s) {
        if (pid_ <= 0) return "not running";
        ::kill(pid_, SIGINT);
        const auto status = reap(limit);
        const std::string said = read_text(err_path(runs_));
        if (!status) {
            kill();
            return "did not stop in time: " + said;
        }
        if (*status != 0) return "stopped with status " + std::to_string(*status) + ": " + said;
        if (said.find("stopped", said.find("interrupted")) == std::string::npos) return "no stop line: " + said;
        return {};
    }
    // SIGKILL, at once.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string restart() {
        if (auto e = stop(); !e.empty()) return e;
        return start();
    }

    bool alive() const {
        if (pid_ <= 0) return false;
        siginfo_t info{};
        // Looks without reaping: the exit status stays for `stop`.
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Every run's log, in order.
    std::string log() const {
        std::string out;
        for (int r = 1; r <= runs_; ++r) out += read_text(err_path(r));
        return out;
    }
    // The log's lines of this run only.
    std::string run_log() const { return runs_ > 0 ? read_text(err_path(runs_)) : std::string(); }

    // Resident memory in KiB, from the process's status.
    std::uint64_t rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
        }
        return 0;
    }

    template <class R, class A>
    Reply<R> ask(const A& args = {}) const {
        return ask_at<R>(socket(), args);
    }

    const std::string& name() const { return name_; }
    const std::string& listen() const { return listen_; }
    const fs::path& home() const { return home_; }
    fs::path socket() const { return velkarond::paths::Paths::inside(home_).socket; }

  private:
    // The test's environment less the daemon's own variables, with this
    // device's home and what the test added.
    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.starts_with("VELKARON_") || entry.starts_with("SPDLOG_") || entry.starts_with("JOURNAL_STREAM="))
                continue;
            env.push_back(entry);
        }
        env.push_back("VELKARON_HOME=" + home_.string());
        // The devices' log filter, for reading a failure closely.
        if (const char* filter = std::getenv("VELKARON_BED_LOG")) env.push_back(std::string("VELKARON_LOG=") + filter);
        env.insert(env.end(), extra_env_.begin(), extra_env_.end());
        return env;
    }
    fs::path err_path(int run) const { return home_.parent_path() / (name_ + "-" + std::to_string(run) + ".err"); }
    std::optional<int> reap(std::chrono::milliseconds limit) {
        std::optional<int> status;
        wait_for(
            [&] {
                int raw = 0;
                if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return true;
            },
            limit, 5ms);
        if (status) pid_ = -1;
        return status;
    }

    std::string space_;
    std::string name_;
    fs::path home_;
    std::string listen_;
    pid_t pid_ = -1;
    int runs_ = 0;
    int onces_ = 0;
    std::vector<std::string> extra_env_;
};

}  // namespace testbed
