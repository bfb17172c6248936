// Meetings in the NAT pair (three hubs of one person in network namespaces
// of their own, needs root): 20 tries each. Behind port-restricted NATs, the
// punches that gave a direct session and the time from the helper's answer
// to it (goal: 20 of 20, within 2 s); behind symmetric NATs, the relayed
// sessions and the time from the meeting's start to it (goal: within 4 s).
// Prints successes, mean_ms, max_ms and first_ms (the first try, on routers
// that hold no mapping between the two yet).

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#define NAT_PAIR_NETWORK_ONLY
#include "bench/velkarond/held_data.hpp"
#include "identity/log.hpp"
#include "platform/allocator.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/rendezvous/call_ask.hpp"
#include "velkarond/rendezvous/state.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/tests/log_records.hpp"
#include "velkarond/tests/nat_pair.hpp"
#include "velkarond/tests/rendezvous_reach_server.hpp"

namespace bench_velkarond_rendezvous_punch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velkarond::daemon::Daemon;
namespace rv = velkarond::rendezvous;

// One hub in a namespace: its runtime's threads, and so its sockets, there.
struct Hub {
    Hub(const std::string& space, const char* name) {
        netns_test::Inside inside(space);
        runtime = std::make_unique<velkaron_platform::runtime::Runtime>(2, name);
        if (!velkarond::format::write(paths.data_dir)) held::fail("marker");
        auto k = velkarond::keys::Keys::load_or_create(paths.device_key());
        if (!k) held::fail("device.key");
        keys.emplace(std::move(k->device));
    }
    ~Hub() {
        if (hub) {
            hub->stop();
            (void)hub->runtime.block_on(running.join());
            hub.reset();
        }
        runtime->shutdown(2000ms);
    }
    void start(const char* ip) {
        auto lock = Daemon::take(paths);
        if (!lock) held::fail("lock");
        auto config = velkarond::config::Config::defaults();
        config.listen = std::string(ip) + ":" + std::to_string(nat_pair::port);
        config.this_run.listen_fixed = true;
        config.discovery = false;
        config.port_mapping = false;
        config.mount.reset();
        auto started = runtime->handle().block_on(Daemon::start_holding(paths, std::move(config), std::move(*lock)));
        if (!started) held::fail("hub start");
        hub = *started;
        reach_server::install(*hub);
        running = runtime->handle().spawn(hub->run());
    }
    velkarond::daemon::Key32 link() const { return hub->keys->link->public_key().x25519(); }

    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    std::unique_ptr<velkaron_platform::runtime::Runtime> runtime;
    std::optional<velkaron_identity::log::DeviceKeys> keys;
    std::shared_ptr<Daemon> hub;
    velkaron_platform::runtime::Task<std::expected<void, velkarond::Error>> running;
};

bool until(const std::function<bool()>& done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void meetings(benchmark::State& state, nat_pair::Nat nat) {
    velkaron_platform::allocator::tune();
    if (const auto why = nat_pair::unavailable(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    nat_pair::Network net(nat);
    if (!net.ok()) {
        state.SkipWithError(net.error().c_str());
        return;
    }
    Hub helper(net.helper(), "helper"), a(net.lan_a(), "lan-a"), b(net.lan_b(), "lan-b");
    auto created = velkaron_identity::log::IdentityLog::create(*helper.keys);
    if (!created) held::fail("identity");
    for (auto* h : {&a, &b}) {
        if (!created->log.add_key(helper.keys->signing,
                                  h->keys->request(created->log.id(), velkaron_identity::log::Power::Device),
                                  &created->identity_key)) {
            held::fail("add key");
        }
    }
    const auto log = velkarond::core::log_bytes(created->log);
    for (auto* h : {&helper, &a, &b}) {
        std::ofstream out(h->paths.identity_log(), std::ios::binary | std::ios::trunc);
        const auto bytes = framed(log);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    helper.start(nat_pair::helper_ip);
    a.start(nat_pair::lan_a_ip);
    b.start(nat_pair::lan_b_ip);
    for (auto* h : {&a, &b}) {
        auto target = velkaron_link::endpoint::Target::make(nat_pair::at(nat_pair::helper_ip),
                                                            velkaron_link::carrier::CarrierKind::Udp,
                                                            helper.hub->keys->link->public_key());
        auto got = h->hub->runtime.block_on(h->hub->endpoint.connect(std::move(target)));
        if (!got) held::fail("dial the helper");
        // Admitted, each presents itself and asks the helper at once; b's
        // question finds a, and both are told to meet.
        h->hub->sessions->on_session(velkarond::daemon::link_session(std::move(*got)));
    }
    const bool relayed = nat == nat_pair::Nat::Symmetric;
    const auto joined = Clock::now();
    const bool first_met = until(
        [&] {
            auto s = a.hub->sessions->session(b.link());
            return s && !s->is_closed() && s->is_relayed() == relayed;
        },
        10s);
    const double first_ms = first_met ? std::chrono::duration<double, std::milli>(Clock::now() - joined).count() : -1;
    const auto apart = [&] {
        for (auto* h : {&a, &b}) {
            if (auto s = h->hub->sessions->session(h == &a ? b.link() : a.link())) s->close("done");
        }
        until([&] { return !a.hub->sessions->is_online(b.link()) && !b.hub->sessions->is_online(a.link()); }, 10s);
        for (auto* h : {&a, &b}) {
            until([&] {
                return h->hub->rendezvous->meetings.lock()->empty();
            }, 10s);
        }
    };
    int successes = 0;
    double total_ms = 0;
    double most_ms = 0;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            // Apart first: both ends closed, and every meeting over.
            apart();
            auto& hub = *a.hub;
            const auto begun = Clock::now();
            hub.runtime.block_on(rv::ask(hub, hub.sessions->session(helper.link())));
            const auto answered = Clock::now();
            const bool met = until(
                [&] {
                    auto s = hub.sessions->session(b.link());
                    return s && !s->is_closed() && s->is_relayed() == relayed;
                },
                10s);
            const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - (relayed ? begun : answered)).count();
            if (met) {
                ++successes;
                total_ms += ms;
                most_ms = std::max(most_ms, ms);
            }
        }
    }
    state.counters["successes"] = successes;
    state.counters["mean_ms"] = successes ? total_ms / successes : 0;
    state.counters["max_ms"] = most_ms;
    // The first meeting, on routers that hold no mapping between the two
    // yet, from b's joining the helper; the 20 tries after it find the
    // routers still holding the mappings of earlier ones.
    state.counters["first_ms"] = first_ms;
}

void BM_PunchPortRestricted(benchmark::State& state) { meetings(state, nat_pair::Nat::PortRestricted); }
void BM_RelaySymmetric(benchmark::State& state) { meetings(state, nat_pair::Nat::Symmetric); }

}  // namespace

BENCHMARK(BM_PunchPortRestricted)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelaySymmetric)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace bench_velkarond_rendezvous_punch

BENCHMARK_MAIN();
