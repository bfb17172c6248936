// Time from taking up an invitation to both people holding each other's
// contact record, two hubs in this process on loopback, each with an
// identity from setup. Goal: under 1 s.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/allocator.hpp"
#include "platform/runtime.hpp"
#include "velkarond/contacts/accept.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/setup.hpp"

namespace bench_velkarond_contacts_exchange {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Person {
  public:
    Person(const fs::path& home, const std::string& name) : runtime_(2, "contacts-bench") {
        paths_ = velkarond::paths::Paths::inside(home);
        auto config = velkarond::config::Config::defaults();
        config.listen = "127.0.0.1:0";
        config.discovery = false;
        config.port_mapping = false;
        config.mount.reset();
        auto prepared = velkarond::setup::prepare(paths_);
        if (!prepared || !velkarond::setup::install(paths_, std::move(*prepared), config, name)) std::abort();
        auto lock = velkarond::daemon::Daemon::take(paths_);
        if (!lock) std::abort();
        auto started = runtime_.handle().block_on(
            velkarond::daemon::Daemon::start_holding(paths_, std::move(config), std::move(*lock)));
        if (!started) std::abort();
        hub_ = *started;
        running_ = runtime_.handle().spawn(hub_->run());
    }
    ~Person() {
        hub_->stop();
        (void)runtime_.handle().block_on(running_.join());
        hub_->endpoint.close();
        hub_.reset();
        runtime_.shutdown(2000ms);
    }
    const std::shared_ptr<velkarond::daemon::Daemon>& hub() const { return hub_; }
    std::size_t contacts() const { return hub_->core()->contacts().size(); }

  private:
    velkarond::paths::Paths paths_;
    velkaron_platform::runtime::Runtime runtime_;
    std::shared_ptr<velkarond::daemon::Daemon> hub_;
    velkaron_platform::runtime::Task<std::expected<void, velkarond::Error>> running_;
};

void BM_AcceptToBothRecords(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("velkaron-contacts-bench-" + std::to_string(::getpid()));
    int runs = 0;
    for (auto _ : state) {
        const fs::path round = dir / std::to_string(runs++);
        fs::create_directories(round);
        Person alice(round / "a", "Alice");
        Person bob(round / "b", "Bob");
        auto text = velkarond::contacts::invite(*alice.hub(), std::nullopt, std::nullopt, false, false, std::nullopt);
        if (!text) {
            state.SkipWithError(text.error().message().c_str());
            break;
        }
        velkaron_space::account::Met met;
        met.how = 1;
        const auto begun = Clock::now();
        auto accepted = bob.hub()->runtime.block_on(
            velkarond::contacts::accept(bob.hub(), met, *text, std::nullopt, true, true, true));
        if (!accepted) {
            state.SkipWithError(velkarond::contacts::message(accepted.error()).c_str());
            break;
        }
        while (alice.contacts() != 1 || bob.contacts() != 1) {
            if (Clock::now() - begun > 30s) {
                state.SkipWithError("the contact records never appeared");
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    }
    state.SetLabel("accept to both contact records, loopback (goal: under 1 s)");
    fs::remove_all(dir);
}
BENCHMARK(BM_AcceptToBothRecords)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace bench_velkarond_contacts_exchange

int main(int argc, char** argv) {
    velkaron_platform::allocator::tune();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
