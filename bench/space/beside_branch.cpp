// A device catching up on a long run of one writer's entries while an entry of its own, written
// beside them early on, stays a head: each arrival must learn that the old head is not behind
// it. Taking the run in one by one should cost the same per entry whatever its length, so the
// figure at 8,000 entries stays near the figure at 2,000.

#include <cstdio>
#include <optional>
#include <vector>

#include "bench/space/written.hpp"
#include "platform/allocator.hpp"

namespace bench_space_beside_branch {
namespace {

using namespace velkaron_bench::space_written;

struct Run {
    Stored s;
    std::optional<SealedEntry> beside;
    std::vector<SealedEntry> run;
};

// The genesis, b's one entry on it, then a's run of n entries on the genesis.
Run written(std::size_t n) {
    Run r;
    Stored& s = r.s;
    write(s, 1);
    auto genesis = Space::open_genesis_with(s.sealed.front(), s.keyring, nullptr);
    if (!genesis) std::abort();
    const Id32 space = genesis->id();
    const EpochKey key = *s.keyring.get(s.sealed.front().epoch());
    r.beside = entry_of(s.b, space, key, {space}, 0).second;
    r.run = run_of(s.a, space, key, space, n);
    return r;
}

// Microseconds of thread time per entry of the run, taken in one by one.
double per_entry(const Run& r) {
    std::span<const HybridKeyPair> pairs(&r.s.a.device.hybrid, 1);
    Space space = opened(r.s);
    if (!space.receive(*r.beside, pairs)) std::abort();
    const double start = thread_seconds();
    for (const SealedEntry& e : r.run)
        if (!space.receive(e, pairs)) std::abort();
    const double seconds = thread_seconds() - start;
    if (space.graph().size() != r.run.size() + 2 || space.heads().size() != 2) std::abort();
    return seconds * 1e6 / static_cast<double>(r.run.size());
}

}  // namespace
}  // namespace bench_space_beside_branch

int main() {
    using namespace bench_space_beside_branch;
    velkaron_platform::allocator::tune();
    print_growth("taking in one writer's run of N entries beside another's early head", 2000, 8000, written, per_entry);
    return 0;
}
