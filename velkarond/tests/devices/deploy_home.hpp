#pragma once
// A person's home on one host of the test bed, for the deployment command:
// the folders the command's layout names (home, data, settings), a
// `systemctl` of the tests' own first on PATH that starts the installed
// program in the background, and the settings of the daemon it will start
// (listening on the host's address, router port mapping, discovery and
// update checks off). Every command runs inside the host's namespace, so
// the service's daemon does too.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "update/tests/fake_systemctl.hpp"
#include "velkarond/tests/devices/device.hpp"

namespace testbed {

// The built deployment program: in the tree's folder of the deployment
// component, the one with the release key the tests sign with or the
// plain one.
inline fs::path deploy_program(const std::string& name) {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "update" / name;
}

// What a finished command left: its exit status (-1 when it did not end in
// time) and its two outputs.
struct Ran {
    int status = -1;
    std::string out, err;
};

inline std::ostream& operator<<(std::ostream& o, const Ran& r) {
    return o << "status " << r.status << "\n--- out ---\n" << r.out << "\n--- err ---\n" << r.err;
}

class DeployHome {
  public:
    DeployHome(Lab& lab, int host, const std::string& listen)
        : space_(lab.host_at(host).space), dir_(lab.scratch() / "deploy") {
        for (const fs::path& p : {home(), tools(), state(), config()}) fs::create_directories(p);
        const fs::path systemctl = tools() / "systemctl";
        std::ofstream(systemctl) << velkaron_update::testing::fake_systemctl(state(), bin(), data(), config());
        fs::permissions(systemctl, fs::perms::owner_all);
        std::ofstream(config() / "config.toml") << "[daemon]\nname = \"service\"\nlisten = \"" << listen
                                                 << "\"\nport_mapping = false\ndiscovery = false\n"
                                                 << "[update]\nauto_check = false\n";
    }
    ~DeployHome() {
        // Whatever the service left running goes with its process group.
        std::ifstream in(state() / "pid");
        pid_t pid = 0;
        if (in >> pid && pid > 0) ::kill(-pid, SIGKILL);
    }
    DeployHome(const DeployHome&) = delete;
    DeployHome& operator=(const DeployHome&) = delete;

    fs::path home() const { return dir_ / "home"; }
    fs::path tools() const { return dir_ / "tools"; }
    fs::path state() const { return dir_ / "state"; }
    fs::path data() const { return dir_ / "xdg-data" / "velkaron"; }
    fs::path config() const { return dir_ / "xdg-config" / "velkaron"; }
    fs::path bin() const { return home() / ".local" / "bin" / "velkaron"; }
    fs::path unit() const { return dir_ / "xdg-config" / "systemd" / "user" / "velkaron.service"; }
    // The service's control socket: the daemon has no runtime folder here.
    fs::path socket() const { return data() / "control.sock"; }

    // A program run in the host's namespace with this home's environment,
    // waited for up to `limit`.
    Ran run(const fs::path& program, const std::vector<std::string>& args, std::chrono::milliseconds limit = 120s,
            const std::vector<std::string>& more_env = {}) const {
        static int runs = 0;
        const std::string tag = std::to_string(++runs);
        const fs::path out = dir_ / ("run-" + tag + ".out"), err = dir_ / ("run-" + tag + ".err");
        std::vector<std::string> env{"HOME=" + home().string(),
                                     "XDG_DATA_HOME=" + (dir_ / "xdg-data").string(),
                                     "XDG_CONFIG_HOME=" + (dir_ / "xdg-config").string(),
                                     "PATH=" + tools().string(),
                                     "VELKARON_HEALTH_TIMEOUT=12"};
        env.insert(env.end(), more_env.begin(), more_env.end());
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int target = ::open(("/run/netns/" + space_).c_str(), O_RDONLY | O_CLOEXEC);
            if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) ::_exit(126);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (o < 0 || e < 0 || null < 0) ::_exit(126);
            ::dup2(null, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<std::string> words{program.string()};
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv, envp;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            for (auto& v : env) envp.push_back(v.data());
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        Ran ran;
        if (pid < 0) return ran;
        int raw = 0;
        const bool ended = wait_for([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, limit, 10ms);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        } else {
            ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        ran.out = read_text(out);
        ran.err = read_text(err);
        return ran;
    }
    Ran velkaron(const std::vector<std::string>& args, const std::string& program = "velkaron") const {
        return run(deploy_program(program), args);
    }
    Ran systemctl(const std::string& verb) const { return run(tools() / "systemctl", {"--user", verb, "velkaron.service"}); }

    // What the service's daemon wrote, for a failure's message.
    std::string service_log() const { return read_text(state() / "log"); }

  private:
    std::string space_;
    fs::path dir_;
};

}  // namespace testbed
