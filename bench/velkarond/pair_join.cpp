// Time from typing a pairing code on a device of an identity to the new
// device reaching "joined", two hubs in this process on loopback (the
// typing device given the shown address). Goal: under 3 s.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/allocator.hpp"
#include "platform/runtime.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/pair/pair.hpp"
#include "velkarond/store/setup.hpp"

namespace bench_velkarond_pair_join {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Device {
  public:
    Device(const fs::path& home, const std::string& name, bool identity) : runtime_(2, "pair-bench") {
        paths_ = velkarond::paths::Paths::inside(home);
        auto config = velkarond::config::Config::defaults();
        config.listen = "127.0.0.1:0";
        config.discovery = false;
        config.port_mapping = false;
        config.mount.reset();
        config.name = name;
        if (identity) {
            auto prepared = velkarond::setup::prepare(paths_);
            if (!prepared || !velkarond::setup::install(paths_, std::move(*prepared), config, "Ada")) std::abort();
        }
        auto lock = velkarond::daemon::Daemon::take(paths_);
        if (!lock) std::abort();
        auto started = runtime_.handle().block_on(
            velkarond::daemon::Daemon::start_holding(paths_, std::move(config), std::move(*lock)));
        if (!started) std::abort();
        hub_ = *started;
        running_ = runtime_.handle().spawn(hub_->run());
    }
    ~Device() {
        hub_->stop();
        (void)runtime_.handle().block_on(running_.join());
        hub_->endpoint.close();
        hub_.reset();
        runtime_.shutdown(2000ms);
    }
    const std::shared_ptr<velkarond::daemon::Daemon>& hub() const { return hub_; }
    template <class T>
    T block_on(asio::awaitable<T> a) {
        return runtime_.handle().block_on(std::move(a));
    }

  private:
    velkarond::paths::Paths paths_;
    velkaron_platform::runtime::Runtime runtime_;
    std::shared_ptr<velkarond::daemon::Daemon> hub_;
    velkaron_platform::runtime::Task<std::expected<void, velkarond::Error>> running_;
};

void BM_TypeToJoined(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("velkaron-pair-bench-" + std::to_string(::getpid()));
    int runs = 0;
    for (auto _ : state) {
        const fs::path round = dir / std::to_string(runs++);
        fs::create_directories(round);
        Device adding(round / "a", "Laptop", true);
        Device added(round / "b", "Phone", false);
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
        while (velkarond::pair::status(*added.hub()).state != "joined") {
            if (Clock::now() - begun > 30s) {
                state.SkipWithError("the new device never joined");
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    }
    state.SetLabel("pair-type to joined, loopback (goal: under 3 s)");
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
