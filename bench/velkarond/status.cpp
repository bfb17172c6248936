// The status reply on a hub holding 10,000 spaces and an identity of 100
// devices: the time to build it (status_reply) and to build and cut its
// first page (request 2 with no arguments, through the answering routine),
// and the longest time another thread waited for the core lock while
// status replies were built, which bounds the longest core-lock hold
// inside them.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/velkarond/held_data.hpp"
#include "interface/request.hpp"
#include "interface/table/requests.hpp"
#include "platform/runtime.hpp"
#include "velkarond/control/status.hpp"
#include "velkarond/control/typed.hpp"
#include "velkarond/hub/daemon.hpp"

namespace bench_velkarond_status {
namespace {

namespace fs = std::filesystem;
namespace table = velkaron_interface::table;
using Clock = std::chrono::steady_clock;
using velkarond::daemon::Daemon;

constexpr int SPACES = 10'000;
constexpr int DEVICES = 100;

struct Scratch {
    Scratch() {
        char tmpl[] = "/tmp/status-bench-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        path = tmpl;
    }
    ~Scratch() { fs::remove_all(path); }
    fs::path path;
};

// The identity of the directory's keys with 99 more devices, and the spaces.
void prepare(const velkarond::paths::Paths& paths, const fs::path& keys_dir) {
    using velkaron_space::entry::NodeKind;
    auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
    if (!keys) held::fail("device.key");
    if (!velkarond::format::write(paths.data_dir)) held::fail("marker");
    auto created = velkaron_identity::log::IdentityLog::create(keys->device);
    if (!created) held::fail("identity");
    for (int i = 1; i < DEVICES; ++i) {
        auto other = velkarond::keys::Keys::load_or_create(keys_dir / ("d" + std::to_string(i) + ".key"));
        if (!other) held::fail("device key");
        if (!created->log.add_key(keys->device.signing,
                                  other->device.request(created->log.id(), velkaron_identity::log::Power::Device),
                                  &created->identity_key))
            held::fail("device");
    }
    auto log = velkarond::applog::AppendLog::open(paths.identity_log());
    if (!log || !log->log.append_many(velkarond::core::log_bytes(created->log))) held::fail("identity.log");
    std::array recipients{created->identity_key.public_key()};
    for (int s = 0; s < SPACES; ++s) {
        auto made = velkaron_space::space::Space::create(NodeKind::uint(9), created->log, keys->device.signing,
                                                        recipients, 1);
        if (!made) held::fail("space");
        std::vector<std::vector<std::uint8_t>> records{made->genesis.encode()};
        auto file = velkarond::applog::AppendLog::open(velkarond::core::Holder::dir(paths, made->space.id()) /
                                                       "entries.log");
        if (!file || !file->log.append_many(records)) held::fail("entries.log");
    }
}

struct World {
    World() : runtime(3, "status-bench") {
        prepare(paths, keys.path);
        auto lock = Daemon::take(paths);
        if (!lock) held::fail("lock");
        auto config = velkarond::config::Config::defaults();
        config.listen = "127.0.0.1:0";
        config.discovery = false;
        config.port_mapping = false;
        config.mount.reset();
        auto started = runtime.handle().block_on(Daemon::start_holding(paths, std::move(config), std::move(*lock)));
        if (!started) held::fail("start");
        hub = *started;
    }
    ~World() {
        hub->endpoint.close();
        hub.reset();
        runtime.shutdown(std::chrono::milliseconds(2000));
    }
    Scratch dir;
    Scratch keys;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path);
    velkaron_platform::runtime::Runtime runtime;
    std::shared_ptr<Daemon> hub;
};

World& world() {
    static World w;
    return w;
}

// Another thread takes the core lock over and over and keeps its longest wait.
class Contender {
  public:
    explicit Contender(Daemon& hub)
        : thread_([this, &hub] {
              while (!stop_.load()) {
                  const auto asked = Clock::now();
                  { auto core = hub.core(); }
                  const auto waited = Clock::now() - asked;
                  longest_ = std::max(longest_, waited);
                  std::this_thread::yield();
              }
          }) {}
    Clock::duration finish() {
        stop_.store(true);
        thread_.join();
        return longest_;
    }

  private:
    std::atomic<bool> stop_{false};
    Clock::duration longest_{};
    std::thread thread_;
};

void BM_StatusBuilt(benchmark::State& state) {
    auto& w = world();
    Contender contender(*w.hub);
    std::size_t spaces = 0;
    for (auto _ : state) {
        auto reply = velkarond::control::status_reply(*w.hub);
        spaces = reply.spaces.size();
        benchmark::DoNotOptimize(reply);
    }
    const auto longest = contender.finish();
    state.counters["spaces"] = static_cast<double>(spaces);
    state.counters["longest_core_wait_ms"] =
        std::chrono::duration<double, std::milli>(longest).count();
}
BENCHMARK(BM_StatusBuilt)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusFirstPage(benchmark::State& state) {
    auto& w = world();
    const auto message = *table::Ask<table::StatusArgs>::encode({});
    const auto routine = velkarond::control::typed::answerer(table::STATUS.number);
    Contender contender(*w.hub);
    std::size_t bytes = 0;
    for (auto _ : state) {
        velkaron_interface::typed::Cursor cursor(message);
        auto walk = velkaron_interface::typed::Walk::open(cursor);
        auto reply = w.runtime.handle().block_on(routine(w.hub, walk, message));
        bytes = reply.size();
        benchmark::DoNotOptimize(reply);
    }
    const auto longest = contender.finish();
    state.counters["page_bytes"] = static_cast<double>(bytes);
    state.counters["longest_core_wait_ms"] =
        std::chrono::duration<double, std::milli>(longest).count();
}
BENCHMARK(BM_StatusFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench_velkarond_status
