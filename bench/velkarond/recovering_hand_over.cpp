// Handing a relationship space of 10,000 objects to a guardian's device,
// on a hub started in this process over a data directory holding the
// space: `hand_over` to a device that holds none of them and takes what it
// is sent (a scripted device: the wants it answers, one message per
// missing object), and again to a device that already holds them all.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>

#include "bench/velkarond/held_hub.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/peers/peer_session.hpp"
#include "velkarond/recovering/keeping.hpp"
#include "velkarond/tests/give_line_double.hpp"
#include "velkarond/tests/peer_session_double.hpp"

namespace bench_velkarond_recovering_hand_over {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
namespace recovering = velkarond::recovering;

constexpr int OBJECTS = 10'000;

class Hub {
  public:
    Hub() {
        if (::mkdtemp(dir.data()) == nullptr) held::fail("scratch directory");
        const auto paths = velkarond::paths::Paths::inside(dir);
        space = held::fill(paths, 1, OBJECTS).front();
        hub = held::start_hub(runtime, paths);
    }
    ~Hub() {
        recovering::set_reach({});
        hub->endpoint.close();
        hub.reset();
        runtime.shutdown(2000ms);
        fs::remove_all(dir);
    }
    std::size_t objects() { return hub->core()->set(space).size(); }

    // One session with the persona, whose device is `device`.
    void reach(std::shared_ptr<give_double::Device> device, std::shared_ptr<give_double::Seen> seen) {
        Key32 key{};
        key.fill(3);
        velkarond::daemon::SessionRef session = std::make_shared<velkarond::tests::BareSession>(key);
        recovering::set_reach({
            [session](Daemon&, const Key32&) { return std::vector<velkarond::daemon::SessionRef>{session}; },
            [device, seen](Daemon&, const velkarond::daemon::SessionRef&) -> std::unique_ptr<recovering::GiveLine> {
                return std::make_unique<give_double::ScriptedLine>(device, seen);
            },
        });
    }
    bool hand_over() {
        Key32 persona{};
        persona.fill(9);
        return runtime.handle().block_on(recovering::hand_over(hub, persona, space));
    }

    std::string dir = "/tmp/velkarond-bench-XXXXXX";
    velkaron_platform::runtime::Runtime runtime{2, "bench"};
    std::shared_ptr<Daemon> hub;
    Key32 space{};
};

void BM_HandOverToADeviceHoldingNone(benchmark::State& state) {
    Hub h;
    h.hub->sync->timing.divide = 100;  // the 100 ms pause between attempts: 1 ms
    std::size_t wants = 0;
    std::size_t sends = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto device = std::make_shared<give_double::Device>();
        auto seen = std::make_shared<give_double::Seen>();
        h.reach(device, seen);
        state.ResumeTiming();
        if (!h.hand_over()) {
            state.SkipWithError("not taken");
            break;
        }
        state.PauseTiming();
        wants += seen->wants.size();
        sends += static_cast<std::size_t>(seen->sends.load());
        state.ResumeTiming();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["objects"] = static_cast<double>(h.objects());
    state.counters["wants"] = static_cast<double>(wants) / runs;
    state.counters["sends"] = static_cast<double>(sends) / runs;
}
BENCHMARK(BM_HandOverToADeviceHoldingNone)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandOverToADeviceHoldingAll(benchmark::State& state) {
    Hub h;
    auto device = std::make_shared<give_double::Device>();
    auto seen = std::make_shared<give_double::Seen>();
    h.reach(device, seen);
    if (!h.hand_over()) held::fail("first hand-over");
    for (auto _ : state) {
        if (!h.hand_over()) {
            state.SkipWithError("not taken");
            break;
        }
    }
    state.counters["objects"] = static_cast<double>(h.objects());
}
BENCHMARK(BM_HandOverToADeviceHoldingAll)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench_velkarond_recovering_hand_over
