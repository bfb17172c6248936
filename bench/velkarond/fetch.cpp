// Blob fetch: the scheduler's poll with many wanted ids. Each round pushes
// 10^5 ranked ids over three peers, then polls and answers every request
// until all have arrived; the figure is the time per id.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "velkarond/sched/scheduler.hpp"

namespace bench_velkarond_fetch {
namespace {

using velkarond::sched::Id;
using velkarond::sched::Key32;
using velkarond::sched::PeerStats;
using velkarond::sched::Scheduler;

// Drives the scheduler alone, with made-up peers and no network. numbered() puts a tag in byte 0
// and the number in the next four, lowest byte first, so ids with different tags or numbers cannot
// collide. poll_wanted queues the ids, then answers each request in the round that polled it,
// until wanted() reaches zero; the loop ends only because those replies settle the ids.
Id numbered(std::uint32_t n, std::uint8_t tag) {
    Id id{};
    id[0] = tag;
    for (int i = 0; i < 4; ++i) id[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return id;
}

void poll_wanted(benchmark::State& state) {
    const auto count = static_cast<std::uint32_t>(state.range(0));
    std::vector<std::pair<Key32, PeerStats>> peers;
    for (std::uint8_t p = 1; p <= 3; ++p) {
        PeerStats s;
        s.replies = 10;
        s.throughput = 1e8 * p;
        s.rtt = s.min_rtt = 0.002;
        s.reply_bytes = 262'144;
        s.unit_rtt = 0.0005;
        peers.emplace_back(numbered(p, 0xaa), s);
    }
    std::uint64_t polls = 0, requests = 0;
    for (auto _ : state) {
        Scheduler s;
        s.set_peers(peers);
        // The odd multiplier is a one-to-one map modulo 2^32, so second ids stay distinct but out
        // of push order: 1 gives 2654435761, 2 gives 1013904226.
        for (std::uint32_t i = 0; i < count; ++i) s.push_ranked(numbered(i, 1), numbered(i * 2654435761u, 2));
        auto now = std::chrono::steady_clock::now();
        while (s.wanted() > 0) {
            auto out = s.poll(now);
            ++polls;
            // The clock is simulated: each poll moves it 100 microseconds, without sleeping.
            now += std::chrono::microseconds(100);
            for (const auto& r : out) {
                ++requests;
                benchmark::DoNotOptimize(s.reply(r.number, r.ids, r.ids.size() * 262'144, now));
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
    state.counters["polls"] = benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kAvgIterations);
    state.counters["requests"] =
        benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
}
BENCHMARK(poll_wanted)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_velkarond_fetch
