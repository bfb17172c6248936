// A conversation that grows to 10^3, 10^4 and 10^5 messages: two people on
// two velkarond processes in network namespaces, as the test bed runs them.
// Ada says messages to Bob through her control socket, four requests at a
// time, the last of each size by one client in three timed windows. At each
// size, once both hold the same entries: bytes each daemon wrote to disk per
// message since the last size (/proc/PID/io), the time of a `messages`
// request for the newest 50 and of a `conversations` request on each side
// (medians of 20), each daemon's anonymous memory (its heap) and resident
// size while running and again after a start on the same data (each daemon
// pinned to two cores of its own; a started one is asked for the page and
// the list once, as a client opening the conversation would, since the
// running one was), and the seconds from exec to the first `status`
// answer, and the most descriptors each held open at once while the size
// was said. Memory is measured after 35 s without requests, as a
// background service mostly is: past the daemon's 30 s round of handing free
// heap pages back. Last, one line per goal: its figure at the largest size
// beside the figure at 10^3 and the goal.
//
// A run to 10^5 takes about ten minutes on an idle machine.
// VELKARON_BENCH_MESSAGES caps the largest size (for a quick run).
// VELKARON_BENCH_KEEP names a folder where both homes are copied once the
// run is over; VELKARON_BENCH_FROM names such a folder to start from instead
// of saying anything: each daemon is started on a copy of its kept home a
// few times, and the seconds to its first `status` answer are printed.
// VELKARON_BENCH_HEAP names a folder for glibc's account of each daemon's
// heap (malloc_info, through gdb) where its memory is measured, running and
// after a start: what lies free in pieces too small to hand back; each
// report is followed by a trim (malloc_trim, through gdb) and the sizes
// before and after it are printed.
// Needs root (says so otherwise).

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>
#include <algorithm>
#include <thread>

#include "bench/velkarond/lab_pair.hpp"
#include "bench/velkarond/process_memory.hpp"
#include "platform/allocator.hpp"
#include "velkarond/tests/devices/people.hpp"

namespace bench_velkarond_conversation_memory {
namespace {

using namespace testbed;

using bench_velkarond::Memory;

Memory memory_of(const Device& d) { return bench_velkarond::memory_of(d.pid()); }

// With VELKARON_BENCH_HEAP naming a folder, glibc's account of the heap of `d`
// (malloc_info, taken through gdb) is written there as <name>-<label>.xml.
void heap_report(const Device& d, const std::string& label) {
    const char* into = std::getenv("VELKARON_BENCH_HEAP");
    if (into == nullptr || *into == '\0') return;
    const std::string file = (fs::path(into) / (d.name() + "-" + label + ".xml")).string();
    const std::string command = "gdb -p " + std::to_string(d.pid()) +
                                " -batch -nx -ex 'set $f = (void*)fopen(\"" + file +
                                "\", \"w\")' -ex 'call (int)malloc_info(0, $f)' -ex 'call (int)fclose($f)'"
                                " >/dev/null 2>&1";
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    const Memory before = memory_of(d);
    if (std::system(command.c_str()) != 0) std::printf("  no heap report of %s\n", d.name().c_str());
    std::printf("  heap report %s of pid %d at %lld ms\n", file.c_str(), static_cast<int>(d.pid()),
                static_cast<long long>(at.count()));
    // What glibc hands back of it now (malloc_trim through gdb, as the daemon's give-back does):
    // the free pages it could give back, against what stays in use or in pieces too small.
    const std::string trim = "gdb -p " + std::to_string(d.pid()) + " -batch -nx -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1";
    if (std::system(trim.c_str()) != 0) std::printf("  no trim of %s\n", d.name().c_str());
    const Memory after = memory_of(d);
    std::printf("  %s %s: heap %.0f KiB, resident %.0f KiB; after a trim heap %.0f KiB, resident %.0f KiB\n",
                d.name().c_str(), label.c_str(), before.anon, before.rss, after.anon, after.rss);
}

// The entries of each space `d` holds, by its short id.
std::map<std::array<std::uint8_t, 8>, std::uint64_t> held(const Device& d) {
    std::map<std::array<std::uint8_t, 8>, std::uint64_t> out;
    if (auto s = d.ask<table::StatusReply>(table::StatusArgs{})) {
        for (const auto& space : s->spaces) out[space.id] = space.entries;
    }
    return out;
}

// The entries of the spaces both hold, when each holds as many of them as
// the other; none otherwise.
std::optional<std::uint64_t> shared_entries(const Device& a, const Device& b) {
    const auto x = held(a), y = held(b);
    std::uint64_t n = 0;
    for (const auto& [id, entries] : x) {
        const auto there = y.find(id);
        if (there == y.end()) continue;
        if (there->second != entries) return std::nullopt;
        n += entries;
    }
    if (n == 0) return std::nullopt;
    return n;
}

// The cores this process may run on, as it started.
const std::vector<int>& cores() {
    static const std::vector<int> all = [] {
        std::vector<int> out;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set)) out.push_back(c);
        return out;
    }();
    return all;
}

// While it lives, the calling thread (and a daemon it starts) runs on two
// cores of the person's own, where there are four.
struct Pinned {
    explicit Pinned(int who) {
        const auto& all = cores();
        if (all.empty()) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int k = 0; k < 2; ++k) CPU_SET(all[static_cast<std::size_t>(2 * who + k) % all.size()], &set);
        (void)::sched_setaffinity(0, sizeof set, &set);
    }
    ~Pinned() {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cores()) CPU_SET(c, &set);
        (void)::sched_setaffinity(0, sizeof set, &set);
    }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
};

// Restarts `d` and answers the seconds from the start to its first
// `status` answer, or a negative value when it did not start. The daemon
// runs on two cores of its own (`who`: 0 for Ada, 1 for Bob).
double restart_timed(Device& d, int who) {
    const Pinned pinned(who);
    if (auto e = d.stop(); !e.empty()) {
        std::printf("%s did not stop: %s\n", d.name().c_str(), e.c_str());
        return -1;
    }
    const auto begun = Clock::now();
    if (auto e = d.start(); !e.empty()) {
        std::printf("%s did not start: %s\n", d.name().c_str(), e.c_str());
        return -1;
    }
    if (!wait_for([&] { return d.ask<table::StatusReply>(table::StatusArgs{}).has_value(); }, 60s, 2ms)) return -1;
    return std::chrono::duration<double>(Clock::now() - begun).count();
}

// Waits until both hold the same entries and stay so for a moment, so that
// what is measured is the settled process, not a catch-up under way.
bool settled(const Device& a, const Device& b) {
    std::uint64_t last = 0;
    int same = 0;
    return wait_for(
        [&] {
            const auto n = shared_entries(a, b);
            if (!n) {
                same = 0;
                return false;
            }
            same = *n == last ? same + 1 : 0;
            last = *n;
            return same >= 10;
        },
        600s, 100ms);
}

struct Row {
    std::uint64_t messages = 0;
    Memory running[2];
    Memory started[2];
    double first_status[2] = {0, 0};
    // Messages said a second from the last size to this one.
    double rate = 0;
    // Messages said a second by one client: the median of three windows.
    double one_client = 0;
    // Bytes written to disk per message since the last size.
    double written[2] = {0, 0};
    // Milliseconds of a `messages` request for the newest 50 and of a
    // `conversations` request (medians of 20).
    double page_ms[2] = {0, 0};
    double list_ms[2] = {0, 0};
    // The most descriptors each held open at once while the size was said.
    std::size_t open_peak[2] = {0, 0};
};

// Descriptors the process holds open now.
std::size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// While it lives, the most descriptors each daemon holds open at once, looked
// at every 10 ms. Each control connection the daemon has not torn down yet
// holds one, and where many are open at once the reactor's records of them
// stay pooled after them, between the pieces the connections freed.
class OpenPeak {
  public:
    OpenPeak(pid_t ada, pid_t bob) : pids_{ada, bob} {
        looking_ = std::thread([this] {
            while (!done_.load()) {
                for (int who = 0; who < 2; ++who)
                    most_[who] = std::max(most_[who].load(), open_descriptors(pids_[who]));
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~OpenPeak() { stop(); }
    OpenPeak(const OpenPeak&) = delete;
    OpenPeak& operator=(const OpenPeak&) = delete;

    void stop() {
        done_ = true;
        if (looking_.joinable()) looking_.join();
    }
    std::size_t most(int who) const { return most_[who].load(); }

  private:
    const pid_t pids_[2];
    std::atomic<std::size_t> most_[2] = {0, 0};
    std::atomic<bool> done_{false};
    std::thread looking_;
};

// Bytes the process had written to storage (its write_bytes).
double written_bytes(const Device& d) {
    std::ifstream in("/proc/" + std::to_string(d.pid()) + "/io");
    std::string key;
    double value = 0;
    while (in >> key >> value)
        if (key == "write_bytes:") return value;
    return 0;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::ranges::sort(v);
    return v[v.size() / 2];
}

// Milliseconds of `ask()`, the median of 20.
template <class Ask>
double timed_ms(Ask&& ask) {
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
        const auto begun = Clock::now();
        if (!ask()) return -1;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
    }
    return median(std::move(ms));
}

// The newest 50 messages, as a client opening the conversation asks them.
bool newest_page(const Device& d, const ShortId& who) {
    table::MessagesArgs args;
    args.who = ref_of(who);
    args.limit = 50;
    const auto got = d.ask<table::MessagesReply>(args);
    return got && !got->messages.empty();
}

bool listed(const Device& d) { return d.ask<table::ConversationsReply>(table::ConversationsArgs{}).has_value(); }

// Heap bytes a message above the base.
double heap_per_message(const Memory& m, const Memory& base, std::uint64_t messages) {
    return messages ? (m.anon - base.anon) * 1024 / static_cast<double>(messages) : 0.0;
}

void print_row(const Row& r, const Memory base[2]) {
    const char* names[2] = {"Ada", "Bob"};
    for (int who = 0; who < 2; ++who) {
        const double n = static_cast<double>(r.messages);
        const auto per = [&](double now, double at_start) { return r.messages ? (now - at_start) * 1024 / n : 0.0; };
        std::printf(
            "  %7llu messages, %s: running heap %8.0f KiB (%6.0f B/message), resident %8.0f KiB (%6.0f B/message);"
            " after a start heap %8.0f KiB (%6.0f B/message), resident %8.0f KiB (%6.0f B/message);"
            " running/started heap %.2f; first status %.3f s\n",
            static_cast<unsigned long long>(r.messages), names[who], r.running[who].anon,
            per(r.running[who].anon, base[who].anon), r.running[who].rss, per(r.running[who].rss, base[who].rss),
            r.started[who].anon, per(r.started[who].anon, base[who].anon), r.started[who].rss,
            per(r.started[who].rss, base[who].rss),
            r.started[who].anon > 0 ? r.running[who].anon / r.started[who].anon : 0.0, r.first_status[who]);
    }
    if (r.messages) {
        std::printf("  %7llu messages: said %.1f a second since the last size, %.1f by one client (median of three"
                    " windows)\n",
                    static_cast<unsigned long long>(r.messages), r.rate, r.one_client);
        for (int who = 0; who < 2; ++who)
            std::printf("  %7llu messages, %s: %.0f bytes written a message %s since the last size; `messages` for the"
                        " newest 50 %.2f ms, `conversations` %.2f ms; at most %zu descriptors open at once while"
                        " saying\n",
                        static_cast<unsigned long long>(r.messages), names[who], r.written[who],
                        who == 0 ? "said" : "received", r.page_ms[who], r.list_ms[who], r.open_peak[who]);
    }
    std::fflush(stdout);
}

// One line per goal: the figure at the largest size beside its peer at the
// smallest, the goal, and whether it is met.
void print_goals(const Row& small, const Row& large, const Memory base[2]) {
    const char* names[2] = {"Ada", "Bob"};
    const auto n = [](const Row& r) { return static_cast<unsigned long long>(r.messages); };
    const auto met = [](bool ok) { return ok ? "met" : "NOT MET"; };
    std::printf("Goals, at %llu messages beside %llu:\n", n(large), n(small));
    const double say_ratio = small.one_client > 0 ? large.one_client / small.one_client : 0;
    std::printf("  goal say: one client says %.1f a second at %llu, %.1f at %llu: %.2fx (goal: at least 0.8x): %s\n",
                large.one_client, n(large), small.one_client, n(small), say_ratio, met(say_ratio >= 0.8));
    for (int who = 0; who < 2; ++who) {
        const double page = large.page_ms[who] / std::max(small.page_ms[who], 1e-9);
        std::printf("  goal messages page, %s: %.2f ms at %llu, %.2f ms at %llu: %.2fx (goal: at most 20 ms and 2x): %s\n",
                    names[who], large.page_ms[who], n(large), small.page_ms[who], n(small), page,
                    met(large.page_ms[who] >= 0 && large.page_ms[who] <= 20 && page <= 2));
        const double list = large.list_ms[who] / std::max(small.list_ms[who], 1e-9);
        std::printf("  goal conversations, %s: %.2f ms at %llu, %.2f ms at %llu: %.2fx (goal: at most 20 ms and 2x): %s\n",
                    names[who], large.list_ms[who], n(large), small.list_ms[who], n(small), list,
                    met(large.list_ms[who] >= 0 && large.list_ms[who] <= 20 && list <= 2));
    }
    for (int who = 0; who < 2; ++who) {
        const double disk = large.written[who] / std::max(small.written[who], 1e-9);
        std::printf("  goal disk, %s: %.0f bytes a message %s at %llu, %.0f at %llu: %.2fx (goal: at most 1.5x): %s\n",
                    names[who], large.written[who], who == 0 ? "said" : "received", n(large), small.written[who],
                    n(small), disk, met(disk <= 1.5));
    }
    for (const Row* r : {&small, &large}) {
        for (int who = 0; who < 2; ++who) {
            const double ratio = r->started[who].rss > 0 ? r->running[who].rss / r->started[who].rss : 0;
            std::printf("  goal memory, %s at %llu: resident %.0f KiB running, %.0f KiB after a restart: %.2f (goal:"
                        " within 10 %%): %s\n",
                        names[who], n(*r), r->running[who].rss, r->started[who].rss, ratio,
                        met(ratio >= 0.9 && ratio <= 1.1));
        }
    }
    for (int who = 0; who < 2; ++who)
        std::printf("  goal start, %s: first status %.3f s after a start at %llu on two cores, %.3f s at %llu (goal: at"
                    " most 2 s): %s\n",
                    names[who], large.first_status[who], n(large), small.first_status[who], n(small),
                    met(large.first_status[who] >= 0 && large.first_status[who] <= 2));
    for (int who = 0; who < 2; ++who) {
        const double small_running = heap_per_message(small.running[who], base[who], small.messages);
        const double small_started = heap_per_message(small.started[who], base[who], small.messages);
        std::printf("  %s: heap a message at %llu against %llu: running %.2f, after a start %.2f (at most 1.5)\n",
                    names[who], n(large), n(small),
                    small_running > 0 ? heap_per_message(large.running[who], base[who], large.messages) / small_running : 0.0,
                    small_started > 0 ? heap_per_message(large.started[who], base[who], large.messages) / small_started : 0.0);
    }
    std::fflush(stdout);
}

// Copies a home with the files it holds (the control socket is left out).
bool copy_home(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path into = to / fs::relative(it->path(), from);
        if (it->is_directory()) {
            fs::create_directories(into, ec);
        } else if (it->is_regular_file()) {
            fs::copy_file(it->path(), into, fs::copy_options::overwrite_existing, ec);
        }
        if (ec) return false;
    }
    return !ec;
}

// Starts each of a kept pair a few times on its data; nothing is said.
int run_from(const fs::path& kept) {
    Lab lab;
    const int lan = lab.lan();
    const int ada_host = lab.host("ada", lan), bob_host = lab.host("bob", lan);
    if (!lab.ok()) return std::printf("%s\n", lab.unavailable().c_str()), 1;
    Device ada(lab, ada_host, "ada-desk", lab.port(ada_host, lan).ip + ":7171");
    Device bob(lab, bob_host, "bob-desk", lab.port(bob_host, lan).ip + ":7171");
    Device* both[2] = {&ada, &bob};
    const char* names[2] = {"ada", "bob"};
    for (int who = 0; who < 2; ++who) {
        if (!copy_home(kept / names[who], both[who]->home()))
            return std::printf("cannot copy %s's kept home\n", names[who]), 1;
        if (auto e = both[who]->start(); !e.empty()) return std::printf("%s did not start: %s\n", names[who], e.c_str()), 1;
    }
    if (!settled(ada, bob)) return std::printf("the two never held the same entries\n"), 1;
    for (int round = 0; round < 3; ++round) {
        for (int who = 0; who < 2; ++who) {
            const double first = restart_timed(*both[who], who);
            const auto n = held(*both[who]);
            std::uint64_t entries = 0;
            for (const auto& [id, count] : n) entries += count;
            std::printf("  %s, %llu entries held: first status %.3f s\n", names[who],
                        static_cast<unsigned long long>(entries), first);
            std::fflush(stdout);
        }
    }
    // What the last start holds once settled and past the daemon's give-back, as a run that
    // says the messages measures it.
    if (!settled(ada, bob)) return std::printf("the two never held the same entries\n"), 1;
    std::this_thread::sleep_for(35s);
    for (int who = 0; who < 2; ++who) {
        const Memory m = memory_of(*both[who]);
        std::printf("  %s after its last start: heap %.0f KiB, resident %.0f KiB\n", names[who], m.anon, m.rss);
    }
    for (Device* d : both) (void)d->stop();
    return 0;
}

int run() {
    if (const auto why = lab_unavailable(); !why.empty()) {
        std::printf("%s\n", why.c_str());
        return 0;
    }
    std::uint64_t most = 100'000;
    if (const char* cap = std::getenv("VELKARON_BENCH_MESSAGES"); cap != nullptr && *cap != '\0')
        most = std::strtoull(cap, nullptr, 10);

    if (const char* from = std::getenv("VELKARON_BENCH_FROM"); from != nullptr && *from != '\0')
        return run_from(from);

    bench_velkarond::LabPair pair;
    if (auto e = pair.start(); !e.empty()) return std::printf("%s\n", e.c_str()), 1;
    Device& ada = *pair.ada;
    Device& bob = *pair.bob;
    Device* both[2] = {&ada, &bob};
    const ShortId to_bob = pair.to_bob;
    if (!settled(ada, bob)) return std::printf("the two never held the same entries\n"), 1;

    // The base: a fresh start of each with the contact made and no message.
    Memory base[2];
    Row zero;
    for (int who = 0; who < 2; ++who) zero.first_status[who] = restart_timed(*both[who], who);
    if (!settled(ada, bob)) return std::printf("the two never held the same entries\n"), 1;
    std::this_thread::sleep_for(35s);
    for (int who = 0; who < 2; ++who) base[who] = zero.started[who] = zero.running[who] = memory_of(*both[who]);
    std::printf("Ada says messages to Bob through requests; memory per message is above a fresh start "
                "with no message (heap: anonymous resident memory)\n");
    print_row(zero, base);

    std::uint64_t said = 0;
    const auto said_at = Clock::now();
    const auto say_one = [&](std::uint64_t n) {
        auto r = say(ada, to_bob, "message number " + std::to_string(n) + ", a line of ordinary length");
        if (!r) std::printf("say: %s\n", r.error().text.c_str());
        return r.has_value();
    };
    std::vector<Row> rows;
    for (std::uint64_t size : {1'000ULL, 10'000ULL, 100'000ULL}) {
        if (size > most) break;
        const double wrote_before[2] = {written_bytes(ada), written_bytes(bob)};
        const auto stretch_at = Clock::now();
        OpenPeak open_peak(ada.pid(), bob.pid());
        // The last three windows of the size by one client, the rest by four.
        const std::uint64_t window = std::min<std::uint64_t>(200, std::max<std::uint64_t>(size / 10, 1));
        const std::uint64_t shared_end = size - std::min(size - said, 3 * window);
        std::atomic<std::uint64_t> next{said};
        std::atomic<bool> failed{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&] {
                for (std::uint64_t n = next++; n < shared_end && !failed; n = next++)
                    if (!say_one(n)) failed = true;
            });
        }
        for (auto& t : writers) t.join();
        if (failed) return 1;
        std::vector<double> rates;
        for (std::uint64_t from = shared_end; from < size; from += window) {
            const std::uint64_t to = std::min(size, from + window);
            const auto begun = Clock::now();
            for (std::uint64_t n = from; n < to; ++n)
                if (!say_one(n)) return 1;
            const double took = std::chrono::duration<double>(Clock::now() - begun).count();
            rates.push_back(took > 0 ? static_cast<double>(to - from) / took : 0);
        }
        const double stretch = std::chrono::duration<double>(Clock::now() - stretch_at).count();
        const std::uint64_t stretch_messages = size - said;
        said = size;
        if (!settled(ada, bob)) return std::printf("Bob did not catch up\n"), 1;
        open_peak.stop();
        Row row;
        row.messages = size;
        for (int who = 0; who < 2; ++who) row.open_peak[who] = open_peak.most(who);
        row.rate = stretch > 0 ? static_cast<double>(stretch_messages) / stretch : 0;
        row.one_client = median(rates);
        // What each wrote for the stretch, its records settled: the
        // delivery records are written a while after the last message.
        std::this_thread::sleep_for(5s);
        for (int who = 0; who < 2; ++who)
            row.written[who] = (written_bytes(*both[who]) - wrote_before[who]) / static_cast<double>(stretch_messages);
        const ShortId* other[2] = {&to_bob, &pair.to_ada};
        for (int who = 0; who < 2; ++who) {
            row.page_ms[who] = timed_ms([&] { return newest_page(*both[who], *other[who]); });
            row.list_ms[who] = timed_ms([&] { return listed(*both[who]); });
        }
        std::this_thread::sleep_for(35s);
        for (int who = 0; who < 2; ++who) row.running[who] = memory_of(*both[who]);
        for (Device* d : both) heap_report(*d, std::to_string(size) + "-running");
        for (int who = 0; who < 2; ++who) row.first_status[who] = restart_timed(*both[who], who);
        if (!settled(ada, bob)) return std::printf("the two never held the same entries\n"), 1;
        // Asked as the running ones were, so that both hold what a client opening the
        // conversation makes them hold.
        for (int who = 0; who < 2; ++who)
            if (!newest_page(*both[who], *other[who]) || !listed(*both[who]))
                return std::printf("a started daemon did not answer\n"), 1;
        std::this_thread::sleep_for(35s);
        for (int who = 0; who < 2; ++who) row.started[who] = memory_of(*both[who]);
        for (Device* d : both) heap_report(*d, std::to_string(size) + "-started");
        print_row(row, base);
        rows.push_back(row);
    }
    if (rows.size() >= 2) print_goals(rows.front(), rows.back(), base);
    std::printf("  %llu messages said in %.0f s\n", static_cast<unsigned long long>(said),
                std::chrono::duration<double>(Clock::now() - said_at).count());
    for (Device* d : both) (void)d->stop();
    if (const char* keep = std::getenv("VELKARON_BENCH_KEEP"); keep != nullptr && *keep != '\0') {
        if (!copy_home(ada.home(), fs::path(keep) / "ada") || !copy_home(bob.home(), fs::path(keep) / "bob"))
            std::printf("  the homes could not be kept in %s\n", keep);
    }
    return 0;
}

}  // namespace
}  // namespace bench_velkarond_conversation_memory

int main() {
    velkaron_platform::allocator::tune();
    return bench_velkarond_conversation_memory::run();
}
