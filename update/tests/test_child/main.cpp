// The child program of the deployment tests. The first argument picks what it
// does:
//   daemon [how]   a service; `how` (or VELKARON_TEST_DAEMON) is "up" (stay
//                  up), "exit:MS:STATUS", "crash:MS" (abort after MS), or
//                  "once:FILE:MS:STATUS" (exit so once, marked by FILE, then
//                  stay up). It ends when its parent is gone.
//   version        prints "velkaron " and VELKARON_TEST_VERSION (or 0.0.0).
//   sleep MS       sleeps, then exits 0.
//   spew BYTES     writes BYTES to each of its two output streams, then exits 0.
//   exit STATUS    writes a line to each stream and exits with STATUS.
// It is built without sanitizers, so that how long it lives is what it is
// told, not how long a sanitizer takes to start and to end.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::vector<std::string> split(std::string_view s) {
    std::vector<std::string> out;
    for (;;) {
        const std::size_t colon = s.find(':');
        out.emplace_back(s.substr(0, colon));
        if (colon == std::string_view::npos) return out;
        s.remove_prefix(colon + 1);
    }
}

void write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w <= 0) std::exit(9);
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

[[noreturn]] void stay_up(pid_t parent) {
    for (;;) {
        if (::getppid() != parent) std::_Exit(0);
        std::this_thread::sleep_for(20ms);
    }
}

[[noreturn]] void run_for(pid_t parent, long ms, int status, bool crash) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (::getppid() != parent) std::_Exit(0);
        std::this_thread::sleep_for(5ms);
    }
    if (crash) std::abort();
    // At once, as a process that dies does: no exit handlers (a leak check
    // of a sanitized build would keep it alive for a while).
    std::_Exit(status);
}

[[noreturn]] void daemon(std::string_view how) {
    const pid_t parent = ::getppid();
    const std::vector<std::string> f = split(how);
    if (f[0] == "exit" && f.size() == 3) run_for(parent, std::stol(f[1]), std::stoi(f[2]), false);
    if (f[0] == "crash" && f.size() == 2) run_for(parent, std::stol(f[1]), 0, true);
    if (f[0] == "once" && f.size() == 4) {
        const int fd = ::open(f[1].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            run_for(parent, std::stol(f[2]), std::stoi(f[3]), false);
        }
    }
    stay_up(parent);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "daemon") {
        const char* how = argc > 2 ? argv[2] : std::getenv("VELKARON_TEST_DAEMON");
        daemon(how != nullptr ? how : "up");
    }
    if (mode == "version") {
        const char* v = std::getenv("VELKARON_TEST_VERSION");
        std::printf("velkaron %s\n", v != nullptr ? v : "0.0.0");
        return 0;
    }
    if (mode == "sleep" && argc == 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argv[2])));
        return 0;
    }
    if (mode == "spew" && argc == 3) {
        // Both streams in turn, so a parent that drains only one at a time
        // would block this child on the other.
        std::size_t left = std::stoul(argv[2]);
        const std::string chunk(4096, 'x');
        while (left > 0) {
            const std::size_t n = std::min(left, chunk.size());
            write_all(1, chunk.data(), n);
            write_all(2, chunk.data(), n);
            left -= n;
        }
        return 0;
    }
    if (mode == "exit" && argc == 3) {
        write_all(1, "to stdout\n", 10);
        write_all(2, "to stderr\n", 10);
        return std::stoi(argv[2]);
    }
    std::fprintf(stderr, "unknown mode\n");
    return 64;
}
