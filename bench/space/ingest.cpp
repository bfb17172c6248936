// The cost of taking entries into an open space, per entry, as the space grows: a space holding
// N entries (two writers, a fork every tenth entry) takes the next entries one by one with
// receive and in batches with receive_all. Flat ingest keeps the figure at 10^5 within 1.5 times
// the figure at 10^4 for every batch size. Also: the heap the space holds per entry at 10^5.

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "bench/space/written.hpp"
#include "platform/allocator.hpp"

namespace bench_space_ingest {
namespace {

using namespace velkaron_bench::space_written;

// Entries taken in after the first N, for each measurement.
constexpr std::size_t TAKEN = 4096;

// A space's entries in the order they were written: n of them, then TAKEN more.
Stored make(std::size_t n) {
    Stored s;
    write(s, n + TAKEN);
    return s;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

Space open(const Stored& s, std::size_t n) {
    std::span<const HybridKeyPair> pairs(&s.a.device.hybrid, 1);
    Space space = *Space::open_genesis_with(s.sealed.front(), s.keyring, nullptr);
    space.set_identities(s.states);
    auto results = space.receive_all(
        std::vector<SealedEntry>(s.sealed.begin() + 1,
                                 s.sealed.begin() + static_cast<std::ptrdiff_t>(n)),
        pairs);
    if (space.graph().size() != n) std::abort();
    return space;
}

// Microseconds per entry taking the TAKEN entries after the first n in batches of `batch`:
// one by one with receive when `all` is false, else each batch through receive_all.
double per_entry(const Stored& s, std::size_t n, std::size_t batch, bool all) {
    std::span<const HybridKeyPair> pairs(&s.a.device.hybrid, 1);
    Space space = open(s, n);
    std::vector<std::vector<SealedEntry>> batches;
    for (std::size_t at = n; at < n + TAKEN; at += batch) {
        const auto from = s.sealed.begin() + static_cast<std::ptrdiff_t>(at);
        const auto to = s.sealed.begin() + static_cast<std::ptrdiff_t>(std::min(at + batch, n + TAKEN));
        batches.emplace_back(from, to);
    }
    // Thread time, not wall time: a shared machine's other work does not count against it.
    const double start = thread_seconds();
    for (auto& b : batches) {
        if (all) {
            auto r = space.receive_all(std::move(b), pairs);
            if (r.empty()) std::abort();
        } else {
            for (SealedEntry& e : b)
                if (!space.receive(std::move(e), pairs)) std::abort();
        }
    }
    const double seconds = thread_seconds() - start;
    if (space.graph().size() != n + TAKEN) std::abort();
    return seconds * 1e6 / static_cast<double>(TAKEN);
}

}  // namespace
}  // namespace bench_space_ingest

int main() {
    using namespace bench_space_ingest;
    velkaron_platform::allocator::tune();
    constexpr std::size_t SMALL = 10'000, LARGE = 100'000;
    const std::array batches{std::size_t{1}, std::size_t{16}, std::size_t{17}, std::size_t{256}};
    std::printf(
        "taking %zu entries into a space of N (two writers, a fork every tenth entry), "
        "microseconds of thread time per entry\n",
        TAKEN);
    std::map<std::pair<bool, std::size_t>, std::pair<double, double>> figures;
    for (const std::size_t n : {SMALL, LARGE}) {
        const Stored s = make(n);
        // The first run warms the heap; its figure is left out.
        if (n == SMALL) (void)per_entry(s, n, 1, false);
        for (const bool all : {false, true})
            for (const std::size_t batch : batches) {
                // The best of three: a shared machine only ever adds to the figure.
                double us = per_entry(s, n, batch, all);
                for (int again = 0; again < 2; ++again)
                    us = std::min(us, per_entry(s, n, batch, all));
                auto& f = figures[{all, batch}];
                (n == SMALL ? f.first : f.second) = us;
                std::printf("  N=%-7zu %-11s batch %-4zu %9.2f us/entry\n", n,
                            all ? "receive_all" : "receive", batch, us);
                std::fflush(stdout);
            }
        if (n == LARGE) {
            const std::size_t before = heap_in_use();
            {
                Space space = open(s, n);
                const std::size_t held = heap_in_use() - before;
                std::printf("  heap held by a space of %zu entries: %.0f bytes per entry\n", n,
                            static_cast<double>(held) / static_cast<double>(n));
            }
        }
    }
    std::printf("ratio of the per-entry cost at %zu to that at %zu (goal: below 1.5)\n", LARGE,
                SMALL);
    for (const auto& [key, f] : figures)
        std::printf("  %-11s batch %-4zu %5.2f\n", key.first ? "receive_all" : "receive",
                    key.second, f.second / f.first);
    return 0;
}
