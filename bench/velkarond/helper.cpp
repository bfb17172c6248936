// One extra instance on an empty data directory, started and halted from a
// main hub's runtime: the start (thread, runtime of two workers, lock,
// device keys made, core loaded, link bound on loopback, the hub sent back)
// and the halt (the stopping flag, the instance's orderly stop, its runtime
// shut down, its thread joined on the blocking pool). Prints the mean
// milliseconds of each as start_ms and halt_ms.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/velkarond/held_data.hpp"
#include "velkarond/helper/helper.hpp"

namespace bench_velkarond_helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using Clock = std::chrono::steady_clock;

void BM_StartAndHalt(benchmark::State& state) {
    std::string tmpl = "/tmp/velkarond-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const auto paths = velkarond::paths::Paths::inside(tmpl);
    auto config = velkarond::config::Config::defaults();
    config.listen = "127.0.0.1:0";
    config.discovery = false;
    config.port_mapping = false;
    config.mount.reset();
    double start_s = 0;
    double halt_s = 0;
    {
        velkaron_platform::runtime::Runtime runtime{2, "bench"};
        auto lock = Daemon::take(paths);
        if (!lock) held::fail("lock");
        auto started = runtime.handle().block_on(Daemon::start_holding(paths, config, std::move(*lock)));
        if (!started) held::fail("hub start");
        std::shared_ptr<Daemon> hub = *started;
        std::uint64_t n = 0;
        for (auto _ : state) {
            const auto dir = velkarond::paths::Paths::inside(fs::path(tmpl) / "instances" / std::to_string(++n));
            auto settings = velkarond::helper::service_config(*hub, "Guardian");
            settings.this_run.persona = true;
            const auto begun = Clock::now();
            auto instance = runtime.handle().block_on(velkarond::helper::run_service(dir, settings, "persona"));
            const auto up = Clock::now();
            if (!instance) {
                state.SkipWithError(instance.error().message().c_str());
                break;
            }
            runtime.handle().block_on(velkarond::helper::halt(*instance));
            const auto down = Clock::now();
            start_s += std::chrono::duration<double>(up - begun).count();
            halt_s += std::chrono::duration<double>(down - up).count();
            instance->reset();
        }
        const double runs = static_cast<double>(n == 0 ? 1 : n);
        state.counters["start_ms"] = 1000 * start_s / runs;
        state.counters["halt_ms"] = 1000 * halt_s / runs;
        hub->endpoint.close();
        hub.reset();
        runtime.shutdown(2000ms);
    }
    fs::remove_all(tmpl);
}
BENCHMARK(BM_StartAndHalt)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
}  // namespace bench_velkarond_helper
