// The speed test between two hubs of one person on loopback, the other
// side's phases 2 s: the test's own figures (receive and send rates, the
// round trip's median and minimum) as counters.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/velkarond/loopback_hub.hpp"
#include "encoding/text.hpp"
#include "identity/log.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/control/speedtest_request.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/other_log.hpp"

namespace bench_velkarond_speedtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// device.key and the store's marker in each home; one identity log naming
// both written into both. The key of each device.
std::pair<velkarond::daemon::Key32, velkarond::daemon::Key32> one_person(const fs::path& a, const fs::path& b) {
    const auto pa = velkarond::paths::Paths::inside(a);
    const auto pb = velkarond::paths::Paths::inside(b);
    if (!velkarond::format::write(pa.data_dir) || !velkarond::format::write(pb.data_dir)) std::abort();
    auto ka = velkarond::keys::Keys::load_or_create(pa.device_key());
    auto kb = velkarond::keys::Keys::load_or_create(pb.device_key());
    if (!ka || !kb) std::abort();
    auto created = velkaron_identity::log::IdentityLog::create(ka->device);
    if (!created || !created->log.add_key(ka->device.signing,
                                          kb->device.request(created->log.id(), velkaron_identity::log::Power::Device),
                                          &created->identity_key))
        std::abort();
    const auto bytes = velkarond::core::log_bytes(created->log);
    for (const auto* p : {&pa, &pb}) {
        auto file = velkarond::applog::AppendLog::open(p->identity_log());
        if (!file || !file->log.append_many(bytes)) std::abort();
    }
    return {ka->device.signing.public_key(), kb->device.signing.public_key()};
}

void BM_SpeedtestOnLoopback(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("velkaron-speedtest-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto [key_a, key_b] = one_person(dir / "a", dir / "b");
    bench_loopback::LoopbackHub a(dir / "a", bench_loopback::loopback("Desk"), {}, "speed-a");
    bench_loopback::LoopbackHub b(dir / "b", bench_loopback::loopback("Laptop"), {}, "speed-b");
    b.hub()->net->speedtest_phase = 2s;
    a.hub()->config()->peers = {velkarond::socket_addr_text(*b.hub()->endpoint.udp_addr())};
    const auto link_b = b.hub()->keys->link->public_key().x25519();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!a.hub()->sessions->is_online(link_b)) {
        if (std::chrono::steady_clock::now() > until) {
            state.SkipWithError("the two hubs did not meet");
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    velkaron_interface::table::SpeedtestReply last;
    for (auto _ : state) {
        auto ran = a.block_on(velkarond::control::speedtest(
            a.hub(), velkaron_interface::typed::Reference::text(velkaron_encoding::text::hex(key_b))));
        if (!ran) {
            state.SkipWithError(ran.error().full().c_str());
            break;
        }
        last = *ran;
    }
    state.counters["receive_MB_per_s"] = static_cast<double>(last.receive) / 1e6;
    state.counters["send_MB_per_s"] = static_cast<double>(last.send) / 1e6;
    state.counters["rtt_median_us"] = static_cast<double>(last.rtt_median_us);
    state.counters["rtt_min_us"] = static_cast<double>(last.rtt_min_us);
    state.SetLabel("speedtest request, two hubs of one person on loopback, 2 s phases");
    (void)key_a;
    fs::remove_all(dir);
}
BENCHMARK(BM_SpeedtestOnLoopback)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace bench_velkarond_speedtest
