// One-operation writes through the hub (`write_and_push`) on a hub started in
// this process over a data directory holding one space: the write under the
// core lock (sealed, appended to entries.log and flushed, the space settled),
// the news service told, the change counter raised. Prints writes per second,
// on a disk folder and on a memory-backed one (where the flush costs little).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/velkarond/held_data.hpp"
#include "velkarond/hub/daemon.hpp"

namespace bench_velkarond_write_and_push {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;

// Counts what it is told, as cheaply as a news service can be.
class CountingNews final : public velkarond::daemon::News {
  public:
    void notify(Daemon&, const Key32&, std::vector<velkarond::daemon::Bytes> entries,
                const std::set<Key32>&) override {
        told += entries.size();
    }
    std::uint64_t told = 0;
};

void BM_WriteAndPush(benchmark::State& state) {
    const bool in_memory = state.range(0) == 1;
    std::string tmpl = in_memory ? "/dev/shm/velkarond-bench-XXXXXX" : "/tmp/velkarond-bench-XXXXXX";
    if (in_memory && !fs::is_directory("/dev/shm")) {
        state.SkipWithError("no memory-backed folder");
        return;
    }
    if (::mkdtemp(tmpl.data()) == nullptr) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const auto paths = velkarond::paths::Paths::inside(tmpl);
    const Key32 space = held::fill(paths, 1, 1).front();
    auto config = velkarond::config::Config::defaults();
    config.listen = "127.0.0.1:0";
    config.discovery = false;
    config.port_mapping = false;
    config.mount.reset();
    {
        velkaron_platform::runtime::Runtime runtime{2, "bench"};
        auto lock = Daemon::take(paths);
        if (!lock) held::fail("lock");
        auto started = runtime.handle().block_on(Daemon::start_holding(paths, config, std::move(*lock)));
        if (!started) held::fail("hub start");
        std::shared_ptr<Daemon> hub = *started;
        auto news = std::make_shared<CountingNews>();
        hub->news = news;
        std::uint64_t n = 0;
        for (auto _ : state) {
            auto fields = velkaron_encoding::value::Record().with(1, ++n);
            std::vector<velkaron_space::entry::SpaceOp> ops{velkaron_space::entry::SpaceOp::create(
                velkaron_space::entry::NodeKind::uint(9), velkaron_space::state::ROOT, "n", fields)};
            auto ids = hub->write_and_push(space, std::move(ops));
            if (!ids) {
                state.SkipWithError(ids.error().message().c_str());
                break;
            }
            benchmark::DoNotOptimize(ids);
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(news->told));
        state.SetLabel(in_memory ? "memory-backed folder" : "disk folder");
        hub->endpoint.close();
        hub.reset();
        runtime.shutdown(2000ms);
    }
    fs::remove_all(tmpl);
}
BENCHMARK(BM_WriteAndPush)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace bench_velkarond_write_and_push
