// Insertion cost per entry into an identity log, for logs of 100, 1,000 and 10,000
// entries: in order (one device appending), and with two devices writing concurrently,
// merging each other's heads now and then, their entries arriving shuffled within small
// windows. A last case shows the cost when one device never merges the other's entries:
// that device's entries move far forward in the placement order, and each placement
// shifts and re-checks much of the sequence.

#include "identity/log.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

namespace bench_identity_log {
namespace {

using namespace velkaron_identity::log;

struct Fixture {
    IdentityEntry genesis;
    std::vector<IdentityEntry> entries;
};

Bytes32 counter_bytes(std::size_t i) {
    Bytes32 b{};
    for (std::size_t k = 0; k < 8; ++k) b[k] = static_cast<std::uint8_t>(i >> (8 * k));
    return b;
}

enum class Shape { Chain, TwoDevices, OneSided };

// A log of n entries after the genesis. With two devices, each writes on its own head and
// now and then also names the other's head (OneSided: only one of them does).
const Fixture& fixture(std::size_t n, Shape shape) {
    static std::map<std::pair<std::size_t, Shape>, Fixture> cache;
    const bool branches = shape != Shape::Chain;
    auto found = cache.find({n, shape});
    if (found != cache.end()) return found->second;
    DeviceKeys device = DeviceKeys::generate();
    Created created = *IdentityLog::create(device);
    IdentityLog& log = created.log;
    const SigningKey other = SigningKey::generate();
    Fixture f{*log.get(log.id()), {}};
    std::vector<Id> tips{log.id(), log.id()};
    for (std::size_t i = 0; i < n; ++i) {
        if (!branches) {
            f.entries.push_back(
                *log.append(device.signing, {IdentityOp::object(counter_bytes(i))}));
            continue;
        }
        const std::size_t side = i % 2;
        std::vector<Id> parents{tips[side]};
        if (i % 8 == 7 || (shape == Shape::TwoDevices && i % 8 == 2))
            parents.push_back(tips[1 - side]);
        auto e = EntryBuilder::make(log.id(), parents)
                     .op(IdentityOp::object(counter_bytes(i)))
                     .sign(side == 0 ? device.signing : other);
        tips[side] = e->id();
        (void)log.insert(*e);
        f.entries.push_back(std::move(*e));
    }
    if (branches) {
        std::mt19937_64 rng(7);
        for (std::size_t start = 0; start < f.entries.size(); start += 32) {
            const std::size_t end = std::min(start + 32, f.entries.size());
            std::shuffle(f.entries.begin() + static_cast<std::ptrdiff_t>(start),
                         f.entries.begin() + static_cast<std::ptrdiff_t>(end), rng);
        }
    }
    return cache.emplace(std::pair{n, shape}, std::move(f)).first->second;
}

void insert_all(benchmark::State& state, Shape shape) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Fixture& f = fixture(n, shape);
    for (auto _ : state) {
        state.PauseTiming();
        IdentityLog log = *IdentityLog::from_genesis(f.genesis);
        std::vector<IdentityEntry> copies = f.entries;
        state.ResumeTiming();
        for (IdentityEntry& e : copies) benchmark::DoNotOptimize(log.insert(std::move(e)));
        if (log.dag().size() != n + 1) state.SkipWithError("not every entry was placed");
        state.PauseTiming();
        { IdentityLog drop = std::move(log); }
        state.ResumeTiming();
    }
    // Seconds per inserted entry (shown with a unit prefix, e.g. 1.5u).
    state.counters["per_entry"] =
        benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_InsertInOrder(benchmark::State& state) {
    insert_all(state, Shape::Chain);
}
void BM_InsertTwoDevicesShuffled(benchmark::State& state) {
    insert_all(state, Shape::TwoDevices);
}
void BM_InsertOneSidedMerges(benchmark::State& state) {
    insert_all(state, Shape::OneSided);
}

BENCHMARK(BM_InsertInOrder)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertTwoDevicesShuffled)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertOneSidedMerges)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_identity_log

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
