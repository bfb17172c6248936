// The recovery status's work over what a helper gathered for a person with
// three guardians and a log of 1,000 entries: building the working log
// with the recover entry and counting the guardians' acts under its policy
// (the standing the status and a finish compute from the helper's core).

#include <benchmark/benchmark.h>

#include "velkarond/recovering/status.hpp"
#include "velkarond/tests/recovering_guarded.hpp"

namespace bench_velkarond_recovering_status {
namespace {

const recovering_guarded::Guarded& gathered() {
    static const auto made = recovering_guarded::guarded(1000, 2, 1);
    return made;
}

void BM_StatusStanding(benchmark::State& state) {
    const auto& made = gathered();
    for (auto _ : state) {
        auto s = velkarond::recovering::standing_of(made.gathered, 3, made.person, &made.recover);
        if (s.endorsed != 2 || s.confirmed != 1 || s.threshold != 2) state.SkipWithError("wrong standing");
        benchmark::DoNotOptimize(s);
    }
    state.counters["log_entries"] = static_cast<double>(made.gathered.carried.size());
}
BENCHMARK(BM_StatusStanding)->Unit(benchmark::kMillisecond);

// Its first part alone: the working log from the carried entries.
void BM_StatusWorkingLog(benchmark::State& state) {
    const auto& made = gathered();
    for (auto _ : state) {
        auto log = velkarond::recovering::working_log(made.gathered.carried, made.person, &made.recover);
        if (!log) state.SkipWithError("no working log");
        benchmark::DoNotOptimize(log);
    }
}
BENCHMARK(BM_StatusWorkingLog)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_velkarond_recovering_status
