// Child program round trips a second through SystemRunner (start, drain both
// pipes, wait for the exit), for a program that exits at once. The exit is
// polled every 20 ms, so this shows how that poll bounds a short command.

#include "update/runner.hpp"

#include <benchmark/benchmark.h>

namespace bench_update_runner {
namespace {

void BM_RoundTrip(benchmark::State& state) {
    velkaron_update::system::SystemRunner runner;
    for (auto _ : state) {
        auto out = runner.run("/bin/true", {}, std::chrono::seconds(10));
        if (!out || !out->success) {
            state.SkipWithError("/bin/true did not run");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_update_runner

BENCHMARK_MAIN();
