// What an idle daemon costs: each device's wakeups, CPU, packets and disk
// bytes over a window with no request, after a settle, printed per minute
// beside the periods the daemon's loops keep. Four cases: one device alone,
// two devices of one person in session, two people (contacts) in session,
// and one device with its folder mounted.
//
// The window is VELKARON_IDLE_WINDOW_S seconds (20 by default) after a
// settle of VELKARON_IDLE_SETTLE_S (30, by which a pairing's catching up is
// over); the figures are printed beside the goals and held: no byte written
// to disk, wakeups and, for the optimised program, CPU within the goals, and
// the mounted folder's watcher thread resting. Each thread's wakeups are
// printed by its name.

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velkarond/tests/devices/bed.hpp"
#include "velkarond/tests/devices/people.hpp"

namespace idle_costs {

using namespace testbed;
namespace fs = std::filesystem;

// The goals: wakeups a second, CPU a minute, bytes written a minute with
// nothing changed. The loops' own periods (1, 2, 5, 15 and 30 s) fire
// about 1.8 times a second.
constexpr double WAKEUPS_GOAL = 3.0;
constexpr double CPU_MS_GOAL = 30.0;
constexpr double PERIODS_FIRE = 1.0 + 1.0 / 2 + 1.0 / 5 + 1.0 / 15 + 1.0 / 30;

std::chrono::seconds setting(const char* name, int fallback) {
    const char* v = std::getenv(name);
    const int n = v ? std::atoi(v) : 0;
    return std::chrono::seconds(n > 0 ? n : fallback);
}

std::uint64_t field_of(const fs::path& file, const std::string& key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    }
    return 0;
}

// One look at a process from outside.
struct Sample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t voluntary = 0;    // switches of the live threads: their wakeups
    std::uint64_t involuntary = 0;  // taken by the scheduler, which a busy machine inflates
    std::uint64_t cpu_ns = 0;       // the live threads' time on a processor
    std::uint64_t cpu_ticks = 0;    // the whole process's, ended threads too
    std::uint64_t sent = 0, received = 0;  // packets on its namespace's interfaces but loopback
    std::uint64_t written = 0;      // bytes the process wrote toward the disk
    std::map<int, std::pair<std::uint64_t, std::uint64_t>> threads;  // tid: its switches, its ns
    std::map<int, std::pair<std::string, std::uint64_t>> named;       // tid: its name, its voluntary switches
};

Sample sample(pid_t pid) {
    Sample s;
    s.at = std::chrono::steady_clock::now();
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (fs::directory_iterator it(proc / "task", ec), end; !ec && it != end; it.increment(ec)) {
        const std::uint64_t v = field_of(it->path() / "status", "voluntary_ctxt_switches:");
        const std::uint64_t n = field_of(it->path() / "status", "nonvoluntary_ctxt_switches:");
        std::uint64_t ns = 0;
        std::ifstream(it->path() / "schedstat") >> ns;
        s.voluntary += v;
        s.involuntary += n;
        s.cpu_ns += ns;
        const int tid = std::atoi(it->path().filename().c_str());
        s.threads[tid] = {v + n, ns};
        std::string name;
        std::getline(std::ifstream(it->path() / "comm"), name);
        s.named[tid] = {std::move(name), v};
    }
    {
        std::ifstream in(proc / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // The fields after the name in parentheses; utime and stime are the 14th and 15th.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string f;
        for (int i = 3; i <= 15 && rest >> f; ++i) {
            if (i >= 14) s.cpu_ticks += std::strtoull(f.c_str(), nullptr, 10);
        }
    }
    s.written = field_of(proc / "io", "write_bytes: ");
    std::ifstream dev(proc / "net/dev");
    for (std::string line; std::getline(dev, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name == "lo") continue;
        std::istringstream in(line.substr(colon + 1));
        std::uint64_t v[10] = {};
        for (auto& x : v) in >> x;
        s.received += v[1];
        s.sent += v[9];
    }
    return s;
}

struct Costs {
    double wakeups_per_s = 0, involuntary_per_s = 0;
    double cpu_ms_per_min = 0, cpu_ticks_ms_per_min = 0;
    double sent_per_min = 0, received_per_min = 0;
    double written_per_min = 0;
    int threads_started = 0;
    std::map<std::string, double> wakeups_by_name;  // of the threads that lived through the window
};

Costs between(const Sample& a, const Sample& b) {
    const double s = std::chrono::duration<double>(b.at - a.at).count();
    const double min = s / 60;
    Costs c;
    // A thread that ended in the window takes its counts with it; a thread
    // born in it counts from zero.
    std::uint64_t switches_v = b.voluntary >= a.voluntary ? b.voluntary - a.voluntary : 0;
    std::uint64_t ns = b.cpu_ns >= a.cpu_ns ? b.cpu_ns - a.cpu_ns : 0;
    std::uint64_t gone_ns = 0, gone_sw = 0;
    for (const auto& [tid, counts] : a.threads) {
        if (!b.threads.contains(tid)) {
            gone_sw += counts.first;
            gone_ns += counts.second;
        }
    }
    for (const auto& [tid, counts] : b.threads) c.threads_started += a.threads.contains(tid) ? 0 : 1;
    switches_v = b.voluntary + gone_sw >= a.voluntary ? b.voluntary + gone_sw - a.voluntary : switches_v;
    ns = b.cpu_ns + gone_ns >= a.cpu_ns ? b.cpu_ns + gone_ns - a.cpu_ns : ns;
    c.wakeups_per_s = static_cast<double>(switches_v) / s;
    c.involuntary_per_s = static_cast<double>(b.involuntary - std::min(b.involuntary, a.involuntary)) / s;
    c.cpu_ms_per_min = static_cast<double>(ns) / 1e6 / min;
    c.cpu_ticks_ms_per_min =
        static_cast<double>(b.cpu_ticks - a.cpu_ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / min;
    c.sent_per_min = static_cast<double>(b.sent - a.sent) / min;
    c.received_per_min = static_cast<double>(b.received - a.received) / min;
    c.written_per_min = static_cast<double>(b.written - a.written) / min;
    for (const auto& [tid, named] : b.named) {
        if (auto it = a.named.find(tid); it != a.named.end() && named.second >= it->second.second) {
            c.wakeups_by_name[named.first] += static_cast<double>(named.second - it->second.second) / s;
        }
    }
    return c;
}

class IdleCosts : public Bed {
  protected:
    void TearDown() override {
        Bed::TearDown();
        for (const auto& p : points_) {
            for (int i = 0; i < 8 && ::umount2(p.c_str(), MNT_DETACH) == 0; ++i) {
            }
        }
    }

    // Lets the devices settle, then samples them over the window with no
    // request and prints each one's costs per minute beside the goals.
    std::vector<Costs> measure(const std::string& scenario, const std::vector<Device*>& all) {
        const auto settle = setting("VELKARON_IDLE_SETTLE_S", 30);
        const auto window = setting("VELKARON_IDLE_WINDOW_S", 20);
        // A settle and a window are spans of idle time to measure, not waits for a condition.
        std::this_thread::sleep_for(settle);
        std::vector<Sample> first;
        for (Device* d : all) first.push_back(sample(d->pid()));
        std::this_thread::sleep_for(window);
        std::vector<Costs> out;
        std::printf("[ idle    ] %s: %lld s window after %lld s settle; goals: <= %.0f wakeups/s (the loops' "
                    "periods of 1, 2, 5, 15 and 30 s fire %.1f/s), <= %.0f ms CPU/min, 0 B written/min\n",
                    scenario.c_str(), static_cast<long long>(window.count()), static_cast<long long>(settle.count()),
                    WAKEUPS_GOAL, PERIODS_FIRE, CPU_MS_GOAL);
        for (std::size_t i = 0; i < all.size(); ++i) {
            const Costs c = between(first[i], sample(all[i]->pid()));
            std::printf("[ idle    ]   %-8s wakeups %5.1f/s (+%4.1f/s taken), CPU %6.1f ms/min (%5.0f by ticks), "
                        "packets %5.1f/%5.1f per min out/in, written %8.0f B/min, threads started %d\n",
                        all[i]->name().c_str(), c.wakeups_per_s, c.involuntary_per_s, c.cpu_ms_per_min,
                        c.cpu_ticks_ms_per_min, c.sent_per_min, c.received_per_min, c.written_per_min,
                        c.threads_started);
            std::printf("[ idle    ]            by thread:");
            for (const auto& [name, rate] : c.wakeups_by_name) std::printf(" %s %.1f/s", name.c_str(), rate);
            std::printf("\n");
            out.push_back(c);
        }
        std::fflush(stdout);
        return out;
    }

    // The goals: nothing written, wakeups and CPU within them. The
    // sanitizers' program is held to nothing written and twice the wakeups
    // alone: it runs several times slower.
    void hold(const std::vector<Device*>& all, const std::vector<Costs>& costs) {
        const double wakeups = sanitized() ? 2 * WAKEUPS_GOAL : WAKEUPS_GOAL;
        for (std::size_t i = 0; i < costs.size(); ++i) {
            EXPECT_EQ(costs[i].written_per_min, 0.0) << all[i]->name() << " wrote to disk while idle";
            EXPECT_LE(costs[i].wakeups_per_s, wakeups) << all[i]->name() << " woke too often while idle";
            if (!sanitized()) {
                EXPECT_LE(costs[i].cpu_ms_per_min, CPU_MS_GOAL) << all[i]->name() << " took too much CPU while idle";
            }
        }
    }

    void mount_files(Device& d) {
        const fs::path point = lab.scratch() / (d.name() + "-files");
        points_.push_back(point);
        EXPECT_EQ(mount_files_at(d, point), "");
    }

    std::vector<fs::path> points_;
};

TEST_F(IdleCosts, OneDeviceAlone) {
    auto& desk = device("desk", lab.lan());
    ASSERT_EQ(set_up(desk, "Ada"), "");
    const auto costs = measure("one device alone", {&desk});
    hold({&desk}, costs);
}

TEST_F(IdleCosts, TwoDevicesOfOnePersonInSession) {
    auto [desk, laptop] = desk_and_laptop();
    ASSERT_FALSE(HasFailure());
    const std::string dk = own_key(desk), lk = own_key(laptop);
    ASSERT_TRUE(eventually([&] { return online(desk, lk) && online(laptop, dk); }));
    const auto costs = measure("two devices of one person, in session", {&desk, &laptop});
    hold({&desk, &laptop}, costs);
    EXPECT_TRUE(online(desk, lk) && online(laptop, dk)) << "the session did not last the window";
}

TEST_F(IdleCosts, TwoPeopleInSession) {
    const int lan = lab.lan();
    auto& ada = device("ada", lan);
    auto& bea = device("bea", lan);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(set_up(ada, "Ada"), "");
    ASSERT_EQ(set_up(bea, "Bea"), "");
    auto met = meet(ada, "Ada", bea, "Bea");
    ASSERT_TRUE(met) << met.error();
    ASSERT_TRUE(eventually([&] { return talks_with(ada, met->first) && talks_with(bea, met->second); }));
    const auto costs = measure("two people, contacts, in session", {&ada, &bea});
    hold({&ada, &bea}, costs);
}

TEST_F(IdleCosts, OneDeviceMounted) {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "FUSE cannot be used here (it needs /dev/fuse and root), so the mounted folder is not measured.";
    }
    auto& desk = device("desk", lab.lan());
    ASSERT_EQ(set_up(desk, "Ada"), "");
    mount_files(desk);
    ASSERT_FALSE(HasFailure());
    const auto costs = measure("one device, folder mounted", {&desk});
    hold({&desk}, costs);
    // The thread that passes invalidations on and flushes the journal rests
    // while the folder is left alone: it ticked 50 times a second.
    const auto watcher = costs[0].wakeups_by_name.find("velkaron-inval");
    ASSERT_NE(watcher, costs[0].wakeups_by_name.end()) << "the mount's watcher thread was not found";
    EXPECT_LE(watcher->second, 1.0) << "the mount's watcher woke while the folder was left alone";
}

}  // namespace idle_costs
