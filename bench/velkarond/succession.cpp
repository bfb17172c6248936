// What handing on costs: Core::succeed and Core::check_cut of a group of
// 10^3 and 10^4 entries, and one Core::follow pass over 100 held spaces
// with nothing to follow. The data directory lives in a memory-backed
// folder (/dev/shm when there is one) and the blobs in memory, so the
// figures are the core's own work.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/velkarond/core_bench.hpp"
#include "blob/store.hpp"
#include "encoding/text.hpp"
#include "platform/allocator.hpp"
#include "space/group.hpp"
#include "space/space.hpp"
#include "velkarond/store/core.hpp"

namespace bench_velkarond_succession {
namespace {

namespace core = velkarond::core;
using velkaron_space::entry::NodeKind;
using velkaron_space::space::Space;
using Bytes = std::vector<std::uint8_t>;
using namespace bench_scratch;

// My data directory holding groups that I alone write in.
struct Groups : MyData {
    // A group of `entries` entries, each creating one node.
    core::Id add(std::size_t entries) {
        const std::array keys{me.created.identity_key.public_key()};
        auto made = Space::create_with(NodeKind::uint(4), me.created.log, me.device.signing, keys,
                                       velkaron_space::group::genesis_ops(me.id(), "bench"), 1);
        if (!made) std::abort();
        std::vector<Bytes> records{made->genesis.encode()};
        fill(made->space, records, entries, 2, [&](std::size_t) -> const Person& { return me; });
        put(core::Holder::dir(paths, made->space.id()) / "entries.log", framed(records));
        return made->space.id();
    }
};

}  // namespace
}  // namespace bench_velkarond_succession

int main() {
    using namespace bench_velkarond_succession;
    velkaron_platform::allocator::tune();
    std::printf("Core::succeed and Core::check_cut of a group of n entries\n");
    for (std::size_t n : {std::size_t{1000}, std::size_t{10000}}) {
        Groups g;
        const core::Id id = g.add(n);
        core::Core c = g.load();
        velkaron_blob::store::MemStore store;
        // Each hand-on ends the space: one call, on a fresh load.
        const auto start = Clock::now();
        auto done = c.succeed(store, id, {});
        const double succeed_ms = seconds_since(start) * 1e3;
        if (!done) {
            std::fprintf(stderr, "succeed: %s\n", done.error().message().c_str());
            return 1;
        }
        const Space& old_space = *c.holders.at(id).space;
        const Space& new_space = *c.holders.at(done->successor).space;
        const double check_us = per_call([&] {
            if (!c.check_cut(store, old_space, new_space)) std::abort();
        });
        std::printf("  n = %5zu: succeed %8.2f ms, check_cut %8.2f ms\n", n, succeed_ms, check_us / 1e3);
        std::fflush(stdout);
    }

    Groups g;
    for (int i = 0; i < 100; ++i) (void)g.add(20);
    core::Core c = g.load();
    if (c.holders.size() != 100) std::abort();
    velkaron_blob::store::MemStore store;
    c.follow(store);
    const double pass = per_call([&] { (void)c.follow(store); });
    std::printf("Core::follow over 100 held spaces with nothing to follow: %.3f ms (%.2f us per space)\n", pass / 1e3,
                pass / 100);
    return 0;
}
