// The neighbour choice over 1,000 trusted devices in 20 groups, and the CPU
// one probe costs in a flood: a stranger's, a matching one from one address
// (limited after ten a minute) and a replayed one from ever new addresses.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "contact/discovery.hpp"
#include "platform/allocator.hpp"
#include "velkarond/fuzz/known_hub.hpp"
#include "velkarond/known/probes.hpp"
#include "velkarond/neighbours/choose.hpp"

namespace bench_velkarond_known {
namespace {

using namespace velkarond::neighbours;
using velkarond::known::SocketAddr;
namespace dsc = velkaron_contact::discovery;

// Times two pieces of hub work in isolation: choosing neighbours from a fixed list of candidates,
// and handling probes of three kinds. Keys, candidates and groups are laid out before the timed
// loops. In the probe flood one `Hub` and one `Known` live through a whole run, so what earlier
// probes leave behind bears on later ones.
Key32 numbered(std::uint32_t n) {
    Key32 k{};
    // Big-endian in the last four bytes: 500 is 0x01f4, which puts 0x01 in k[30] and 0xf4 in
    // k[31].
    for (int i = 0; i < 4; ++i) k[28 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return k;
}

void BM_Choose1000(benchmark::State& state) {
    std::vector<Candidate> candidates;
    const Mono t{std::chrono::hours(1)};
    for (std::uint32_t i = 0; i < 1000; ++i) {
        Candidate c{std::nullopt, numbered(i), i % 7 == 0, i % 5 == 0, i % 11 == 0};
        // Every third device has a time of use, later for higher numbers. Together with the flags'
        // steps of 7, 5 and 11 the mix repeats only after 1,155 devices, so not within these
        // 1,000.
        if (i % 3 == 0) c.used_at = t + std::chrono::seconds(i);
        candidates.push_back(c);
    }
    std::vector<std::vector<Key32>> groups(20);
    // Thirty devices to a group, and 600 to 999 in none, so `current` below mixes grouped devices
    // (1 and 500) with an ungrouped one (999).
    for (std::uint32_t i = 0; i < 600; ++i) groups[i % 20].push_back(numbered(i));
    std::vector<Key32> current{numbered(1), numbered(500), numbered(999)};
    std::uint32_t round = 0;
    for (auto _ : state) {
        auto chosen = choose(candidates, groups, current, helping, numbered(++round));
        benchmark::DoNotOptimize(chosen);
    }
    state.counters["devices"] = 1000;
}
BENCHMARK(BM_Choose1000);

// kind 0: a stranger's probe; 1: matching, one address; 2: one captured
// probe replayed from new addresses.
void BM_ProbeFlood(benchmark::State& state) {
    known_fuzz::Hub hub;
    velkarond::known::Known known;
    const auto own = dsc::discovery_key(known_fuzz::filled(1));
    const auto stranger = dsc::discovery_key(known_fuzz::filled(0x77));
    const auto captured = dsc::probe(own, std::nullopt, 1);
    std::uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        // The counter's low 24 bits become the address: probe 70,000 comes from 10.1.17.112.
        // Addresses repeat after 16,777,216 probes.
        const auto from = SocketAddr::v4(10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                         static_cast<std::uint8_t>(n), 7000);
        // Kinds 0 and 1 build their probe inside the timed loop, so their time includes that; the
        // replayed one is built before it.
        switch (state.range(0)) {
            case 0: velkarond::known::on_probe(known, hub, dsc::probe(stranger, std::nullopt, n), from); break;
            case 1:
                velkarond::known::on_probe(known, hub, dsc::probe(own, std::nullopt, n),
                                           SocketAddr::v4(10, 0, 0, 9, 7000));
                break;
            default: velkarond::known::on_probe(known, hub, captured, from); break;
        }
    }
    state.counters["probes/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    state.counters["answers"] = static_cast<double>(hub.sent_datagrams);
    state.counters["addresses kept"] = static_cast<double>(known.asked.size());
}
BENCHMARK(BM_ProbeFlood)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace bench_velkarond_known

int main(int argc, char** argv) {
    velkaron_platform::allocator::tune();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
