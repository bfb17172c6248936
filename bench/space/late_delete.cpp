// A device that was away comes back with a delete it wrote early on, beside a long run of the
// other writer's entries: taking it in folds it again in its place, and the delete rule must
// tell which of the run lie in its past, its future or beside it. That should cost about the
// same per entry of the run whatever its length, so the figure at 4,000 entries stays near the
// figure at 1,000.

#include <cstdio>
#include <optional>
#include <vector>

#include "bench/space/written.hpp"
#include "platform/allocator.hpp"

namespace bench_space_late_delete {
namespace {

using namespace velkaron_bench::space_written;

struct Run {
    Stored s;
    std::optional<SealedEntry> folder;  // a's folder, the first entry
    std::vector<SealedEntry> run;       // a's run on it
    std::optional<SealedEntry> late;    // b's delete of the folder, on the folder's entry
};

Run written(std::size_t n) {
    Run r;
    Stored& s = r.s;
    write(s, 1);
    auto genesis = Space::open_genesis_with(s.sealed.front(), s.keyring, nullptr);
    if (!genesis) std::abort();
    const Id32 space = genesis->id();
    const EpochKey key = *s.keyring.get(s.sealed.front().epoch());
    auto [first, folder] = entry_of(s.a, space, key, {space}, 0);
    r.folder = std::move(folder);
    r.late = entry_with(s.b, space, key, {first}, SpaceOp::delete_(velkaron_space::entry::derived_id(first, 0)), 999)
                 .second;
    r.run = run_of(s.a, space, key, first, n);
    return r;
}

// Microseconds of thread time per entry of the run for taking the late delete in.
double per_entry(const Run& r) {
    std::span<const HybridKeyPair> pairs(&r.s.a.device.hybrid, 1);
    Space space = opened(r.s);
    if (!space.receive(*r.folder, pairs)) std::abort();
    for (const SealedEntry& e : r.run)
        if (!space.receive(e, pairs)) std::abort();
    const double start = thread_seconds();
    if (!space.receive(*r.late, pairs)) std::abort();
    const double seconds = thread_seconds() - start;
    if (space.graph().size() != r.run.size() + 3 || space.heads().size() != 2) std::abort();
    return seconds * 1e6 / static_cast<double>(r.run.size());
}

}  // namespace
}  // namespace bench_space_late_delete

int main() {
    using namespace bench_space_late_delete;
    velkaron_platform::allocator::tune();
    print_growth("taking in a delete written early beside one writer's run of N entries, per entry of the run", 1000, 4000, written, per_entry);
    return 0;
}
