#pragma once
// The network of a test: a namespace per device, each LAN a bridge in a
// namespace of its own that also holds the LAN's gateway address, and the
// faults a test puts on a device's link. Everything is made under names of
// this process and removed with the Lab, and names left by a killed run are
// swept when the next Lab is made. Needs root, iproute2 and nftables; delay
// needs vde_switch and wirefilter.
//
//   device ns  e<k> 10.<k>.0.<10+i> --veth-- h<i> [br0 10.<k>.0.1] LAN k ns
//
// Each device's default route and its route for 224.0.0.0/4 go through its
// first LAN, so multicast DNS works and nothing ever leaves the namespaces:
// the LAN namespaces forward nothing. A LAN behind a router has the router
// at its gateway address instead, a NAT onto the outside LAN:
//
//   LAN k [br0] -- in 10.<k>.0.1 router out 10.<o>.0.<200+k> -- [br0] LAN o

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "contact/tests/netns.hpp"
#include "velkarond/tests/nat_rules.hpp"

namespace testbed {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The prefix of every namespace a Lab makes.
inline constexpr const char* TAG = "vkd";

// Runs a command, its output dropped; whether it succeeded.
inline bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Waits until `done` holds or the limit passed; whether it held.
template <class P>
bool wait_for(P&& done, std::chrono::milliseconds limit, std::chrono::milliseconds step = 20ms) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// Empty when a Lab can be made here, else the sentence that says why not.
inline std::string lab_unavailable() {
    if (::geteuid() != 0) return "The device test bed needs root to make network namespaces.";
    if (!run("ip -V")) return "The device test bed needs iproute2 to make network namespaces.";
    if (!run("nft --version")) return "The device test bed needs nftables for its link faults.";
    return {};
}

// A child program inside a namespace, killed with the test (and when the
// test process dies: its parent-death signal). Started from the thread that
// keeps it, since that signal follows the thread.
class Helper {
  public:
    Helper() = default;
    Helper(const std::string& space, const std::vector<std::string>& argv, const fs::path& log) {
        int feed[2];
        if (::pipe2(feed, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int target = ::open(("/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC);
            if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) ::_exit(126);
            // Standard input stays open: these programs end at its end.
            ::dup2(feed[0], 0);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(feed[0]);
        feed_ = feed[1];
    }
    Helper(Helper&& o) noexcept : pid_(std::exchange(o.pid_, -1)), feed_(std::exchange(o.feed_, -1)) {}
    Helper& operator=(Helper&&) = delete;
    ~Helper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (feed_ >= 0) ::close(feed_);
    }
    // Whether it still runs.
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_ = -1;
    int feed_ = -1;
};

class Lab {
  public:
    struct Port {
        int lan = 0;
        std::string ip;
        std::string iface;   // in the device's namespace
        std::string bridge;  // its peer in the LAN's namespace
    };
    struct Host {
        std::string space;
        int index = 0;
        std::vector<Port> ports;
    };

    Lab() : spaces_(TAG) {
        error_ = lab_unavailable();
        if (!error_.empty()) return;
        netns_test::sweep(TAG);
        sweep_scratch();
        scratch_ = fs::temp_directory_path() / (std::string(SCRATCH) + spaces_.prefix());
        fs::create_directories(scratch_);
    }
    ~Lab() {
        helpers_.clear();  // before their namespaces go
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // Empty when the Lab works, else why not.
    const std::string& unavailable() const { return error_; }
    bool ok() const { return error_.empty(); }

    // A new LAN, numbered from 1.
    int lan() {
        const int k = static_cast<int>(lans_.size()) + 1;
        const std::string space = make("l" + std::to_string(k));
        lans_.push_back(space);
        step("ip -n " + space + " link add br0 type bridge");
        step("ip -n " + space + " addr add " + net(k) + ".1/24 dev br0");
        step("ip -n " + space + " link set br0 up");
        return k;
    }

    // A new LAN behind a NAT router on the LAN `outside`; its number.
    int lan_behind(int outside, nat_rules::Nat nat = nat_rules::Nat::PortRestricted) {
        const int k = static_cast<int>(lans_.size()) + 1;
        const std::string space = make("l" + std::to_string(k));
        lans_.push_back(space);
        const std::string router = make("r" + std::to_string(k));
        const std::string& wan = lans_.at(outside - 1);
        const std::string out_port = "r" + std::to_string(k);
        step("ip -n " + space + " link add br0 type bridge");
        step("ip -n " + space + " link set br0 up");
        step("ip -n " + router + " link add in type veth peer name gw netns " + space);
        step("ip -n " + space + " link set gw master br0");
        step("ip -n " + space + " link set gw up");
        step("ip -n " + router + " addr add " + net(k) + ".1/24 dev in");
        step("ip -n " + router + " link set in up");
        step("ip -n " + router + " link add out type veth peer name " + out_port + " netns " + wan);
        step("ip -n " + wan + " link set " + out_port + " master br0");
        step("ip -n " + wan + " link set " + out_port + " up");
        step("ip -n " + router + " addr add " + net(outside) + "." + std::to_string(200 + k) + "/24 dev out");
        step("ip -n " + router + " link set out up");
        step("ip -n " + router + " route add default via " + net(outside) + ".1");
        step("ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1");
        const fs::path file = scratch_ / ("nat" + std::to_string(k) + ".nft");
        std::ofstream(file) << nat_rules::ruleset(nat, "out");
        step("ip netns exec " + router + " nft -f " + file.string());
        return k;
    }

    // A device's namespace on a LAN, its routes through it; its index.
    // `name` is only part of the namespace's name, for reading listings.
    int host(const std::string& name, int lan) {
        const int i = static_cast<int>(hosts_.size());
        Host h{make("d" + std::to_string(i) + name), i, {}};
        hosts_.push_back(h);
        const Port& p = attach(i, lan);
        step("ip -n " + h.space + " route add default via " + net(lan) + ".1 dev " + p.iface);
        step("ip -n " + h.space + " route add 224.0.0.0/4 dev " + p.iface);
        return i;
    }

    // One more interface of host `i` on another LAN, no routes but its own.
    const Port& attach(int i, int lan) {
        Host& h = hosts_.at(i);
        Port p{lan, net(lan) + "." + std::to_string(10 + i), "e" + std::to_string(lan), "h" + std::to_string(i)};
        const std::string& bridge = lans_.at(lan - 1);
        step("ip -n " + h.space + " link add " + p.iface + " type veth peer name " + p.bridge + " netns " + bridge);
        step("ip -n " + bridge + " link set " + p.bridge + " master br0");
        step("ip -n " + bridge + " link set " + p.bridge + " up");
        step("ip -n " + h.space + " addr add " + p.ip + "/24 dev " + p.iface);
        step("ip -n " + h.space + " link set " + p.iface + " up");
        h.ports.push_back(p);
        return h.ports.back();
    }

    // Takes host `i`'s interface on the LAN away, its address and routes
    // with it, as when a device leaves a network; whether that worked.
    bool detach(int i, int lan) {
        auto& ports = hosts_.at(i).ports;
        const auto it = std::ranges::find(ports, lan, &Port::lan);
        if (it == ports.end() || !run("ip -n " + hosts_.at(i).space + " link del " + it->iface)) return false;
        ports.erase(it);
        return true;
    }

    // Cuts host `i`'s link to the LAN, or heals it, at the LAN's end: the
    // device keeps its addresses and routes, and nothing passes.
    bool cut(int i, int lan) { return set_port(i, lan, "down"); }
    bool heal(int i, int lan) { return set_port(i, lan, "up"); }

    // Drops `percent` of the packets each way on host `i`'s link to the LAN.
    bool lose(int i, int lan, int percent) {
        const Port& p = port(i, lan);
        const std::string pct = std::to_string(percent);
        const std::string rules = "table inet lossy {\n"
                                  "  chain in { type filter hook input priority 0; iifname \"" + p.iface +
                                  "\" numgen random mod 100 < " + pct + " drop; }\n"
                                  "  chain out { type filter hook output priority 0; oifname \"" + p.iface +
                                  "\" numgen random mod 100 < " + pct + " drop; }\n"
                                  "}\n";
        const fs::path file = scratch_ / ("loss" + std::to_string(i) + ".nft");
        std::ofstream(file) << rules;
        return run("ip netns exec " + hosts_.at(i).space + " nft -f " + file.string());
    }

    // Empty when delay can be put on links here, else why not.
    static std::string delay_unavailable() {
        if (!run("command -v vde_switch") || !run("command -v wirefilter"))
            return "Delay needs vde_switch and wirefilter (packages vde-switch and vde-wirefilter); the kernel has "
                   "no netem.";
        return {};
    }

    // Delays host `i`'s link to the LAN by `ms` each way: its port moves to
    // a bridge of its own with a tap that a VDE hub carries, through a wire
    // filter, to a second tap on the LAN's bridge. Empty, or what failed.
    std::string delay(int i, int lan, int ms) {
        if (auto why = delay_unavailable(); !why.empty()) return why;
        const Port& p = port(i, lan);
        const std::string& space = lans_.at(lan - 1);
        const std::string n = std::to_string(i);
        const std::string a = "ta" + n, b = "tb" + n, side = "bd" + n;
        const std::string in = "ip -n " + space + " ";
        for (const std::string& c :
             {in + "tuntap add " + a + " mode tap", in + "tuntap add " + b + " mode tap",
              in + "link add " + side + " type bridge", in + "link set " + p.bridge + " nomaster",
              in + "link set " + p.bridge + " master " + side, in + "link set " + a + " master " + side,
              in + "link set " + b + " master br0", in + "link set " + a + " up", in + "link set " + b + " up",
              in + "link set " + side + " up"}) {
            if (!run(c)) return "failed: " + c;
        }
        const fs::path sock = scratch_ / ("vde" + n);
        const fs::path log = scratch_ / ("vde" + n + ".log");
        helpers_.emplace_back(space, std::vector<std::string>{"vde_switch", "--hub", "--tap", a, "--sock", sock.string()},
                              log);
        if (!wait_for([&] { return fs::exists(sock / "ctl"); }, 10s)) return "vde_switch did not start";
        helpers_.emplace_back(space,
                              std::vector<std::string>{"wirefilter", "-v", sock.string() + ":tap://" + b, "-d",
                                                       std::to_string(ms)},
                              log);
        if (!helpers_.back().running()) return "wirefilter did not start";
        return {};
    }

    const Host& host_at(int i) const { return hosts_.at(i); }
    const Port& port(int i, int lan) const {
        for (const auto& p : hosts_.at(i).ports) {
            if (p.lan == lan) return p;
        }
        std::abort();
    }
    const fs::path& scratch() const { return scratch_; }

  private:
    static constexpr std::string_view SCRATCH = "velkaron-lab-";

    // The scratch folders (the devices' homes and logs) of killed runs.
    static void sweep_scratch() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(SCRATCH) && netns_test::left_by_gone_run(name.substr(SCRATCH.size()), TAG))
                fs::remove_all(e.path(), ec);
        }
    }
    static std::string net(int lan) { return "10." + std::to_string(lan) + ".0"; }
    std::string make(const std::string& suffix) {
        if (!error_.empty()) return {};
        std::string made = spaces_.make(suffix);
        if (made.empty()) error_ = "The network namespace " + spaces_.prefix() + suffix + " could not be made.";
        return made;
    }
    void step(const std::string& command) {
        if (error_.empty() && !run(command)) error_ = "The test bed's network step failed: " + command;
    }
    bool set_port(int i, int lan, const char* state) {
        return run("ip -n " + lans_.at(lan - 1) + " link set " + port(i, lan).bridge + " " + state);
    }

    netns_test::Namespaces spaces_;
    std::string error_;
    fs::path scratch_;
    std::vector<std::string> lans_;
    std::vector<Host> hosts_;
    std::vector<Helper> helpers_;
};

}  // namespace testbed
