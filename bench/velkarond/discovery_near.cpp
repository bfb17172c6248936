// Daemons on a bridge of network namespaces, discovery on (needs root):
// the time from the second of two contacts' daemons started to their
// session, found through each other's multicast DNS tags (goal: within
// 1 s); and from "pair-type" without an address, the shower found by
// multicast DNS, to "joined" (goal: under 3 s).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "velkarond/pair/pair.hpp"
#include "velkarond/tests/bridge_contacts.hpp"

namespace bench_velkarond_discovery_near {
namespace {

using Clock = std::chrono::steady_clock;
using namespace bridge_contacts;

// Times two daemons that have to find each other, each in its own network namespace on a shared
// bridge. Both benchmarks get their namespaces from bridge_of_two, which marks the run as skipped
// and returns no names when they cannot be had, so callers must return on an empty list. They then
// start the daemons, poll with until() for the wanted state and report the measured span
// themselves. in_touch is the test for a meeting: a contact counts if a session listed for it is
// not closed, so a stale entry is not enough.
bool in_touch(Daemon& hub, const Key32& person) {
    for (const auto& [who, session] : hub.sessions->contacts_in_touch()) {
        if (who == person && !session->is_closed()) return true;
    }
    return false;
}

// Two namespaces on one bridge, or none with the benchmark skipped.
std::vector<std::string> bridge_of_two(benchmark::State& state, netns_test::Namespaces& spaces) {
    if (const auto why = unavailable(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return {};
    }
    auto names = spaces.bridged(2);
    if (names.size() != 2) {
        state.SkipWithError("network namespaces could not be made");
        return {};
    }
    return names;
}

void BM_ContactsMeetOnTheBridge(benchmark::State& state) {
    netns_test::Namespaces spaces;
    const auto names = bridge_of_two(state, spaces);
    if (names.empty()) return;
    BridgePerson alice(names[0], "alice"), bob(names[1], "bob");
    // Mind the two senses here: entered() is true on success, while make_identity, befriend and
    // start give something true on failure.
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
        // Both sides must see the session, not just the one that dialled. A try that runs into the
        // 10 s limit still reports its time to the benchmark, but counts in tries alone, not in
        // met, mean_ms or max_ms.
        const bool ok = until([&] { return in_touch(*alice.hub(), bob.id()) && in_touch(*bob.hub(), alice.id()); }, 10s);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        state.SetIterationTime(ms / 1000);
        if (ok) {
            ++met;
            total_ms += ms;
            most_ms = std::max(most_ms, ms);
        }
        // Both daemons stop while the identities and the friendship stay, so the next round
        // measures finding a known contact again, not the set-up.
        bob.stop();
        alice.stop();
    }
    state.counters["met"] = met;
    state.counters["tries"] = tries;
    state.counters["mean_ms"] = met ? total_ms / met : 0;
    state.counters["max_ms"] = most_ms;
}

void BM_PairTypedWithoutAnAddress(benchmark::State& state) {
    netns_test::Namespaces spaces;
    const auto names = bridge_of_two(state, spaces);
    if (names.empty()) return;
    for (auto _ : state) {
        // Fresh people each round, because a round ends with the second device joined. Only the
        // first is given an identity; the second starts without one.
        BridgePerson adding(names[0], "adding"), added(names[1], "added");
        if (!adding.entered() || !added.entered() || adding.make_identity("Ada") || adding.start(ip_of(0)) ||
            added.start(ip_of(1))) {
            state.SkipWithError("the two devices could not be started");
            return;
        }
        auto shown = added.hub()->runtime.block_on(velkarond::pair::show(added.hub()));
        if (!shown) {
            state.SkipWithError(shown.error().message().c_str());
            return;
        }
        velkarond::pair::TypeArgs args;
        // Only the code is filled in, so the other device has to be found. The clock starts before
        // type_code, which puts that search inside the measured time.
        args.code = shown->code;
        const auto begun = Clock::now();
        auto typed = adding.hub()->runtime.block_on(velkarond::pair::type_code(adding.hub(), std::move(args)));
        if (!typed) {
            state.SkipWithError(typed.error().message().c_str());
            return;
        }
        if (!until([&] { return velkarond::pair::status(*added.hub()).state == "joined"; }, 30s)) {
            state.SkipWithError("the new device never joined");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    }
    state.SetLabel("pair-type without an address to joined, on the bridge (goal: under 3 s)");
}

}  // namespace

// Manual time keeps starting and stopping daemons out of the figure, and the fixed count stops the
// library from adding rounds to fill its minimum time.
BENCHMARK(BM_PairTypedWithoutAnAddress)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ContactsMeetOnTheBridge)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace bench_velkarond_discovery_near
