#pragma once
// Network namespaces of the tests' own: a child process in a new user and
// network namespace, and a router namespace joined to it by a veth pair.
// Nothing the child does reaches this machine's own networks.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/tests/netlink_namespace.hpp"

namespace {

// Inside in_namespace: a router namespace held by a sleeping child, joined
// by veth (v0 here, v1 there with a fixed hardware address), the device at
// 10.77.0.2/24 with its default route through the router at 10.77.0.1.
class RouterNamespace {
  public:
    static constexpr const char* mac = "02:00:00:77:00:01";

    RouterNamespace() {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const bool ok = ::unshare(CLONE_NEWNET) == 0;
            (void)!::write(ready[1], ok ? "y" : "n", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char c = 'n';
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        if (c != 'y') return;
        const std::string there = "nsenter -t " + std::to_string(pid_) + " -n ";
        const std::string setup =
            "ip link set lo up && ip link add v0 type veth peer name v1 netns " + std::to_string(pid_) +
            " && ip addr add 10.77.0.2/24 dev v0 && ip link set v0 up && " + there +
            "ip link set v1 address " + mac + " && " + there + "ip addr add 10.77.0.1/24 dev v1 && " + there +
            "ip link set v1 up && " + there + "ip link set lo up && ip route add default via 10.77.0.1";
        error_ = run_command("(" + setup + ") && echo ok");
        ok_ = error_.ends_with("ok\n");
    }
    ~RouterNamespace() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // Runs `f` on this thread inside the router's namespace, so that the
    // sockets it opens live there; then comes back.
    template <class F>
    auto inside(F&& f) const {
        const int here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int there = ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (here < 0 || there < 0 || ::setns(there, CLONE_NEWNET) != 0) std::abort();
        auto out = f();
        if (::setns(here, CLONE_NEWNET) != 0) std::abort();
        ::close(here);
        ::close(there);
        return out;
    }
    // A command run inside the router's namespace.
    std::string there(const std::string& command) const {
        return run_command("nsenter -t " + std::to_string(pid_) + " -n " + command);
    }

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
    std::string error_;
};

}  // namespace
