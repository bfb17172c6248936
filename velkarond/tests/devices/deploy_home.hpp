#pragma once
// A person's home on one host of the test bed, for the deployment command:
// the folders the command's layout names (home, data, settings), a
// `systemctl` of the tests' own first on PATH that starts the installed
// program in the background, and the settings of the daemon it will start
// (listening on the host's address, router port mapping, discovery and
// update checks off). Every command runs inside the host's namespace, so
// the service's daemon does too.

#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "update/tests/fake_systemctl.hpp"
#include "velkarond/tests/devices/device.hpp"

namespace testbed {

// The built deployment program: in the programs' tree's folder of the
// deployment component, the one with the release key the tests sign with or
// the plain one.
inline fs::path deploy_program(const std::string& name) { return programs_tree() / "update" / name; }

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
        std::vector<std::string> env{"HOME=" + home().string(),
                                     "XDG_DATA_HOME=" + (dir_ / "xdg-data").string(),
                                     "XDG_CONFIG_HOME=" + (dir_ / "xdg-config").string(),
                                     "PATH=" + tools().string(),
                                     "VELKARON_HEALTH_TIMEOUT=6"};
        env.insert(env.end(), more_env.begin(), more_env.end());
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_in(space_, argv, env, dir_ / ("run-" + tag + ".out"), dir_ / ("run-" + tag + ".err"), limit);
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
