// Reconciliation over random set pairs: coded symbols per difference, rounds, bytes on the wire
// against the ideal d x 32, and CPU per symbol to encode and decode. Also MemSet insert and rank
// at 10^6 ids and the estimate over 10^5 symbols.

#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <random>

#include "sync/exchange.hpp"

namespace {

using namespace velkaron_sync;
using namespace velkaron_sync::exchange;
using Clock = std::chrono::steady_clock;

// Both ends of an exchange, and the encoder and decoder in the estimate, are given this same
// label.
const Id LABEL = [] {
    Id id;
    id.fill(0x5a);
    return id;
}();

// The same seed gives the same ids on every run, so results can be compared; different seeds give
// sets that are disjoint for all practical purposes.
std::vector<Id> random_ids(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Id> out(n);
    for (Id& id : out)
        for (std::size_t i = 0; i < 32; i += 8) {
            const std::uint64_t v = rng();
            // Lowest byte first, whatever the host's byte order: v = 0x0102030405060708 puts 0x08
            // at id[i] and 0x01 at id[i + 7].
            for (std::size_t b = 0; b < 8; ++b) id[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
        }
    return out;
}

struct Pair {
    MemSet a, b;
};

// s ids on each side, d of them differing (half on each side).
Pair make_pair(std::size_t s, std::size_t d) {
    // For s = 100,000 and d = 10 there are 99,995 common ids and 5 more on each side. An odd d
    // gives the extra id to a: d = 5 splits into 3 and 2. d / 2 must not exceed s, or the unsigned
    // subtraction wraps.
    auto common = random_ids(s - d / 2, 1);
    auto only_a = random_ids(d - d / 2, 2);
    auto only_b = random_ids(d / 2, 3);
    auto a = common, b = common;
    a.insert(a.end(), only_a.begin(), only_a.end());
    b.insert(b.end(), only_b.begin(), only_b.end());
    return {MemSet::from_unsorted(std::move(a)), MemSet::from_unsorted(std::move(b))};
}

// rounds starts at 1 for the opener's first messages, and each Send from the responder adds one.
struct Stats {
    double symbols = 0, rounds = 1, wire = 0, encode_s = 0, decode_s = 0, first = 0;
    bool listed = false;
};

// Plays both ends in one thread. Opener messages wait in a queue, the responder takes them one at
// a time, and its answers may make the opener queue more. The exchange ends with a Difference,
// with a listing of ids, or when the queue runs dry.
Stats reconcile(const Pair& p, double round_bytes) {
    Stats st;
    const std::uint64_t first_n = first_symbols(round_bytes);
    st.first = static_cast<double>(first_n);
    auto t0 = Clock::now();
    auto started = Opener::make(LABEL, p.a, std::nullopt, first_n, std::nullopt);
    st.encode_s += std::chrono::duration<double>(Clock::now() - t0).count();
    Opener& op = started.opener;
    Responder rs(LABEL, p.b, round_bytes);
    std::deque<Message> queue(started.messages.begin(), started.messages.end());
    while (!queue.empty()) {
        // Each opener message really passes through its wire form, so wire counts encoded bytes.
        // Encoding and decoding the message itself stay outside both timers.
        const auto bytes = queue.front().encode();
        st.wire += static_cast<double>(bytes.size());
        const Message m = *Message::decode(bytes);
        queue.pop_front();
        t0 = Clock::now();
        auto act = rs.on_message(m);
        st.decode_s += std::chrono::duration<double>(Clock::now() - t0).count();
        if (!act) std::abort();
        if (auto* d = std::get_if<Difference>(&*act)) {
            // The final answer is only counted in bytes; it is not handed to the opener, as the
            // difference is already known here.
            for (const Message& r : rs.answer(d->opener_only, {})) st.wire += static_cast<double>(r.encode().size());
            break;
        }
        if (auto* s = std::get_if<Send>(&*act)) {
            ++st.rounds;
            for (const Message& r : s->messages) {
                st.wire += static_cast<double>(r.encode().size());
                // The responder has sent ids instead of going on with symbols. The flag stops the
                // outer loop once this batch of answers is handled, and symbols then holds what
                // had arrived by that point.
                if (r.answer()->status == Status::MyIds) st.listed = true;
                t0 = Clock::now();
                auto back = op.on_message(r);
                // The opener's work on an answer counts as encoding, since its further messages
                // are made in this call.
                st.encode_s += std::chrono::duration<double>(Clock::now() - t0).count();
                if (!back) std::abort();
                if (auto* more = std::get_if<Send>(&*back))
                    for (const Message& t : more->messages) queue.push_back(t);
            }
            if (st.listed) break;
        }
    }
    st.symbols = static_cast<double>(rs.symbols_received());
    return st;
}

void BM_Reconcile(benchmark::State& state) {
    const std::size_t s = static_cast<std::size_t>(state.range(0));
    const std::size_t d = static_cast<std::size_t>(state.range(1));
    const Pair p = make_pair(s, d);
    Stats st;
    // Each iteration overwrites the figures, so the counters describe the last one; the
    // registration asks for just one.
    for (auto _ : state) st = reconcile(p, 65536);
    state.counters["first_turn"] = st.first;
    state.counters["symbols"] = st.symbols;
    state.counters["symbols_per_diff"] = st.symbols / static_cast<double>(d);
    state.counters["rounds"] = st.rounds;
    state.counters["wire_bytes"] = st.wire;
    state.counters["ideal_bytes"] = static_cast<double>(d) * 32;
    // Bytes in both directions against 32 per differing id: 6,400 bytes for d = 100 give 2.
    state.counters["wire_per_ideal"] = st.wire / (static_cast<double>(d) * 32);
    state.counters["encode_ns_per_symbol"] = st.symbols ? st.encode_s * 1e9 / st.symbols : 0;
    state.counters["decode_ns_per_symbol"] = st.symbols ? st.decode_s * 1e9 / st.symbols : 0;
    state.counters["listed"] = st.listed;
}
BENCHMARK(BM_Reconcile)
    ->ArgsProduct({{100'000, 1'000'000}, {10, 100, 1'000, 10'000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_MemSetInsert(benchmark::State& state) {
    const auto ids = random_ids(1'000'000, 7);
    const auto extra = random_ids(100'000, 8);
    for (auto _ : state) {
        // Every iteration starts again from the million ids, untimed. Otherwise the second one
        // would insert ids that the set already holds.
        state.PauseTiming();
        MemSet s = MemSet::from_unsorted(ids);
        state.ResumeTiming();
        for (const Id& id : extra) benchmark::DoNotOptimize(s.insert(id));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * extra.size()));
}
BENCHMARK(BM_MemSetInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MemSetRank(benchmark::State& state) {
    const MemSet s = MemSet::from_unsorted(random_ids(1'000'000, 7));
    // Drawn from another seed than the set, so the probes are practically all ids it does not
    // contain.
    const auto probes = random_ids(100'000, 9);
    for (auto _ : state)
        for (const Id& id : probes) benchmark::DoNotOptimize(s.rank(id));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * probes.size()));
}
BENCHMARK(BM_MemSetRank)->Unit(benchmark::kMillisecond);

void BM_Estimate(benchmark::State& state) {
    const MemSet a = MemSet::from_unsorted(random_ids(200'000, 10));
    const MemSet b = MemSet::from_unsorted(random_ids(1'000, 11));
    riblt::Encoder e(LABEL, a);
    riblt::Decoder dec(LABEL, b);
    // The two disjoint sets differ in 201,000 ids, so 100,000 symbols are fewer than one per
    // difference. Producing and adding them happens once, ahead of the timed loop.
    dec.add_batch(e.produce_n(100'000));
    for (auto _ : state) benchmark::DoNotOptimize(dec.estimate());
}
BENCHMARK(BM_Estimate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
