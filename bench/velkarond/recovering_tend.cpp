// Tending a recovered identity, which runs after every ingest that takes in
// space entries for the life of the data: one `tend_recovered` on a hub
// holding 100 spaces, each with work of a lost device, once everything is
// kept (the steady state), within and after the week that keeps lost
// devices' work, and on a device where no recovery took place.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/velkarond/held_hub.hpp"
#include "encoding/text.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/recovering/recovered.hpp"
#include "velkarond/recovering/tending.hpp"
#include "velkarond/store/clock.hpp"

namespace bench_velkarond_recovering_tend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkaron_identity::log::DeviceKeys;
using velkaron_space::entry::NodeKind;
using velkaron_space::entry::SpaceOp;

constexpr int SPACES = 100;
constexpr int ENTRIES = 10;

// The identity of device.key with a second device that wrote the last two
// entries of every space and was then removed, as a recovery leaves it.
DeviceKeys lay_out(const velkarond::paths::Paths& paths) {
    auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
    if (!keys) held::fail("device.key");
    if (!velkarond::format::write(paths.data_dir)) held::fail("marker");
    auto created = velkaron_identity::log::IdentityLog::create(keys->device);
    if (!created) held::fail("identity");
    DeviceKeys lost = DeviceKeys::generate();
    const auto id = created->log.id();
    if (!created->log.add_key(keys->device.signing, lost.request(id, velkaron_identity::log::Power::Device),
                              &created->identity_key)) {
        held::fail("lost device");
    }
    const std::array recipients{created->identity_key.public_key()};
    for (int s = 0; s < SPACES; ++s) {
        auto made = velkaron_space::space::Space::create(NodeKind::uint(2), created->log, keys->device.signing,
                                                        recipients, 1);
        if (!made) held::fail("space");
        std::vector<std::vector<std::uint8_t>> records{made->genesis.encode()};
        for (int e = 1; e < ENTRIES; ++e) {
            const auto& by = e + 2 >= ENTRIES ? lost.signing : keys->device.signing;
            auto fields = velkaron_encoding::value::Record().with(1, std::uint64_t(e));
            std::vector<SpaceOp> ops{SpaceOp::create(NodeKind::uint(9), velkaron_space::state::ROOT, "n", fields)};
            auto sealed = made->space.write(created->log, by, std::move(ops), 1000 + e);
            if (!sealed) held::fail("entry");
            records.push_back(sealed->encode());
        }
        auto file = velkarond::applog::AppendLog::open(velkarond::core::Holder::dir(paths, made->space.id()) /
                                                       "entries.log");
        if (!file || !file->log.append_many(records)) held::fail("entries.log");
    }
    if (!created->log.remove_key(keys->device.signing, lost.signing.public_key())) held::fail("removal");
    auto log = velkarond::applog::AppendLog::open(paths.identity_log());
    if (!log || !log->log.append_many(velkarond::core::log_bytes(created->log))) held::fail("identity.log");
    return lost;
}

class Hub {
  public:
    explicit Hub(std::optional<std::uint64_t> finished_days_ago) {
        if (::mkdtemp(dir.data()) == nullptr) held::fail("scratch directory");
        const auto paths = velkarond::paths::Paths::inside(dir);
        lost = lay_out(paths).signing.public_key();
        if (finished_days_ago) {
            velkarond::recovering::Recovered record;
            record.forgotten = {velkaron_encoding::text::hex(lost)};
            record.lost_at = 1'000'000;
            record.finished_ms = velkarond::core::now_ms() - *finished_days_ago * 86'400'000;
            velkarond::recovering::save_recovered(paths, record);
        }
        hub = held::start_hub(runtime, paths);
    }
    ~Hub() {
        hub->endpoint.close();
        hub.reset();
        runtime.shutdown(2000ms);
        fs::remove_all(dir);
    }
    std::uint64_t set_aside() { return hub->core()->unwitnessed_by(lost); }

    std::string dir = "/tmp/velkarond-bench-XXXXXX";
    velkaron_platform::runtime::Runtime runtime{2, "bench"};
    std::shared_ptr<Daemon> hub;
    velkarond::recovering::Key32 lost{};
};

// One tending per iteration once the first has kept all there was.
void tend_steadily(benchmark::State& state, std::optional<std::uint64_t> finished_days_ago) {
    Hub h(finished_days_ago);
    const double before = static_cast<double>(h.set_aside());
    velkarond::recovering::tend_recovered(h.hub);
    const double after = static_cast<double>(h.set_aside());
    for (auto _ : state) velkarond::recovering::tend_recovered(h.hub);
    if (h.set_aside() != static_cast<std::uint64_t>(after)) state.SkipWithError("a quiet tending kept something");
    state.counters["spaces"] = SPACES;
    state.counters["set_aside_before"] = before;
    state.counters["set_aside_after"] = after;
}

void BM_TendWithinTheWeek(benchmark::State& state) { tend_steadily(state, 0); }
BENCHMARK(BM_TendWithinTheWeek)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TendAfterTheWeek(benchmark::State& state) { tend_steadily(state, 8); }
BENCHMARK(BM_TendAfterTheWeek)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TendWithoutARecovery(benchmark::State& state) { tend_steadily(state, std::nullopt); }
BENCHMARK(BM_TendWithoutARecovery)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace bench_velkarond_recovering_tend
