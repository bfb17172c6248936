// The inspection views on a hub holding one space of 100,000 entries (each
// creating one node): inspect-space, an inspect-entries window of 5000 and
// inspect-node with its history, each as the whole answer (view, paging,
// encoding) and as the view alone, which is the time the core lock is held;
// and the rendering of a 262,144-byte record at the default limits.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "bench/velkarond/held_hub.hpp"
#include "platform/allocator.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/inspect/handlers.hpp"
#include "velkarond/inspect/views.hpp"

namespace bench_velkarond_inspect {
namespace {

namespace fs = std::filesystem;
namespace table = velkaron_interface::table;
namespace typed = velkaron_interface::typed;
using namespace std::chrono_literals;
using velkarond::control::typed::Handler;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;

// Measures the hub's inspection answers against the views beneath them. main writes one space to a
// scratch directory, starts the hub on it, picks a node, takes an inspection token and only then
// sets `world`, because the benchmark functions receive nothing but their state and reach the hub
// through that pointer. answer_and_view runs the whole answer and then the bare view on that same
// hub. The record rendering stands apart and needs no hub.
constexpr int ENTRIES = 100'000;

struct World {
    std::string dir;
    // Declared before `hub` and so destroyed after it: a hub still held when World goes finds its
    // runtime alive.
    velkaron_platform::runtime::Runtime runtime{2, "bench"};
    std::shared_ptr<Daemon> hub;
    Key32 space{};
    velkaron_space::entry::NodeId node{};
    std::optional<typed::SecretReference> token;

    typed::Reference space_ref() const { return typed::Reference::id(velkarond::core::Bytes(space.begin(), space.end())); }
};

World* world = nullptr;

// Each iteration makes both calls, so the reported time holds answer and view together, while
// lock_held_us is the mean of the view alone. The type of `args` picks the answer, so `view` must
// be the one that matches it.
template <class Args>
void answer_and_view(benchmark::State& state, Args args, auto view) {
    args.token = world->token;
    double held = 0;
    for (auto _ : state) {
        auto reply = world->runtime.handle().block_on(Handler<Args>::answer(args, world->hub));
        if (!reply) {
            state.SkipWithError(reply.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(reply);
        const auto start = std::chrono::steady_clock::now();
        auto shown = view(*world->hub, args);
        // The clock is read before `shown` is destroyed, so freeing the view's result stays out of
        // the sum.
        held += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(shown);
    }
    state.counters["lock_held_us"] = benchmark::Counter(held / static_cast<double>(state.iterations()));
}

void BM_InspectSpace(benchmark::State& state) {
    table::InspectSpaceArgs args;
    args.space = world->space_ref();
    answer_and_view(state, args, [](auto& hub, const auto& a) { return velkarond::inspect::space(hub, a); });
}
BENCHMARK(BM_InspectSpace)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InspectEntriesWindow(benchmark::State& state) {
    table::InspectEntriesArgs args;
    args.space = world->space_ref();
    args.after = 40'000;
    args.limit = 5000;
    answer_and_view(state, args, [](auto& hub, const auto& a) { return velkarond::inspect::entries(hub, a); });
}
BENCHMARK(BM_InspectEntriesWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InspectNode(benchmark::State& state) {
    table::InspectNodeArgs args;
    args.space = world->space_ref();
    args.node = typed::Reference::id(velkarond::core::Bytes(world->node.begin(), world->node.end()));
    answer_and_view(state, args, [](auto& hub, const auto& a) { return velkarond::inspect::node(hub, a); });
}
BENCHMARK(BM_InspectNode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderRecord(benchmark::State& state) {
    // A record of 262,144 bytes: texts, bytes, lists and nested records.
    velkaron_encoding::value::Record record;
    std::uint64_t k = 0;
    // Stops at 261,544 bytes. The last insert starts from 261,543 at most, so it may add up to 601
    // bytes without the record passing 262,144; larger nested records need a larger margin.
    while (record.encoded_len() < 262'144 - 600) {
        velkaron_encoding::value::List list;
        for (int i = 0; i < 30; ++i) list.emplace_back(i);
        record.insert(k++, velkaron_encoding::value::Record()
                               .with(1, std::string(200, 'a'))
                               .with(2, velkarond::core::Bytes(100, 7))
                               .with(3, std::move(list)));
    }
    const velkarond::inspect::Render render;
    for (auto _ : state) benchmark::DoNotOptimize(render.record(record, 0, 1));
    state.SetLabel(std::to_string(record.encoded_len()) + " bytes");
}
BENCHMARK(BM_RenderRecord)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_velkarond_inspect

int main(int argc, char** argv) {
    using namespace bench_velkarond_inspect;
    velkaron_platform::allocator::tune();
    benchmark::Initialize(&argc, argv);
    World w;
    const bool shm = fs::is_directory("/dev/shm");
    // mkdtemp writes the final name over the X's in this string, so the hub's paths and the
    // removal must use w.dir after that call. On Linux /dev/shm is held in memory, which keeps the
    // disk out of the figures.
    w.dir = std::string(shm ? "/dev/shm" : "/tmp") + "/velkarond-bench-XXXXXX";
    if (::mkdtemp(w.dir.data()) == nullptr) held::fail("scratch directory");
    const auto paths = velkarond::paths::Paths::inside(w.dir);
    w.space = held::fill(paths, 1, ENTRIES).front();
    w.hub = held::start_hub(w.runtime, paths);
    {
        // `core` must go at the closing brace: kept longer, it would still be held when the
        // benchmarks' views need the core lock.
        auto core = w.hub->core();
        const auto& space = *core->holders.at(w.space).space;
        std::printf("space of %zu entries, %zu nodes\n", space.graph().size(), space.state().nodes().size());
        w.node = space.state().nodes().begin()->first;
    }
    auto granted = w.hub->inspection.grant(60);
    if (!granted) held::fail("grant");
    w.token = typed::SecretReference::id(granted->token.bytes());
    world = &w;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The endpoint closes while the hub still exists, the hub is released before its runtime shuts
    // down, and the directory it worked in goes last.
    w.hub->endpoint.close();
    w.hub.reset();
    w.runtime.shutdown(2000ms);
    fs::remove_all(w.dir);
    return 0;
}
