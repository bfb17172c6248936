// A guardian's views on a hub started in this process that guards 20
// people, each through a persona of its own: the persona's log in the
// relationship space, its account record, and the person's log naming the
// persona under a policy with a sealed guardian record. `observe` (goal:
// under 100 ms, inside the 1 s tending cycle), `guarded` and `list`, each
// opening every sealed record afresh.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>

#include "bench/velkarond/guarding_world.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/guardians/view.hpp"

namespace bench_velkarond_guardians_view {
namespace {

namespace g = velkarond::guardians;

constexpr int GUARDED = 20;

using World = guarding_world::World;

World& world() {
    static World w(GUARDED);
    return w;
}

void BM_Observe(benchmark::State& state) {
    auto& hub = *world().hub;
    for (auto _ : state) g::observe(hub);
    state.SetLabel("20 guarded people (goal: under 100 ms)");
}
BENCHMARK(BM_Observe)->Unit(benchmark::kMillisecond);

void BM_Guarded(benchmark::State& state) {
    auto& hub = *world().hub;
    for (auto _ : state) {
        auto all = g::guarded(hub);
        if (all.size() != GUARDED) state.SkipWithError("guarded people missing");
        benchmark::DoNotOptimize(all);
    }
    state.SetLabel("20 guarded people");
}
BENCHMARK(BM_Guarded)->Unit(benchmark::kMillisecond);

void BM_List(benchmark::State& state) {
    auto& hub = *world().hub;
    for (auto _ : state) {
        auto listed = g::list(hub);
        benchmark::DoNotOptimize(listed);
    }
    state.SetLabel("20 guarded people");
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_velkarond_guardians_view
