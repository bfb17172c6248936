// One tending pass of a guardian that guards 20 people, each through a
// persona of its own that runs in this process and knows 2 recovery helpers
// of its person: per helper the proposal looked for, the person's log
// carried (nothing new after the first pass) and what the helper carried
// read; then what is held given, office, retiring and burning. The first
// pass writes each proposal and carries each log; the passes after it find
// everything done (goal: under 1 s). Prints the mean milliseconds of the
// first pass as first_ms.

#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/velkarond/guarding_world.hpp"
#include "velkarond/guardians/helpers.hpp"
#include "velkarond/guardians/tend.hpp"

namespace bench_velkarond_guardians_tend {
namespace {

namespace g = velkarond::guardians;
using Clock = std::chrono::steady_clock;

constexpr int GUARDED = 20;
constexpr std::size_t HELPERS = 2;

struct Tended {
    guarding_world::World world{GUARDED, HELPERS};
    double first_ms = 0;
    Tended() {
        auto& runtime = world.runtime;
        runtime.handle().block_on(g::start_stopped(world.hub));
        std::size_t running = 0;
        for (const auto& p : g::my_personas(*world.hub)) running += g::service(*world.hub, p.second) != nullptr;
        if (running != GUARDED) guarding_world::fail("not every persona runs");
        const auto began = Clock::now();
        runtime.handle().block_on(g::tend(world.hub));
        first_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        // The first pass met every helper: its proposal is written.
        std::size_t proposed = 0;
        for (const auto& guarded : g::guarded(*world.hub)) {
            const auto persona = g::service(*world.hub, guarded.persona.second);
            for (const auto& h : g::helpers_of(*persona->hub, guarded.person)) {
                auto core = persona->hub->core();
                const auto* space = g::readable(*core, h.relationship);
                proposed += space && !velkaron_space::relationship::proposals(*space).empty();
            }
        }
        if (proposed != GUARDED * HELPERS) guarding_world::fail("a helper was not met");
    }
};

Tended& tended() {
    static Tended t;
    return t;
}

void BM_TendingPass(benchmark::State& state) {
    auto& t = tended();
    for (auto _ : state) t.world.runtime.handle().block_on(g::tend(t.world.hub));
    state.counters["first_ms"] = t.first_ms;
    state.SetLabel("20 guarded people of 2 helpers each (goal: under 1 s)");
}
BENCHMARK(BM_TendingPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench_velkarond_guardians_tend
