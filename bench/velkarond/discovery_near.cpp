// Two contacts' daemons on a bridge of network namespaces, discovery on:
// the time from the second daemon's start to their session, found through
// each other's multicast DNS tags (goal: within 1 s). Needs root.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "velkarond/tests/bridge_contacts.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace bridge_contacts;

bool in_touch(Daemon& hub, const Key32& person) {
    for (const auto& [who, session] : hub.sessions->contacts_in_touch()) {
        if (who == person && !session->is_closed()) return true;
    }
    return false;
}

void BM_ContactsMeetOnTheBridge(benchmark::State& state) {
    if (const auto why = unavailable(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    netns_test::Namespaces spaces;
    const auto names = spaces.bridged(2);
    if (names.size() != 2) {
        state.SkipWithError("network namespaces could not be made");
        return;
    }
    Person alice(names[0], "alice"), bob(names[1], "bob");
    if (!alice.entered() || !bob.entered() || alice.make_identity("Alice") || bob.make_identity("Bob") ||
        befriend(alice, bob)) {
        state.SkipWithError("the two contacts could not be set up");
        return;
    }
    int met = 0, tries = 0;
    double total_ms = 0, most_ms = 0;
    for (auto _ : state) {
        ++tries;
        if (alice.start(ip_of(0)) || bob.start(ip_of(1))) {
            state.SkipWithError("a daemon did not start");
            return;
        }
        // The run is spawned and logs its start line at once.
        const auto started = Clock::now();
        const bool ok = until([&] { return in_touch(*alice.hub(), bob.id()) && in_touch(*bob.hub(), alice.id()); }, 10s);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        state.SetIterationTime(ms / 1000);
        if (ok) {
            ++met;
            total_ms += ms;
            most_ms = std::max(most_ms, ms);
        }
        bob.stop();
        alice.stop();
    }
    state.counters["met"] = met;
    state.counters["tries"] = tries;
    state.counters["mean_ms"] = met ? total_ms / met : 0;
    state.counters["max_ms"] = most_ms;
}

}  // namespace

BENCHMARK(BM_ContactsMeetOnTheBridge)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();
