// Carrying a person's log to a recovery helper, on a hub started in this
// process over a data directory holding one space: `carry` of a 1,000-entry
// log (the writes it takes and the bytes of their operations), the same
// call again once all is carried (a quiet pass writes nothing), and the
// reading of a helper that carried 10,000 nodes about the person, of which
// a pass decodes at most 1,024.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/velkarond/held_hub.hpp"
#include "crypto/sign.hpp"
#include "identity/entry.hpp"
#include "space/relationship.hpp"
#include "velkarond/guardians/carry.hpp"
#include "velkarond/guardians/tend.hpp"
#include "velkarond/hub/daemon.hpp"

namespace bench_velkarond_guardians_carry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkarond::daemon::Bytes;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;

// Entries of about the size of an identity log's, each of its own key.
std::vector<Bytes> log_of(std::size_t n) {
    std::vector<Bytes> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        velkaron_encoding::value::Record extra;
        extra.insert(9, Bytes(300, static_cast<std::uint8_t>(i)));
        auto entry = velkaron_identity::entry::EntryBuilder::genesis({}, std::nullopt)
                         .extra(std::move(extra))
                         .sign(velkaron_crypto::sign::SigningKey::generate());
        if (!entry) held::fail("entry");
        out.push_back(entry->encode());
    }
    return out;
}

class Hub {
  public:
    Hub() {
        if (::mkdtemp(dir.data()) == nullptr) held::fail("scratch directory");
        const auto paths = velkarond::paths::Paths::inside(dir);
        space = held::fill(paths, 1, 1).front();
        hub = held::start_hub(runtime, paths);
    }
    ~Hub() {
        hub->endpoint.close();
        hub.reset();
        runtime.shutdown(2000ms);
        fs::remove_all(dir);
    }
    std::size_t entries() { return hub->core()->set(space).size(); }

    std::string dir = "/tmp/velkarond-bench-XXXXXX";
    velkaron_platform::runtime::Runtime runtime{2, "bench"};
    std::shared_ptr<Daemon> hub;
    Key32 space{};
};

void BM_CarryLog(benchmark::State& state) {
    Hub h;
    Key32 person{};
    person.fill(7);
    std::size_t writes = 0;
    std::size_t bytes = 0;
    std::size_t carried = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto entries = log_of(1000);
        const auto before = h.entries();
        state.ResumeTiming();
        auto done = velkarond::guardians::carry(*h.hub, h.space, person, entries);
        if (!done) {
            state.SkipWithError(done.error().message().c_str());
            break;
        }
        state.PauseTiming();
        writes += h.entries() - before;
        carried += *done;
        for (const auto& e : entries) {
            bytes += velkaron_space::relationship::create_carried(person, e).record().encoded_len();
        }
        state.ResumeTiming();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["writes"] = static_cast<double>(writes) / runs;
    state.counters["bytes"] = static_cast<double>(bytes) / runs;
    state.counters["carried"] = static_cast<double>(carried) / runs;
}
BENCHMARK(BM_CarryLog)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CarryAgain(benchmark::State& state) {
    Hub h;
    Key32 person{};
    person.fill(7);
    const auto entries = log_of(1000);
    if (!velkarond::guardians::carry(*h.hub, h.space, person, entries)) held::fail("first carry");
    for (auto _ : state) {
        auto done = velkarond::guardians::carry(*h.hub, h.space, person, entries);
        if (!done || *done != 0) {
            state.SkipWithError("a quiet carry wrote");
            break;
        }
    }
}
BENCHMARK(BM_CarryAgain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadTenThousandCarried(benchmark::State& state) {
    Key32 helper{};
    helper.fill(1);
    Key32 person{};
    person.fill(2);
    std::vector<velkaron_space::relationship::Carried> nodes;
    const auto entries = log_of(64);
    for (std::size_t i = 0; i < 10'000; ++i) nodes.push_back({entries[i % entries.size()], helper, person});
    std::size_t decoded = 0;
    for (auto _ : state) {
        auto read = velkarond::guardians::read_carried(nodes, helper, person, Key32{});
        decoded = read.decoded;
        benchmark::DoNotOptimize(read);
    }
    state.counters["decoded"] = static_cast<double>(decoded);
}
BENCHMARK(BM_ReadTenThousandCarried)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace bench_velkarond_guardians_carry
