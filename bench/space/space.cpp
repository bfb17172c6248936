// The cost of opening a space: receiving its N stored entries in the order they were stored,
// two writers with a fork every tenth entry, all at once and (for the smaller N) one by one.

#include "space/space.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "bench/space/written.hpp"

namespace bench_space_space {
namespace {

using namespace velkaron_bench::space_written;

// Writes each size once and keeps it for the life of the process, so benchmarks of the same size
// open the same entries. The returned reference stays valid when other sizes are added, because
// std::map does not move its elements.
const Stored& stored(std::size_t n) {
    static std::map<std::size_t, Stored> made;
    auto it = made.find(n);
    if (it != made.end()) return it->second;
    Stored& s = made[n];
    write(s, n);
    return s;
}

// The clock is read by hand around opening the genesis, copying the other entries into a vector
// and receiving them. The size check and the destruction of the space stay out of us_per_entry,
// though the framework's own time includes them.
void open_all_at_once(benchmark::State& state) {
    const Stored& s = stored(static_cast<std::size_t>(state.range(0)));
    std::span<const HybridKeyPair> pairs(&s.a.device.hybrid, 1);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Space space = opened(s);
        auto results = space.receive_all(
            std::vector<SealedEntry>(s.sealed.begin() + 1, s.sealed.end()), pairs);
        benchmark::DoNotOptimize(results);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Entries that were not placed would make the run look cheap, so such a run is reported as
        // an error.
        if (space.graph().size() != s.sealed.size()) state.SkipWithError("not all placed");
    }
    state.counters["entries"] = static_cast<double>(s.sealed.size());
    // Two iterations taking 1 s together over 10,000 entries give 50 us. The genesis counts as an
    // entry.
    state.counters["us_per_entry"] = seconds * 1e6 / static_cast<double>(state.iterations()) /
                                     static_cast<double>(s.sealed.size());
}

void open_one_by_one(benchmark::State& state) {
    const Stored& s = stored(static_cast<std::size_t>(state.range(0)));
    std::span<const HybridKeyPair> pairs(&s.a.device.hybrid, 1);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Space space = opened(s);
        // Starts at 1 because the space was already opened from entry 0, the genesis.
        for (std::size_t i = 1; i < s.sealed.size(); ++i)
            benchmark::DoNotOptimize(space.receive(s.sealed[i], pairs));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (space.graph().size() != s.sealed.size()) state.SkipWithError("not all placed");
    }
    state.counters["entries"] = static_cast<double>(s.sealed.size());
    state.counters["us_per_entry"] = seconds * 1e6 / static_cast<double>(state.iterations()) /
                                     static_cast<double>(s.sealed.size());
}

BENCHMARK(open_all_at_once)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
// A rebuild per concurrent arrival: quadratic, so only the smaller space.
BENCHMARK(open_one_by_one)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_space_space

BENCHMARK_MAIN();
