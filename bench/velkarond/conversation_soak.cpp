// A conversation that goes on for a while: two people on two velkarond
// processes in network namespaces, as the test bed runs them, each saying a
// message a second to the other, with a reaction and a read mark now and
// then. Ada's daemon lives through the whole run; Bob's is restarted every
// two minutes (by SIGINT, the fourth time by SIGKILL). Every 30 s both
// processes' heap (anonymous resident memory) and resident size are
// printed; at the end, each one's growth since its figure three minutes in
// (Bob's: the same point of each life, just before its restart), beside the
// 10 MiB it should stay within. VELKARON_BENCH_MINUTES sets the length
// (20 by default). Needs root (says so otherwise).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/velkarond/lab_pair.hpp"
#include "bench/velkarond/process_memory.hpp"
#include "platform/allocator.hpp"
#include "velkarond/tests/devices/people.hpp"

namespace bench_velkarond_conversation_soak {
namespace {

using namespace testbed;
using bench_velkarond::Memory;
using bench_velkarond::memory_of;

constexpr auto life = std::chrono::seconds(120);
constexpr auto first_figure = std::chrono::seconds(180);

// What one of them does each second: a message, every tenth second a
// reaction to the other's last message, every fifth a read mark.
void turn(const Device& d, const ShortId& to, const std::string& name, std::uint64_t n) {
    (void)say(d, to, name + "'s message number " + std::to_string(n) + ", a line of ordinary length");
    if (n % 5 == 0) {
        table::MarkReadArgs read;
        read.who = ref_of(to);
        (void)d.ask<table::MarkReadReply>(read);
    }
    if (n % 10 == 0) {
        const auto shown = messages(d, to);
        for (auto m = shown.rbegin(); m != shown.rend(); ++m) {
            if (m->mine) continue;
            table::ReactArgs react;
            react.who = ref_of(to);
            react.id = ref_of(m->id);
            react.text = n % 20 == 0 ? "+1" : "ok";
            (void)d.ask<table::Done>(react);
            break;
        }
    }
}

void print_figure(double minutes, const char* who, const Memory& m) {
    std::printf("  %5.1f min %s: heap %8.0f KiB, resident %8.0f KiB\n", minutes, who, m.anon, m.rss);
    std::fflush(stdout);
}

int run() {
    if (const auto why = lab_unavailable(); !why.empty()) {
        std::printf("%s\n", why.c_str());
        return 0;
    }
    int minutes = 20;
    if (const char* m = std::getenv("VELKARON_BENCH_MINUTES"); m != nullptr && *m != '\0') minutes = std::atoi(m);
    const auto length = std::chrono::minutes(std::max(minutes, 4));

    bench_velkarond::LabPair pair;
    if (auto e = pair.start(); !e.empty()) return std::printf("%s\n", e.c_str()), 1;
    Device& ada = *pair.ada;
    Device& bob = *pair.bob;
    const ShortId to_bob = pair.to_bob, to_ada = pair.to_ada;

    std::printf("Ada and Bob say a message a second each way for %d minutes; Bob restarts every %lld s\n",
                minutes, static_cast<long long>(life.count()));
    const auto begun = Clock::now();
    std::atomic<bool> over{false};
    std::atomic<bool> bob_up{true};
    std::thread ada_talks([&] {
        for (std::uint64_t n = 0; !over; ++n) {
            turn(ada, to_bob, "Ada", n);
            std::this_thread::sleep_until(begun + std::chrono::seconds(n + 1));
        }
    });
    std::thread bob_talks([&] {
        for (std::uint64_t n = 0; !over; ++n) {
            if (bob_up) turn(bob, to_ada, "Bob", n);
            std::this_thread::sleep_until(begun + std::chrono::seconds(n + 1));
        }
    });

    const auto since = [&] { return std::chrono::duration<double, std::ratio<60>>(Clock::now() - begun).count(); };
    std::optional<Memory> ada_first, bob_first;
    Memory ada_last, bob_last;
    int lives = 1;
    auto next_restart = begun + life;
    for (auto at = begun + std::chrono::seconds(30); at <= begun + length; at += std::chrono::seconds(30)) {
        std::this_thread::sleep_until(at);
        ada_last = memory_of(ada.pid());
        print_figure(since(), "Ada", ada_last);
        if (!ada_first && Clock::now() - begun >= first_figure) ada_first = ada_last;
        if (at + std::chrono::seconds(30) > next_restart && at < begun + length) {
            // The same point of each of Bob's lives: just before it ends.
            bob_last = memory_of(bob.pid());
            print_figure(since(), "Bob", bob_last);
            if (!bob_first && Clock::now() - begun >= first_figure) bob_first = bob_last;
            bob_up = false;
            const bool by_kill = lives == 4;
            if (by_kill) bob.kill();
            else if (auto e = bob.stop(); !e.empty()) std::printf("Bob did not stop: %s\n", e.c_str());
            if (auto e = bob.start(); !e.empty()) {
                std::printf("Bob did not start again: %s\n", e.c_str());
                over = true;
                break;
            }
            bob_up = true;
            ++lives;
            next_restart += life;
        }
    }
    over = true;
    ada_talks.join();
    bob_talks.join();
    const auto grown = [](const Memory& now, const std::optional<Memory>& then) {
        return then ? (now.rss - then->rss) / 1024 : 0.0;
    };
    std::printf("  Ada, one life: resident %+.1f MiB, heap %+.1f MiB since %.0f min in (at most 10 MiB)\n",
                grown(ada_last, ada_first), ada_first ? (ada_last.anon - ada_first->anon) / 1024 : 0.0,
                std::chrono::duration<double, std::ratio<60>>(first_figure).count());
    std::printf("  Bob, %d lives: resident %+.1f MiB, heap %+.1f MiB at the end of his last full life against"
                " his first after %.0f min (at most 10 MiB)\n",
                lives, grown(bob_last, bob_first), bob_first ? (bob_last.anon - bob_first->anon) / 1024 : 0.0,
                std::chrono::duration<double, std::ratio<60>>(first_figure).count());
    std::printf("  Ada lists %zu of the last 200 messages, Bob %zu\n", messages(ada, to_bob).size(),
                messages(bob, to_ada).size());
    for (Device* d : {&ada, &bob}) (void)d->stop();
    return 0;
}

}  // namespace
}  // namespace bench_velkarond_conversation_soak

int main() {
    velkaron_platform::allocator::tune();
    return bench_velkarond_conversation_soak::run();
}
