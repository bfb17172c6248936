#pragma once
// A space's entries as two writers wrote them, a fork every tenth entry: the genesis first, in
// the order they were written. Shared by the space benchmarks.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "identity/log.hpp"
#include "space/numbers.hpp"
#include "space/space.hpp"

namespace velkaron_bench::space_written {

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

inline SpaceOp folder(std::size_t i) {
    return SpaceOp::create(NodeKind::uint(1), velkaron_space::state::ROOT, std::to_string(i), {});
}

// p's entry of one op on `parents`: its id and its sealed form.
inline std::pair<Id32, SealedEntry> entry_with(const Person& p, const Id32& space, const EpochKey& key,
                                               const std::vector<Id32>& parents, SpaceOp op, std::uint64_t time) {
    SpaceEntryBuilder builder(space, parents, p.created.log.id(), p.head, key.id());
    builder.op(std::move(op));
    builder.time = time;
    auto e = builder.sign(p.device.signing);
    if (!e) std::abort();
    auto sealed = SealedEntry::seal(*e, key);
    if (!sealed) std::abort();
    return {e->id(), std::move(*sealed)};
}

// The i-th entry, p's, on `parents`: its id and its sealed form.
inline std::pair<Id32, SealedEntry> entry_of(const Person& p, const Id32& space, const EpochKey& key,
                                             const std::vector<Id32>& parents, std::size_t i) {
    return entry_with(p, space, key, parents, folder(i), 1000 + i);
}

// p's run of entries 1..n, each on the one before, the first on `tip`.
inline std::vector<SealedEntry> run_of(const Person& p, const Id32& space, const EpochKey& key, Id32 tip,
                                       std::size_t n) {
    std::vector<SealedEntry> run;
    for (std::size_t i = 1; i <= n; ++i) {
        auto [id, sealed] = entry_of(p, space, key, {tip}, i);
        tip = id;
        run.push_back(std::move(sealed));
    }
    return run;
}

// The space of the stored genesis alone, with the writers' identities.
inline Space opened(const Stored& s) {
    Space space = *Space::open_genesis_with(s.sealed.front(), s.keyring, nullptr);
    space.set_identities(s.states);
    return space;
}

// This thread's CPU time in seconds: a shared machine's other work does not count against it.
inline double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// n entries, the genesis included.
inline void write(Stored& s, std::size_t n) {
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
    auto one = [&](const Person& p, const std::vector<Id32>& parents, std::size_t i) {
        auto [id, sealed] = entry_of(p, space, key, parents, i);
        s.sealed.push_back(std::move(sealed));
        return id;
    };
    for (std::size_t i = 1; s.sealed.size() < n;) {
        if (i % 10 == 0) {
            const Id32 x = one(s.a, tips, i++);
            const Id32 y = one(s.b, tips, i++);
            tips = {x, y};
        } else {
            tips = {one(i % 2 ? s.a : s.b, tips, i)};
            ++i;
        }
    }
}

// Prints `per_entry` of the runs `make` writes at a small and a large size,
// best of three each, and the ratio of the large figure to the small one.
template <class Make, class Measure>
void print_growth(const char* what, std::size_t small, std::size_t large, Make&& make, Measure&& per_entry) {
    std::printf("%s, microseconds of thread time per entry (best of three)\n", what);
    double first = 0;
    for (const std::size_t n : {small, large}) {
        const auto r = make(n);
        double us = per_entry(r);
        for (int again = 0; again < 2; ++again) us = std::min(us, per_entry(r));
        std::printf("  N=%-6zu %9.2f us/entry\n", n, us);
        std::fflush(stdout);
        if (first == 0)
            first = us;
        else
            std::printf("ratio of the per-entry cost at %zu to that at %zu (goal: below 1.5): %.2f\n", large,
                        small, us / first);
    }
}

}  // namespace velkaron_bench::space_written
