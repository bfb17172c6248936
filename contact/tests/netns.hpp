#pragma once
// Network namespaces made and removed by a test, so that multicast never
// reaches the host's own interfaces. Needs root and iproute2.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace netns_test {
namespace {

bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Namespaces with unique names, deleted with this value.
class Namespaces {
  public:
    Namespaces() {
        static std::atomic<int> counter{0};
        prefix_ = "vkc" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    }
    ~Namespaces() {
        for (const auto& n : made_) sh("ip netns delete " + n);
    }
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
