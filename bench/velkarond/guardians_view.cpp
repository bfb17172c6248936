// A guardian's views on a hub started in this process that guards 20
// people, each through a persona of its own: the persona's log in the
// relationship space, its account record, and the person's log naming the
// persona under a policy with a sealed guardian record. `observe` (goal:
// under 100 ms, inside the 1 s tending cycle), `guarded` and `list`, each
// opening every sealed record afresh.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/bip39.hpp"
#include "crypto/random.hpp"
#include "encoding/text.hpp"
#include "identity/guardians.hpp"
#include "identity/log.hpp"
#include "space/account.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/guardians/view.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/other_log.hpp"

namespace bench_velkarond_guardians_view {
namespace {

namespace fs = std::filesystem;
namespace rel = velkaron_space::relationship;
namespace account = velkaron_space::account;
namespace ig = velkaron_identity::guardians;
namespace g = velkarond::guardians;
using namespace std::chrono_literals;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
using Bytes = std::vector<std::uint8_t>;
using velkaron_identity::log::Created;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityLog;

constexpr int GUARDED = 20;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "guardians bench: %s\n", what.c_str());
    std::exit(1);
}

void place(const fs::path& file, const std::vector<Bytes>& entries) {
    auto log = velkarond::applog::AppendLog::open(file);
    if (!log || !log->log.append_many(entries)) fail("cannot write " + file.string());
}

struct World {
    World() {
        std::string tmpl =
            fs::is_directory("/dev/shm") ? "/dev/shm/velkarond-guarding-XXXXXX" : "/tmp/velkarond-guarding-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) fail("no scratch directory");
        root = tmpl;
        paths = velkarond::paths::Paths::inside(root);
        auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
        if (!keys || !velkarond::format::write(paths.data_dir)) fail("data directory");
        auto me = IdentityLog::create(keys->device);
        if (!me) fail("identity");
        place(paths.identity_log(), velkarond::core::log_bytes(me->log));
        fs::create_directories(paths.others());

        const std::array mine{me->identity_key.public_key()};
        auto acc = velkaron_space::space::Space::create(velkaron_space::entry::NodeKind::uint(1), me->log,
                                                       keys->device.signing, mine, 1);
        if (!acc) fail("account");
        std::vector<velkaron_space::entry::SpaceOp> records;
        for (int i = 0; i < GUARDED; ++i) {
            // The persona: a log of its own, opened by the phrase its
            // account record keeps.
            const auto secret = velkaron_crypto::random::random_secret<32>();
            const auto phrase = velkaron_crypto::bip39::RecoveryPhrase::from_entropy(secret.bytes());
            auto persona = IdentityLog::create_with(phrase, DeviceKeys::generate(),
                                                    velkaron_crypto::hybrid::HybridKeyPair::generate());
            if (!persona) fail("persona");
            const auto persona_key = persona->log.state()->encryption_key;
            if (!persona_key) fail("persona key");

            // The person, naming the persona their guardian.
            auto person = IdentityLog::create(DeviceKeys::generate());
            if (!person) fail("person");
            const std::vector<ig::Guardian> named{{persona->log.id(), persona_key->key}};
            if (!ig::set_guardians(person->log, person->phrase.root_signing_key(), named, 1, 2, true,
                                   &person->identity_key)) {
                fail("guardians");
            }
            place(paths.others() / velkaron_encoding::text::hex(person->log.id()),
                  velkarond::core::log_bytes(person->log));

            const std::array both{me->identity_key.public_key(), person->identity_key.public_key()};
            auto made = velkaron_space::space::Space::create_with(velkaron_space::entry::NodeKind::uint(3), me->log,
                                                                 keys->device.signing, both,
                                                                 rel::genesis_ops(me->log.id(), person->log.id()), 1);
            if (!made) fail("relationship");
            const auto entries = velkarond::core::log_bytes(persona->log);
            auto noted = made->space.write(me->log, keys->device.signing,
                                           {rel::create_guardian_persona(persona->log.id(), entries)}, 2);
            if (!noted) fail("persona node");
            place(velkarond::core::Holder::dir(paths, made->space.id()) / "entries.log",
                  {made->genesis.encode(), noted->encode()});

            Key32 first{};
            std::ranges::copy(secret.bytes(), first.begin());
            records.push_back(account::create_contact(person->log.id(), "Person " + std::to_string(i), made->space.id(),
                                                      true, true));
            records.push_back(account::create_persona(g::GUARDIAN_KIND, first, persona->log.id(), person->log.id()));
        }
        auto written = acc->space.write(me->log, keys->device.signing, std::move(records), 2);
        if (!written) fail("account records");
        place(velkarond::core::Holder::dir(paths, acc->space.id()) / "entries.log",
              {acc->genesis.encode(), written->encode()});

        auto lock = Daemon::take(paths);
        if (!lock) fail("lock");
        auto config = velkarond::config::Config::defaults();
        config.listen = "127.0.0.1:0";
        config.discovery = false;
        config.port_mapping = false;
        config.mount.reset();
        auto started = runtime.handle().block_on(Daemon::start_holding(paths, std::move(config), std::move(*lock)));
        if (!started) fail("hub start");
        hub = *started;
        if (g::guarded(*hub).size() != GUARDED) fail("the hub does not guard all 20");
    }
    ~World() {
        if (hub) hub->endpoint.close();
        hub.reset();
        runtime.shutdown(2000ms);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    std::string root;
    velkarond::paths::Paths paths;
    velkaron_platform::runtime::Runtime runtime{2, "bench-guarding"};
    std::shared_ptr<Daemon> hub;
};

World& world() {
    static World w;
    return w;
}

void BM_Observe(benchmark::State& state) {
    auto& hub = *world().hub;
    for (auto _ : state) g::observe(hub);
    state.SetLabel("20 guarded people (goal: under 100 ms)");
}
BENCHMARK(BM_Observe)->Unit(benchmark::kMillisecond);

void BM_Guarded(benchmark::State& state) {
    auto& hub = *world().hub;
    for (auto _ : state) {
        auto all = g::guarded(hub);
        if (all.size() != GUARDED) state.SkipWithError("guarded people missing");
        benchmark::DoNotOptimize(all);
    }
    state.SetLabel("20 guarded people");
}
BENCHMARK(BM_Guarded)->Unit(benchmark::kMillisecond);

void BM_List(benchmark::State& state) {
    auto& hub = *world().hub;
    for (auto _ : state) {
        auto listed = g::list(hub);
        benchmark::DoNotOptimize(listed);
    }
    state.SetLabel("20 guarded people");
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_velkarond_guardians_view
