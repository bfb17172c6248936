// Time from typing a pairing code on a device of an identity to the new
// device reaching "joined", two hubs in this process on loopback (the
// typing device given the shown address). Goal: under 3 s.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/velkarond/loopback_hub.hpp"
#include "platform/allocator.hpp"
#include "velkarond/pair/pair.hpp"

namespace bench_velkarond_pair_join {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench_loopback::LoopbackHub;

// Each round pairs two newly started hubs, "a" with an identity and "b" without one. Only the span
// given to SetIterationTime is reported, so starting the hubs and showing the code cost nothing in
// the result.
void BM_TypeToJoined(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("velkaron-pair-bench-" + std::to_string(::getpid()));
    int runs = 0;
    for (auto _ : state) {
        // A directory per round (0, 1, 2 and so on) keeps a round from finding the identity that
        // the previous one left in "b".
        const fs::path round = dir / std::to_string(runs++);
        fs::create_directories(round);
        LoopbackHub adding(round / "a", bench_loopback::loopback("Laptop"), bench_loopback::identity("Ada"), "pair-bench");
        LoopbackHub added(round / "b", bench_loopback::loopback("Phone"), {}, "pair-bench");
        auto shown = added.block_on(velkarond::pair::show(added.hub()));
        if (!shown) {
            state.SkipWithError(shown.error().message().c_str());
            break;
        }
        const auto& text = shown->addrs.front();
        const auto colon = text.rfind(':');
        velkarond::pair::TypeArgs args;
        args.code = shown->code;
        args.at = asio::ip::udp::endpoint(asio::ip::make_address(text.substr(0, colon)),
                                          static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
        const auto begun = Clock::now();
        auto typed = adding.block_on(velkarond::pair::type_code(adding.hub(), std::move(args)));
        if (!typed) {
            state.SkipWithError(typed.error().message().c_str());
            break;
        }
        // Joining completes on the added hub after type_code has returned, so its status is
        // polled. The 1 ms sleep between looks can add about that much to the measured time.
        while (velkarond::pair::status(*added.hub()).state != "joined") {
            if (Clock::now() - begun > 30s) {
                state.SkipWithError("the new device never joined");
                // Leaves only the waiting loop; the error set above then ends the benchmark loop.
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    }
    state.SetLabel("pair-type to joined, loopback (goal: under 3 s)");
    // The hubs live inside the loop body, so they are gone before their directories are deleted.
    fs::remove_all(dir);
}
BENCHMARK(BM_TypeToJoined)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace bench_velkarond_pair_join

int main(int argc, char** argv) {
    velkaron_platform::allocator::tune();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
