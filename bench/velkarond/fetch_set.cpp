// Background fetching between own devices in this process, each a hub on
// 127.0.0.1 with its data directory under /tmp.
// - Fetching 1 GiB (256 files of 4 MiB) over loopback from one and from
//   three own devices: MB/s, requests answered, and the CPU time of the
//   whole process (every hub, both ends) per MB; beside it, in the same
//   run, 1 GiB over one link stream between two fresh endpoints (and, for
//   one device, over six streams at once), and the request window.
// - One planning pass over 10^4 complete files of a files space: the plan
//   and every file's index walked again, as each pass does.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/link/one_stream.hpp"
#include "blob/writer.hpp"
#include "identity/log.hpp"
#include "link/endpoint.hpp"
#include "platform/allocator.hpp"
#include "space/files.hpp"
#include "space/space.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/fetch/pass.hpp"
#include "velkarond/fetch/set.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/hub/session_wiring.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/net/sync_service_state.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/tests/test_blobs.hpp"

namespace bench_velkarond_fetch_set {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MiB = 1 << 20;

using test_blobs::noise;
using test_blobs::put_blob;

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool until(Clock::duration limit, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Hubs of one identity; the first holds a files space of its own.
struct Devices {
    std::string root;
    std::vector<velkarond::paths::Paths> paths;
    velkaron_platform::runtime::Runtime runtime{4, "bench-fetch"};
    std::vector<std::shared_ptr<Daemon>> hubs;
    Key32 space{};

    ~Devices() {
        for (auto& h : hubs) {
            h->stop();
            h->endpoint.close();
            h.reset();
        }
        runtime.shutdown(2000ms);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    bool make(std::size_t n) {
        // FETCH_DIR puts the data directories elsewhere (a memory-backed
        // folder takes the disk out of the figures).
        const char* under = std::getenv("FETCH_DIR");
        std::string tmpl = std::string(under ? under : "/tmp") + "/velkarond-fetch-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) return false;
        root = tmpl;
        std::vector<velkarond::keys::Keys> keys;
        for (std::size_t i = 0; i < n; ++i) {
            const auto dir = fs::path(root) / std::to_string(i);
            fs::create_directories(dir);
            paths.push_back(velkarond::paths::Paths::inside(dir));
            auto k = velkarond::keys::Keys::load_or_create(paths.back().device_key());
            if (!k || !velkarond::format::write(paths.back().data_dir)) return false;
            keys.push_back(std::move(*k));
        }
        auto created = velkaron_identity::log::IdentityLog::create(keys[0].device);
        if (!created) return false;
        for (std::size_t i = 1; i < n; ++i) {
            if (!created->log.add_key(keys[0].device.signing,
                                      keys[i].device.request(created->log.id(), velkaron_identity::log::Power::Device),
                                      &created->identity_key))
                return false;
        }
        std::array recipients{created->identity_key.public_key()};
        auto made = velkaron_space::space::Space::create(velkaron_space::entry::NodeKind::uint(2), created->log,
                                                        keys[0].device.signing, recipients, 1);
        if (!made) return false;
        space = made->space.id();
        for (const auto& p : paths) {
            auto log = velkarond::applog::AppendLog::open(p.identity_log());
            if (!log || !log->log.append_many(velkarond::core::log_bytes(created->log))) return false;
        }
        auto entries = velkarond::applog::AppendLog::open(velkarond::core::Holder::dir(paths[0], space) / "entries.log");
        if (!entries || !entries->log.append_many(std::vector<Bytes>{made->genesis.encode()})) return false;
        for (const auto& p : paths) {
            auto lock = Daemon::take(p);
            if (!lock) return false;
            auto config = velkarond::config::Config::defaults();
            config.listen = "127.0.0.1:0";
            config.discovery = false;
            config.port_mapping = false;
            config.mount.reset();
            auto started = runtime.handle().block_on(Daemon::start_holding(p, std::move(config), std::move(*lock)));
            if (!started) return false;
            hubs.push_back(*started);
            (void)runtime.handle().spawn(velkarond::daemon::accepted_sessions(hubs.back()));
        }
        return true;
    }

    bool dial(Daemon& from, Daemon& to) {
        auto target = velkaron_link::endpoint::Target::make(*to.endpoint.udp_addr(),
                                                            velkaron_link::carrier::CarrierKind::Udp,
                                                            to.keys->link->public_key());
        auto s = runtime.handle().block_on(from.endpoint.connect(std::move(target)));
        if (!s) return false;
        from.sessions->on_session(velkarond::daemon::link_session(std::move(*s)));
        const auto key = from.keys->link->public_key().x25519();
        return until(10s, [&] { return to.sessions->is_online(key); });
    }
};

// FETCH_PERF_CTL and FETCH_PERF_ACK name the control and acknowledgement
// fifos of `perf record -D -1 --control fifo:CTL,ACK`: the profile then
// holds the fetch alone, both ends, without the set-up or the link runs.
void perf_control(const char* command) {
    const char* control = std::getenv("FETCH_PERF_CTL");
    const char* ack = std::getenv("FETCH_PERF_ACK");
    if (control == nullptr || ack == nullptr) return;
    if (FILE* to = std::fopen(control, "w")) {
        std::fprintf(to, "%s\n", command);
        std::fclose(to);
    }
    if (FILE* from = std::fopen(ack, "r")) {
        char answer[8];
        (void)std::fread(answer, 1, 5, from);
        std::fclose(from);
    }
}

void quiet() {
    spdlog::set_level(spdlog::level::warn);
    for (const char* name : {"velkarond::daemon", "velkarond::net", "velkarond::fetch", "velkarond::peers"})
        velkarond::logger(name).set_level(spdlog::level::warn);
}

// Hub 0 fetches 1 GiB that hubs 1..n hold (the later ones by hard links
// to the first one's object files).
void BM_Fetch1GiB(benchmark::State& state) {
    quiet();
    const auto holders = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t FILES = 256;
    constexpr std::size_t EACH = 4 * MiB;
    for (auto _ : state) {
        state.PauseTiming();
        Devices d;
        if (!d.make(holders + 1)) {
            state.SkipWithError("cannot start the hubs");
            return;
        }
        velkarond::fetch::FetchSet set;
        auto& first = *d.hubs[1]->net->objects;
        for (std::size_t i = 0; i < FILES; ++i) set.files.emplace_back("f" + std::to_string(i), put_blob(first, noise(EACH, i)));
        auto listed = first.list();
        if (!listed) {
            state.SkipWithError("cannot list the objects");
            return;
        }
        for (std::size_t h = 2; h <= holders; ++h) {
            auto& other = *d.hubs[h]->net->objects;
            for (const auto& o : *listed) {
                const auto to = other.path_of(o.id);
                fs::create_directories(to.parent_path());
                fs::create_hard_link(first.path_of(o.id), to);
            }
        }
        for (std::size_t h = 1; h <= holders; ++h) {
            if (!d.dial(*d.hubs[0], *d.hubs[h])) {
                state.SkipWithError("cannot dial");
                return;
            }
        }
        velkarond::fetch::Completed completed;
        perf_control("enable");
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        state.ResumeTiming();
        auto done = d.runtime.handle().block_on(velkarond::fetch::fetch_set(d.hubs[0], set, completed));
        state.PauseTiming();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = cpu_seconds() - cpu0;
        perf_control("disable");
        if (!done || completed.size() != FILES) {
            state.SkipWithError(done ? "files missing" : done.error().message().c_str());
            return;
        }
        const double mb = static_cast<double>(FILES * EACH) / 1e6;
        std::uint64_t replies = 0;
        for (std::size_t h = 1; h <= holders; ++h)
            replies += d.hubs[0]->blob_stats.of(d.hubs[h]->keys->link->public_key().x25519()).replies;
        if (holders == 1) {
            // The request window at the end, from the statistics it is worked
            // out from, and the requests in flight on average (requests times
            // their smoothed reply time over the whole time).
            const auto stats = d.hubs[0]->blob_stats.of(d.hubs[1]->keys->link->public_key().x25519());
            state.counters["window"] = static_cast<double>(stats.window());
            state.counters["min_rtt_ms"] = stats.min_rtt * 1000;
            state.counters["rtt_ms"] = stats.rtt * 1000;
            state.counters["in_flight"] = static_cast<double>(replies) * stats.rtt / secs;
        }
        state.counters["MB_per_s"] = mb / secs;
        state.counters["requests"] = static_cast<double>(replies);
        state.counters["cpu_ms_per_MB"] = 1000.0 * cpu / mb;
        // The ceiling in the same run: as many bytes over one link stream.
        const auto link = velkaron_bench::one_stream::transfer(d.runtime, velkaron_link::carrier::CarrierKind::Udp,
                                                               FILES * EACH);
        const double link_mb = static_cast<double>(link.received) / 1e6;
        state.counters["link_MB_per_s"] = link_mb / link.seconds;
        state.counters["link_cpu_ms_per_MB"] = 1000.0 * link.cpu_seconds / link_mb;
        state.counters["of_link"] = (mb / secs) / (link_mb / link.seconds);
        if (holders == 1) {
            // As many bytes over six streams at once, about as many as the
            // fetch keeps in flight: what the link gives several streams.
            const auto six = velkaron_bench::one_stream::transfer(d.runtime, velkaron_link::carrier::CarrierKind::Udp,
                                                                  FILES * EACH, 6);
            state.counters["link6_MB_per_s"] = static_cast<double>(six.received) / 1e6 / six.seconds;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Fetch1GiB)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A pass over 10^4 small files, all complete.
void BM_PlanningPass10000Complete(benchmark::State& state) {
    quiet();
    namespace files = velkaron_space::files;
    Devices d;
    if (!d.make(1)) {
        state.SkipWithError("cannot start the hub");
        return;
    }
    auto& hub = d.hubs[0];
    std::vector<velkaron_space::entry::SpaceOp> ops;
    for (std::size_t i = 0; i < 10'000; ++i) {
        const auto blob = put_blob(*hub->net->objects, noise(2000 + i % 1000, i));
        files::BlobRef ref;
        ref.root = blob.id;
        std::ranges::copy(blob.key.bytes(), ref.key.begin());
        ref.size = blob.size;
        ref.levels = static_cast<std::uint32_t>(blob.levels);
        ops.push_back(files::create_file(velkaron_space::state::ROOT, "f" + std::to_string(i), files::Content::blob(ref),
                                         0644, std::nullopt));
        if (ops.size() == 500) {
            if (!hub->write_and_push(d.space, std::move(ops))) {
                state.SkipWithError("a write failed");
                return;
            }
            ops.clear();
        }
    }
    velkarond::fetch::Completed completed;
    if (!d.runtime.handle().block_on(velkarond::fetch::pass(hub, completed)) || completed.size() != 10'000) {
        state.SkipWithError("the first pass did not complete every file");
        return;
    }
    for (auto _ : state) {
        auto done = d.runtime.handle().block_on(velkarond::fetch::pass(hub, completed));
        if (!done) state.SkipWithError("a pass failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10'000);
}
BENCHMARK(BM_PlanningPass10000Complete)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace
}  // namespace bench_velkarond_fetch_set

int main(int argc, char** argv) {
    velkaron_platform::allocator::tune();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
