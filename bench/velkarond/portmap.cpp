// One asking pass against a router of the bench's own on loopback, per
// protocol: a PCP router, a NAT-PMP-only router, and the UPnP leg with a
// known gateway (description, AddPortMapping, GetExternalIPAddress). Goals:
// PCP and NAT-PMP under 50 ms, UPnP with a known gateway under 200 ms. The
// silent router's cost is measured once (PCP 3.75 s and NAT-PMP 3.75 s;
// the UPnP search adds its 3 s only where a search is sent).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "platform/runtime.hpp"
#include "velkarond/environment/portmap.hpp"
#include "velkarond/environment/upnp.hpp"
#include "velkarond/tests/environment_fake_router.hpp"

namespace bench_velkarond_portmap {
namespace {

using namespace velkarond::portmap;
using Clock = std::chrono::steady_clock;

const Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

struct Bench {
    velkaron_platform::runtime::Runtime runtime{2, "portmap-bench"};
    FakeRouter router{runtime.handle()};
    velkarond::environment::Surroundings around;

    Bench() { around.env = velkarond::Env::with({{"VELKARON_TEST_GATEWAY", router.gateway()}}); }
    Outcome pass() { return runtime.handle().block_on(ask_router(around, std::nullopt, 7171, 7171, nonce)); }
};

void BM_Pcp(benchmark::State& state) {
    Bench b;
    b.router.on_udp([](const RouterBytes& r) -> std::vector<RouterBytes> {
        if (!is_pcp(r)) return {};
        return {pcp_mapped(r, 7200, mapped_v4(93, 184, 216, 9), 40000)};
    });
    for (auto _ : state)
        if (!std::holds_alternative<Mapping>(b.pass())) state.SkipWithError("no mapping");
}

void BM_NatPmpOnly(benchmark::State& state) {
    Bench b;
    b.router.on_udp([](const RouterBytes& r) -> std::vector<RouterBytes> {
        if (is_pcp(r)) return {RouterBytes{0, 0x81, 0, 1}};
        if (is_natpmp_address(r)) return {natpmp_address_answer({94, 130, 1, 4})};
        if (is_natpmp_map(r)) return {natpmp_map_answer(r, 40002, 7200)};
        return {};
    });
    for (auto _ : state)
        if (!std::holds_alternative<Mapping>(b.pass())) state.SkipWithError("no mapping");
}

void BM_UpnpKnownGateway(benchmark::State& state) {
    Bench b;
    const auto port = b.router.http_port();
    b.router.on_http([port](const std::string& request) {
        if (request.starts_with("GET ")) return http_ok(description_of(port));
        if (request.find("#GetExternalIPAddress") != std::string::npos)
            return http_ok("<NewExternalIPAddress>93.184.216.7</NewExternalIPAddress>");
        return http_ok("");
    });
    const auto description = b.router.description();
    for (auto _ : state) {
        auto mapped = b.runtime.handle().block_on([&]() -> asio::awaitable<bool> {
            auto g = co_await velkarond::upnp::find(description, asio::ip::make_address("127.0.0.1"));
            if (!g) co_return false;
            auto m = co_await velkarond::upnp::map(*g, asio::ip::make_address("192.168.1.10"), 7171, 7171,
                                                   std::nullopt, 7200);
            co_return m.has_value();
        }());
        if (!mapped) state.SkipWithError("no mapping");
    }
}

void BM_SilentRouter(benchmark::State& state) {
    Bench b;
    for (auto _ : state) {
        const auto started = Clock::now();
        const auto out = b.pass();
        const auto took = std::chrono::duration<double>(Clock::now() - started).count();
        state.counters["seconds"] = took;
        if (!std::holds_alternative<Failed>(out)) state.SkipWithError("an answer from a silent router");
    }
}

BENCHMARK(BM_Pcp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NatPmpOnly)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpnpKnownGateway)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SilentRouter)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_velkarond_portmap
