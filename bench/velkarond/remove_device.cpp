// remove-device on a running hub (device A, admin) that holds 1,000 spaces,
// each with one entry that the removed device C wrote and nobody witnessed;
// C never runs. Prints the request's time, the entries it counts as dropped
// and the longest core-lock hold meanwhile, as a probe thread that takes
// the lock over and over waits for it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/velkarond/loopback_hub.hpp"
#include "encoding/text.hpp"
#include "identity/log.hpp"
#include "space/group.hpp"
#include "velkarond/control/device_removal.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/other_log.hpp"

namespace bench_velkarond_remove_device {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_loopback::LoopbackHub;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;

// Says what could not be laid out; false.
bool not_laid_out(const std::string& what) {
    std::fprintf(stderr, "cannot prepare the data directory: %s\n", what.c_str());
    return false;
}

// An identity of A (this hub) and C, and `spaces` group spaces of it in
// which C wrote one entry each; no account. C's key in `removed`.
bench_loopback::Prepare with_spaces(int spaces, std::array<std::uint8_t, 32>& removed) {
    // The returned function keeps `removed` by reference and fills it only when it runs, so the
    // caller's array must outlive that call. `spaces` is copied.
    return [spaces, &removed](const velkarond::paths::Paths& paths, const velkarond::config::Config&) {
        if (!velkarond::format::write(paths.data_dir)) return not_laid_out("marker");
        auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
        if (!keys) return not_laid_out("device.key");
        auto made_identity = velkaron_identity::log::IdentityLog::create(keys->device);
        if (!made_identity) return not_laid_out("identity");
        auto& created = *made_identity;
        const auto c = velkaron_identity::log::DeviceKeys::generate();
        // C joins the log before the log is saved and before any space is written, so the stored
        // identity knows the key that signs C's entries. C's secret keys stay in this function;
        // only the public key is handed out.
        if (!created.log.add_key(keys->device.signing,
                                 c.request(created.log.id(), velkaron_identity::log::Power::Device),
                                 &created.identity_key)) {
            return not_laid_out("C's key");
        }
        auto own = velkarond::applog::AppendLog::open(paths.identity_log());
        if (!own || !own->log.append_many(velkarond::core::log_bytes(created.log))) return not_laid_out("identity.log");
        removed = c.signing.public_key();
        const std::vector members{created.identity_key.public_key()};
        for (int s = 0; s < spaces; ++s) {
            auto made = velkaron_space::space::Space::create_with(
                NodeKind::uint(4), created.log, keys->device.signing, members,
                velkaron_space::group::genesis_ops(created.log.id(), "g" + std::to_string(s)), 1);
            if (!made) return not_laid_out(made.error().message());
            auto fields = velkaron_encoding::value::Record().with(1, std::uint64_t(s));
            std::vector<SpaceOp> one{SpaceOp::create(NodeKind::uint(9), velkaron_space::state::ROOT, "n", fields)};
            // Signed with C's key, while the space's genesis is signed with A's. Nothing is
            // written after it, so no entry of another device witnesses it, and each space
            // contributes one entry for the removal to drop.
            auto by_c = made->space.write(created.log, c.signing, std::move(one), 2);
            if (!by_c) return not_laid_out(by_c.error().message());
            auto file = velkarond::applog::AppendLog::open(velkarond::core::Holder::dir(paths, made->space.id()) /
                                                           "entries.log");
            // The genesis goes first because C's entry was written on top of it.
            const std::vector<std::vector<std::uint8_t>> records{made->genesis.encode(), by_c->encode()};
            if (!file || !file->log.append_many(records)) return not_laid_out("entries.log");
        }
        return true;
    };
}

void BM_RemoveDevice1000Spaces(benchmark::State& state) {
    const int spaces = 1000;
    const fs::path dir = fs::temp_directory_path() / ("velkaron-bench-remove-" + std::to_string(::getpid()));
    int round = 0;
    double longest_ms = 0;
    double dropped = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Declared before the hub because the preparation writes C's public key into it. A new
        // array and a new directory each round give every removal a device that is still in the
        // identity.
        std::array<std::uint8_t, 32> c{};
        LoopbackHub a(dir / std::to_string(round++), bench_loopback::loopback("Desk"), with_spaces(spaces, c),
                      "remove-bench");
        // Until the hub has read every space.
        while (a.hub()->core()->holders.size() < static_cast<std::size_t>(spaces))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::atomic<bool> done{false};
        // A plain value is enough: only the probe writes it while running, and this thread reads
        // it after the join.
        Clock::duration longest{};
        std::thread probe([&] {
            while (!done.load()) {
                // The time to get the lock and let it go again stands in for how long someone else
                // held it. A hold of 5 ms that begins 100 microseconds before the probe wakes is
                // seen as about 4.9 ms, so the figure can fall short by roughly one sleep.
                const auto asked = Clock::now();
                { auto core = a.hub()->core(); }
                longest = std::max(longest, Clock::now() - asked);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        state.ResumeTiming();
        const auto begun = Clock::now();
        auto who = velkaron_interface::typed::Reference::text(velkaron_encoding::text::hex(c));
        auto removed = a.block_on(velkarond::control::remove_device(a.hub(), std::move(who), false, std::nullopt));
        // Taken before the probe is stopped, so waiting for that thread is not counted as part of
        // the request.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
        // The flag must be set before the join, or the probe would loop forever. Both come before
        // the error check, since leaving the round with a joinable thread would terminate the
        // process.
        done = true;
        probe.join();
        if (!removed) {
            state.SkipWithError(removed.error().message.c_str());
            break;
        }
        // The count is that of the last successful round, while the lock figure is the worst over
        // the rounds: 4 ms and then 6 ms reports 6.
        dropped = static_cast<double>(removed->dropped);
        longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(longest).count());
    }
    state.counters["spaces"] = spaces;
    state.counters["dropped"] = dropped;
    state.counters["longest_core_lock_hold_ms"] = longest_ms;
    fs::remove_all(dir);
}
// With manual time, the reported figure is what SetIterationTime received, so laying out and
// loading the 1,000 spaces stays out of it. The fixed two iterations limit how often that costly
// preparation is repeated.
BENCHMARK(BM_RemoveDevice1000Spaces)->Name("remove_device/hub_with_1000_spaces")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace bench_velkarond_remove_device
