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

#include "bench/velkarond/loopback_hub.hpp"
#include "platform/allocator.hpp"
#include "velkarond/contacts/accept.hpp"
#include "velkarond/contacts/invitations.hpp"

namespace bench_velkarond_contacts_exchange {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench_loopback::LoopbackHub;

// The handle from core() is a temporary that ends with this statement, so a caller polling in a
// loop does not keep it across its sleeps.
std::size_t contacts(const LoopbackHub& h) { return h.hub()->core()->contacts().size(); }

void BM_AcceptToBothRecords(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("velkaron-contacts-bench-" + std::to_string(::getpid()));
    int runs = 0;
    for (auto _ : state) {
        // The counter gives each round its own folder, 0 to 4 over the five iterations, so no pair
        // of hubs starts on the records of an earlier pair.
        const fs::path round = dir / std::to_string(runs++);
        fs::create_directories(round);
        // Both hubs are built, and the invitation made, before the clock is read, so their start
        // is not part of the time.
        LoopbackHub alice(round / "a", bench_loopback::loopback(""), bench_loopback::identity("Alice"), "contacts-bench");
        LoopbackHub bob(round / "b", bench_loopback::loopback(""), bench_loopback::identity("Bob"), "contacts-bench");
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
        // Fresh hubs begin with no contacts, so a count of exactly 1 on both sides means the
        // exchange is over; accept returning on Bob's side does not show that yet.
        while (contacts(alice) != 1 || contacts(bob) != 1) {
            if (Clock::now() - begun > 30s) {
                state.SkipWithError("the contact records never appeared");
                // This leaves the polling loop alone; SkipWithError has already marked the run as
                // failed, so the time set below does not count as a result.
                break;
            }
            // The poll can add about 1 ms to the figure, little beside a goal of 1 s.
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
