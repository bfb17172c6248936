// The contact lookups over an account of 1,000 contacts on a hub started in
// this process: `find_ref` by a name in another letter case, by the 16 hex
// digits of an id, and `list` of every row (no sessions, nothing cached).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "space/account.hpp"
#include "velkarond/contacts/list.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/store/setup.hpp"

namespace bench_velkarond_contacts_lookup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;

constexpr int CONTACTS = 1000;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "contacts bench: %s\n", what.c_str());
    std::exit(1);
}

// Spreads n over the whole key, then puts its low 16 bits into the first two bytes, so that keys
// differ near the front: person(5) starts 05 00 and person(261) starts 05 01. The lookup by short
// id depends on this.
Key32 person(int n) {
    Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>((n * 131 + static_cast<int>(i) * 17) ^ (n >> 3));
    k[0] = static_cast<std::uint8_t>(n);
    k[1] = static_cast<std::uint8_t>(n >> 8);
    return k;
}

std::string name_of(int n) { return "Person Number " + std::to_string(n); }

// A hub whose account names 1,000 contacts, made once.
struct Bed {
    // The order matters: the identity is prepared and installed in the folder, the lock on it is
    // taken, and the hub is started with that lock moved into it. A failing step ends the process.
    Bed() {
        std::string tmpl = "/tmp/velkarond-bench-XXXXXX";
        // mkdtemp writes the chosen name over the X's in this buffer, so the folder is read from
        // it afterwards.
        if (::mkdtemp(tmpl.data()) == nullptr) fail("no scratch directory");
        dir = tmpl;
        const auto paths = velkarond::paths::Paths::inside(dir);
        auto config = velkarond::config::Config::defaults();
        // Port 0 lets the system pick a free port, so a hub already running on the machine does
        // not collide with this one.
        config.listen = "127.0.0.1:0";
        config.discovery = false;
        config.port_mapping = false;
        config.mount.reset();
        auto prepared = velkarond::setup::prepare(paths);
        if (!prepared) fail("setup");
        if (!velkarond::setup::install(paths, std::move(*prepared), config, "Ada")) fail("install");
        auto lock = Daemon::take(paths);
        if (!lock) fail("lock");
        auto started = runtime.handle().block_on(Daemon::start_holding(paths, config, std::move(*lock)));
        if (!started) fail("hub start");
        hub = *started;
        const Key32 account = *hub->core()->account_id();
        // Ten writes of 100 contacts; the last covers 900 to 999.
        for (int batch = 0; batch < CONTACTS / 100; ++batch) {
            std::vector<velkaron_space::entry::SpaceOp> ops;
            for (int i = batch * 100; i < (batch + 1) * 100; ++i) {
                // The flag is false for every third contact, 0, 3, 6 up to 999, which is 334 of
                // them.
                ops.push_back(velkaron_space::account::create_contact(person(i), name_of(i), person(i + CONTACTS),
                                                                      i % 3 != 0, true));
            }
            if (!hub->write_and_push(account, std::move(ops))) fail("contacts");
        }
        if (hub->core()->contacts().size() != CONTACTS) fail("contacts read back");
    }
    // Closes the endpoint and drops this reference to the hub while the runtime still runs, then
    // stops the runtime, and removes the folder last, when the hub no longer needs its files.
    ~Bed() {
        hub->endpoint.close();
        hub.reset();
        runtime.shutdown(2000ms);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path dir;
    velkaron_platform::runtime::Runtime runtime{2, "bench"};
    std::shared_ptr<Daemon> hub;
};

Bed& bed() {
    static Bed b;
    return b;
}

void BM_FindRefByName(benchmark::State& state) {
    auto& hub = *bed().hub;
    int n = 0;
    for (auto _ : state) {
        // 7919 shares no factor with 1,000, so the first 1,000 lookups name each contact once in a
        // scattered order: 0, 919, 838 and so on.
        std::string name = name_of((n++ * 7919) % CONTACTS);
        // The cast to unsigned char is needed because toupper is undefined for negative values.
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto found = velkarond::contacts::find_ref(hub, velkaron_interface::Ref::Name{name});
        if (!found) state.SkipWithError(found.error().message().c_str());
        benchmark::DoNotOptimize(found);
    }
    state.SetLabel("1,000 contacts");
}
BENCHMARK(BM_FindRefByName)->Unit(benchmark::kMicrosecond);

void BM_FindRefByShortId(benchmark::State& state) {
    auto& hub = *bed().hub;
    int n = 0;
    for (auto _ : state) {
        // Sixteen hex digits are 8 bytes of the key. They include the two bytes that hold n, so
        // one contact matches.
        const auto hex = velkaron_interface::hex(person((n++ * 7919) % CONTACTS)).substr(0, 16);
        auto found = velkarond::contacts::find_ref(hub, velkaron_interface::Ref::Hex{hex});
        if (!found) state.SkipWithError(found.error().message().c_str());
        benchmark::DoNotOptimize(found);
    }
    state.SetLabel("1,000 contacts");
}
BENCHMARK(BM_FindRefByShortId)->Unit(benchmark::kMicrosecond);

void BM_List(benchmark::State& state) {
    auto& hub = *bed().hub;
    for (auto _ : state) {
        auto rows = velkarond::contacts::list(hub, false);
        // One row per contact; a shorter list would make the time look better than it is.
        if (rows.size() != CONTACTS) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(rows);
    }
    state.SetLabel("1,000 contacts");
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_velkarond_contacts_lookup
