// The cost of opening a space: receiving its N stored entries in the order they were stored,
// two writers with a fork every tenth entry, all at once and (for the smaller N) one by one.

#include "space/space.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "identity/log.hpp"
#include "space/numbers.hpp"

namespace {

using namespace velkaron_space::space;
using velkaron_identity::log::Created;
using velkaron_identity::log::DeviceKeys;
using velkaron_space::entry::SpaceEntryBuilder;

struct Person {
    DeviceKeys device = DeviceKeys::generate();
    Created created = *IdentityLog::create(device);
    Id32 head = author_head(created.log, device.signing.public_key());
};

struct Stored {
    Person a, b;
    std::vector<SealedEntry> sealed;  // the genesis first
    Keyring keyring;
    std::vector<IdentityRef> states;
};

SpaceOp folder(std::size_t i) {
    return SpaceOp::create(NodeKind::uint(1), velkaron_space::state::ROOT, std::to_string(i), {});
}

const Stored& stored(std::size_t n) {
    static std::map<std::size_t, Stored> made;
    auto it = made.find(n);
    if (it != made.end()) return it->second;
    Stored& s = made[n];
    Ops genesis_ops;
    genesis_ops.push_back(SpaceOp::add_member(s.a.created.log.id(), 3));
    genesis_ops.push_back(SpaceOp::add_member(s.b.created.log.id(), 1));
    auto created = Space::create_with(
        NodeKind::uint(velkaron_space::numbers::space_kind::FILES), s.a.created.log,
        s.a.device.signing, std::array{s.a.device.hybrid.public_key()}, std::move(genesis_ops), 1);
    if (!created) std::abort();
    const Id32 space = created->space.id();
    s.keyring = created->space.keyring();
    const EpochKey key = *s.keyring.get(created->genesis.epoch());
    s.sealed.push_back(created->genesis);
    s.states = {s.a.created.log.state(), s.b.created.log.state()};

    std::vector<Id32> tips{space};
    auto write = [&](const Person& p, const std::vector<Id32>& parents, std::size_t i) {
        SpaceEntryBuilder builder(space, parents, p.created.log.id(), p.head, key.id());
        builder.op(folder(i));
        builder.time = 1000 + i;
        auto e = builder.sign(p.device.signing);
        if (!e) std::abort();
        auto sealed = SealedEntry::seal(*e, key);
        if (!sealed) std::abort();
        s.sealed.push_back(std::move(*sealed));
        return e->id();
    };
    for (std::size_t i = 1; s.sealed.size() < n;) {
        if (i % 10 == 0) {
            const Id32 x = write(s.a, tips, i++);
            const Id32 y = write(s.b, tips, i++);
            tips = {x, y};
        } else {
            tips = {write(i % 2 ? s.a : s.b, tips, i)};
            ++i;
        }
    }
    return s;
}

Space opened(const Stored& s) {
    Space space = *Space::open_genesis_with(s.sealed.front(), s.keyring, nullptr);
    space.set_identities(s.states);
    return space;
}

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
        if (space.graph().size() != s.sealed.size()) state.SkipWithError("not all placed");
    }
    state.counters["entries"] = static_cast<double>(s.sealed.size());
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

BENCHMARK_MAIN();
