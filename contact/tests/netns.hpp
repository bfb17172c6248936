#pragma once
// Network namespaces made and removed by a test, so that multicast never
// reaches the host's own interfaces. Needs root and iproute2.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace netns_test {
namespace {

bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The names of the namespaces that exist now.
inline std::vector<std::string> listed() {
    std::vector<std::string> out;
    std::FILE* p = ::popen("ip netns list 2>/dev/null", "r");
    if (p == nullptr) return out;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string name(line);
        name = name.substr(0, name.find_first_of(" \n"));
        if (!name.empty()) out.push_back(name);
    }
    ::pclose(p);
    return out;
}

// Whether `name` is `tag`, a process id, "x" and more, and that process is
// gone: what a killed run left.
inline bool left_by_gone_run(const std::string& name, const std::string& tag) {
    if (!name.starts_with(tag)) return false;
    const std::size_t end = name.find('x', tag.size());
    if (end == std::string::npos || end == tag.size()) return false;
    const std::string digits = name.substr(tag.size(), end - tag.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const long pid = std::strtol(digits.c_str(), nullptr, 10);
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Deletes the namespaces named `tag` + pid + "x" + ... whose process is gone.
// Another live run's namespaces stay.
inline void sweep(const std::string& tag) {
    for (const auto& name : listed()) {
        if (left_by_gone_run(name, tag)) sh("ip netns delete " + name);
    }
}

// Namespaces with unique names, deleted with this value: `tag`, this
// process's id, "x" and a counter, so that `sweep` can tell whose they are.
class Namespaces {
  public:
    explicit Namespaces(const std::string& tag = "vkc") {
        static std::atomic<int> counter{0};
        prefix_ = tag + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    }
    ~Namespaces() {
        for (const auto& n : made_) sh("ip netns delete " + n);
    }
    const std::string& prefix() const { return prefix_; }
    // A namespace with its loopback up, or an empty name when none can be made.
    std::string make(const std::string& suffix) {
        const std::string name = prefix_ + suffix;
        if (!sh("ip netns add " + name)) return {};
        made_.push_back(name);
        if (!sh("ip -n " + name + " link set lo up")) return {};
        return name;
    }
    // `count` namespaces on one bridge (in a namespace of its own), the i-th
    // with the address 10.77.0.(i+1)/24 on its interface "v0".
    std::vector<std::string> bridged(int count) {
        const std::string br = make("br");
        if (br.empty() || !sh("ip -n " + br + " link add br0 type bridge") ||
            !sh("ip -n " + br + " link set br0 up")) {
            return {};
        }
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) {
            const std::string n = make("n" + std::to_string(i));
            const std::string peer = "p" + std::to_string(i);
            const std::string addr = "10.77.0." + std::to_string(i + 1) + "/24";
            if (n.empty() ||
                !sh("ip -n " + n + " link add v0 type veth peer name " + peer + " netns " + br) ||
                !sh("ip -n " + br + " link set " + peer + " master br0") ||
                !sh("ip -n " + br + " link set " + peer + " up") ||
                !sh("ip -n " + n + " addr add " + addr + " dev v0") ||
                !sh("ip -n " + n + " link set v0 up")) {
                return {};
            }
            out.push_back(n);
        }
        return out;
    }

  private:
    std::string prefix_;
    std::vector<std::string> made_;
};

// The calling thread inside a namespace until this value is dropped; threads
// it starts meanwhile stay there for good.
class Inside {
  public:
    explicit Inside(const std::string& name) {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~Inside() {
        if (home_ >= 0) {
            if (ok_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();
            ::close(home_);
        }
    }
    bool ok() const { return ok_; }

  private:
    int home_ = -1;
    bool ok_ = false;
};

}  // namespace
}  // namespace netns_test
