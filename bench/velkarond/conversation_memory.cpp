// Memory that grows with a conversation: two people on two velkarond
// processes in network namespaces, as the test bed runs them. Ada says
// messages to Bob through her control socket, four requests at a time;
// after 10^3, 10^4 and 10^5 messages in all, each daemon's anonymous
// memory (its heap) and resident size are printed while running and again
// after a start on the same data, per message above a fresh start before
// the first message, beside the seconds from exec to the first `status`
// answer and the pace of saying; last, the heap a message at the largest
// size against the smallest. Each is measured after 35 s without requests,
// as a background service mostly is: past the daemon's 30 s round of
// handing free heap pages back. VELKARON_BENCH_MESSAGES caps the largest
// size (for a quick run). VELKARON_BENCH_KEEP names a folder where both
// homes are copied once the run is over; VELKARON_BENCH_FROM names such a
// folder to start from instead of saying anything: each daemon is started
// on a copy of its kept home a few times, and the seconds to its first
// `status` answer are printed.
// Needs root (says so otherwise).

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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

// Restarts `d` and answers the seconds from the start to its first
// `status` answer, or a negative value when it did not start.
double restart_timed(Device& d) {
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
};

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
    if (r.messages) std::printf("  %7llu messages: said %.1f a second since the last size\n",
                                static_cast<unsigned long long>(r.messages), r.rate);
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
            const double first = restart_timed(*both[who]);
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
    for (int who = 0; who < 2; ++who) zero.first_status[who] = restart_timed(*both[who]);
    if (!settled(ada, bob)) return std::printf("the two never held the same entries\n"), 1;
    std::this_thread::sleep_for(35s);
    for (int who = 0; who < 2; ++who) base[who] = zero.started[who] = zero.running[who] = memory_of(*both[who]);
    std::printf("Ada says messages to Bob through requests; memory per message is above a fresh start "
                "with no message (heap: anonymous resident memory)\n");
    print_row(zero, base);

    std::uint64_t said = 0;
    const auto said_at = Clock::now();
    std::vector<Row> rows;
    for (std::uint64_t size : {1'000ULL, 10'000ULL, 100'000ULL}) {
        if (size > most) break;
        const auto stretch_at = Clock::now();
        std::atomic<std::uint64_t> next{said};
        std::atomic<bool> failed{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&] {
                for (std::uint64_t n = next++; n < size && !failed; n = next++) {
                    auto r = say(ada, to_bob, "message number " + std::to_string(n) + ", a line of ordinary length");
                    if (!r) {
                        std::printf("say: %s\n", r.error().text.c_str());
                        failed = true;
                    }
                }
            });
        }
        for (auto& t : writers) t.join();
        if (failed) return 1;
        const double stretch = std::chrono::duration<double>(Clock::now() - stretch_at).count();
        const std::uint64_t stretch_messages = size - said;
        said = size;
        if (!settled(ada, bob)) return std::printf("Bob did not catch up\n"), 1;
        std::this_thread::sleep_for(35s);
        Row row;
        row.messages = size;
        row.rate = stretch > 0 ? static_cast<double>(stretch_messages) / stretch : 0;
        for (int who = 0; who < 2; ++who) row.running[who] = memory_of(*both[who]);
        for (int who = 0; who < 2; ++who) row.first_status[who] = restart_timed(*both[who]);
        if (!settled(ada, bob)) return std::printf("the two never held the same entries\n"), 1;
        std::this_thread::sleep_for(35s);
        for (int who = 0; who < 2; ++who) row.started[who] = memory_of(*both[who]);
        print_row(row, base);
        rows.push_back(row);
    }
    // The goals: the heap a message at the largest size against the smallest
    // (at most 1.5), and running against a fresh start (within 10 %).
    if (rows.size() >= 2) {
        const Row& small = rows.front();
        const Row& large = rows.back();
        const char* names[2] = {"Ada", "Bob"};
        for (int who = 0; who < 2; ++who) {
            const double small_running = heap_per_message(small.running[who], base[who], small.messages);
            const double small_started = heap_per_message(small.started[who], base[who], small.messages);
            std::printf("  %s: heap a message at %llu against %llu: running %.2f, after a start %.2f (goal: at most 1.5)\n",
                        names[who], static_cast<unsigned long long>(large.messages),
                        static_cast<unsigned long long>(small.messages),
                        small_running > 0 ? heap_per_message(large.running[who], base[who], large.messages) / small_running : 0.0,
                        small_started > 0 ? heap_per_message(large.started[who], base[who], large.messages) / small_started : 0.0);
        }
    }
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
