// Link core figures: packet sealing and opening, frame decoding and encoding,
// and simulated goodput with the CPU time spent per byte and the heap allocations per packet.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "bench/alloc_count.hpp"
#include "link/frame.hpp"
#include "link/keys.hpp"
#include "link/tests/sim.hpp"

using namespace velkaron_link;

namespace bench_link_core {
namespace {

// The buffer is 1,232 bytes long, the same size as the datagrams of the raw UDP ceiling. It is
// sealed and opened in place and never refilled, so each round seals what the round before it
// opened.
void BM_SealOpen1200(benchmark::State& state) {
    keys::DirKey k;
    std::fill(k.key.bytes().begin(), k.key.bytes().end(), 7);
    std::vector<std::uint8_t> buf(16 + 1200 + 16, 1);
    std::uint64_t pn = 0;
    for (auto _ : state) {
        // Both calls must get the same packet number, so pn moves on only after the open. That way
        // no number is used twice under this key.
        k.seal(1, pn, buf);
        auto r = k.open(pn, buf);
        benchmark::DoNotOptimize(r);
        ++pn;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("seal+open of 1,200-byte packets");
}
BENCHMARK(BM_SealOpen1200);

Bytes typical_packet() {
    std::vector<frame::Frame> f = {
        frame::Ack{1000, 250, {{0, 20}, {3, 40}, {2, 10}}},
        frame::Stream{5, 123456789, Bytes(1100, 0xab), false, std::nullopt, std::nullopt},
    };
    return frame::encode_frames(f);
}

// The packet is encoded before the allocation count starts, so the counter holds only what
// decoding allocates. Each round makes a new list of frames and frees it.
void BM_FrameDecode(benchmark::State& state) {
    Bytes p = typical_packet();
    const auto allocs0 = velkaron_bench::alloc_count::now();
    for (auto _ : state) {
        auto d = frame::decode_frames(p);
        benchmark::DoNotOptimize(d);
    }
    state.counters["allocs_per_packet"] =
        double(velkaron_bench::alloc_count::since(allocs0).calls) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("packets of an ack and an 1,100-byte stream frame");
}
BENCHMARK(BM_FrameDecode);

// The connection's own path: every packet decoded into one reused list.
void BM_FrameDecodeIntoList(benchmark::State& state) {
    Bytes p = typical_packet();
    // The list outlives the rounds, so storage it has grown can be used again. Allocations of the
    // first round are spread over all of them: 4 calls in 1,000 rounds would show as 0.004 per
    // packet.
    frame::FrameList list;
    const auto allocs0 = velkaron_bench::alloc_count::now();
    for (auto _ : state) {
        auto e = frame::decode_frames_into(p, list);
        benchmark::DoNotOptimize(e);
        benchmark::DoNotOptimize(list.items.data());
    }
    state.counters["allocs_per_packet"] =
        double(velkaron_bench::alloc_count::since(allocs0).calls) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("packets of an ack and an 1,100-byte stream frame");
}
BENCHMARK(BM_FrameDecodeIntoList);

void BM_FrameEncode(benchmark::State& state) {
    auto d = frame::decode_frames(typical_packet());
    // std::get throws if decoding gave an error instead of frames. The reference points into d,
    // which must stay alive for the whole loop.
    const auto& frames = std::get<std::vector<frame::Frame>>(d);
    Bytes out;
    // clear() keeps the capacity, so the loop does not allocate as long as the packet fits in
    // 1,300 bytes.
    out.reserve(1300);
    for (auto _ : state) {
        out.clear();
        for (const auto& f : frames) f.encode_into(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameEncode);

// This clock adds up the CPU time of all threads in the process. Only the difference of two
// readings is of use.
double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One stream through a path with loss, reordering and duplication; both
// ends run in this process, so the CPU time covers sender and receiver.
void BM_SimulatedGoodput(benchmark::State& state) {
    using namespace velkaron_link::testing;
    // The first argument is in MiB: 100 gives 104,857,600 bytes.
    const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
    for (auto _ : state) {
        Pair p = make_pair();
        LinkModel m;
        m.bandwidth = 1.25e9;
        m.delay = 5ms;
        // The second argument switches all three disturbances together: 1 gives 5% loss, 10%
        // reordering and 1% duplicates, 0 a path with none of them.
        m.loss = state.range(1) ? 0.05 : 0;
        m.reorder = state.range(1) ? 0.10 : 0;
        m.duplicate = state.range(1) ? 0.01 : 0;
        Sim sim(p, m, m, 3);
        // The connection is set up before any starting value is read, so the handshake counts
        // towards none of the figures below.
        sim.run_until([&] { return p.ca->is_established() && p.cb->is_established(); }, 5s);
        auto id = *p.ca->open_stream(frame::Service::core_service(2), frame::Priority::Background);
        // A fixed pattern with an odd period, so every offset is checked.
        const std::size_t period = (4 << 20) + 17;
        std::vector<std::uint8_t> pattern(period), buf(1 << 18);
        for (std::size_t i = 0; i < period; ++i)
            pattern[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
        std::uint64_t written = 0, received = 0;
        bool mismatch = false;
        std::optional<std::uint64_t> rid;
        bool ended = false;
        // Plays both applications. Each pass writes and reads until a call makes no progress, and
        // the next pass resumes from written and received. The locals are captured by reference
        // and must outlive the simulation's runs.
        sim.app = [&] {
            while (written < total) {
                std::size_t at = static_cast<std::size_t>(written % period);
                // A write stops at the end of the pattern, so the view never runs past it; the
                // next one starts again at offset 0.
                std::size_t n = std::min<std::size_t>(period - at, total - written);
                auto r = p.ca->stream_write(
                    id, [] {}, ByteView(pattern.data() + at, n));
                if (r.state != conn::IoPoll::State::Ready || r.n == 0) break;
                written += r.n;
                // Reached once, because the loop ends when written equals total. Finishing the
                // stream is what lets the reader see End.
                if (written == total) p.ca->stream_finish(id);
            }
            if (!rid)
                if (auto a = p.cb->accept_stream()) rid = a->id;
            while (rid && !ended) {
                auto r = p.cb->stream_read(
                    *rid, [] {}, buf);
                if (r.state == conn::IoPoll::State::End) ended = true;
                if (r.state != conn::IoPoll::State::Ready) break;
                // received still holds the offset of buf[0] here, so it may be advanced only after
                // the check. With received at 4,194,320, byte 1 is compared with pattern[0].
                for (std::size_t i = 0; i < r.n; ++i)
                    mismatch |= buf[i] != pattern[(received + i) % period];
                received += r.n;
            }
        };
        Instant start = sim.now;
        const std::uint64_t packets0 = p.ca->stats().packets_sent + p.cb->stats().packets_sent;
        const auto allocs0 = velkaron_bench::alloc_count::now();
        double cpu0 = cpu_seconds();
        sim.run_until([&] { return ended; }, 3600s);
        double cpu = cpu_seconds() - cpu0;
        const auto allocs = velkaron_bench::alloc_count::since(allocs0);
        const std::uint64_t packets =
            p.ca->stats().packets_sent + p.cb->stats().packets_sent - packets0;
        if (!ended || received != total || mismatch)
            state.SkipWithError("stream did not arrive byte-exact");
        state.counters["byte_exact"] = ended && received == total && !mismatch ? 1 : 0;
        // Goodput uses the simulator's clock, while the CPU figure is real time spent. 104,857,600
        // bytes in 0.5 virtual seconds would give about 209.7 MB/s.
        double virt = seconds(sim.now - start);
        state.counters["goodput_MBps_virtual"] = static_cast<double>(received) / virt / 1e6;
        state.counters["cpu_ns_per_byte"] = cpu * 1e9 / static_cast<double>(received);
        // Both ends and the simulator's own copy of each packet in flight.
        state.counters["allocs_per_packet"] =
            double(allocs.calls) / double(std::max<std::uint64_t>(packets, 1));
        state.counters["rekeys"] = static_cast<double>(p.ca->stats().rekeys);
    }
}
BENCHMARK(BM_SimulatedGoodput)
    ->Args({100, 1})
    ->Args({100, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
}  // namespace bench_link_core

BENCHMARK_MAIN();
