// The recovery helper's carrying round, on a main hub without an identity
// and its recovery helper started in this process: the helper holds three
// guardians' relationship spaces, each with the guardian's proposal and the
// person's log of 1,000 entries carried into it, and the guardian's own log.
// The round that builds the recover entry, records it and carries it to the
// three guardians (each world used once), then a round with no change in the
// helper, which reads the record and the change counter and goes no further.
// Prints the mean microseconds of each as build_us and quiet_us.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/velkarond/guarding_world.hpp"
#include "bench/velkarond/held_data.hpp"
#include "crypto/bip39.hpp"
#include "encoding/text.hpp"
#include "identity/guardians.hpp"
#include "space/account.hpp"
#include "space/relationship.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/recovering/helping.hpp"
#include "velkarond/recovering/under.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/other_log.hpp"

namespace bench_velkarond_recovering_round {
namespace {

namespace fs = std::filesystem;
namespace ig = velkaron_identity::guardians;
namespace relationship = velkaron_space::relationship;
using namespace std::chrono_literals;
using velkaron_identity::log::Created;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::IdentityLog;
using velkaron_identity::log::IdentityOp;
using velkaron_space::entry::NodeKind;
using velkaron_space::space::Space;
using velkarond::daemon::Bytes;
using velkarond::daemon::Daemon;
using velkarond::daemon::Key32;
using Clock = std::chrono::steady_clock;

constexpr std::size_t GUARDIANS = 3;
constexpr std::size_t LOG_ENTRIES = 1000;

Key32 counter_bytes(std::size_t i) {
    Key32 b{};
    for (std::size_t k = 0; k < 8; ++k) b[k] = static_cast<std::uint8_t>(i >> (8 * k));
    return b;
}

// The person's log: entries of one device, then the policy naming the
// guardians, 1,000 in all.
struct Person {
    DeviceKeys device = DeviceKeys::generate();
    Created created = *IdentityLog::create(device);
    Key32 policy{};

    explicit Person(const std::vector<Created>& guardians) {
        for (std::size_t i = 0; created.log.entries().size() + 1 < LOG_ENTRIES; ++i) {
            if (!created.log.append(device.signing, {IdentityOp::object(counter_bytes(i))})) held::fail("person's entry");
        }
        std::vector<ig::Guardian> named;
        for (const auto& g : guardians) named.push_back({g.log.id(), g.identity_key.public_key()});
        auto set = ig::set_guardians(created.log, created.phrase.root_signing_key(), named, 2, 2, false);
        if (!set) held::fail("policy");
        policy = set->id();
    }
};

// The helper's data directory as its core writes it: its identity, the
// guardians' and the person's logs, its account naming each guardian as
// helping recover the person, and the relationship spaces.
void lay_out_helper(const velkarond::paths::Paths& dir, const Person& person, const std::vector<Created>& guardians,
                    const std::vector<DeviceKeys>& guardian_devices) {
    const auto keys = guarding_world::begin_directory(dir);
    auto me = IdentityLog::create(keys.device);
    if (!me) held::fail("helper's identity");
    guarding_world::place(dir.identity_log(), velkarond::core::log_bytes(me->log));
    guarding_world::place(dir.others() / velkaron_encoding::text::hex(person.created.log.id()),
                velkarond::core::log_bytes(person.created.log));
    const auto person_log = velkarond::core::log_bytes(person.created.log);
    const auto parents = ig::recovery_parents(person.created.log);
    std::vector<velkaron_space::entry::SpaceOp> contacts;
    for (std::size_t i = 0; i < guardians.size(); ++i) {
        const auto& g = guardians[i];
        guarding_world::place(dir.others() / velkaron_encoding::text::hex(g.log.id()), velkarond::core::log_bytes(g.log));
        const std::vector both{me->identity_key.public_key(), g.identity_key.public_key()};
        auto made = Space::create_with(NodeKind::uint(3), me->log, keys.device.signing, both,
                                       relationship::genesis_ops(me->log.id(), g.log.id()), 1);
        if (!made) held::fail("relationship space");
        made->space.set_identities(me->log.state(), g.log.state());
        std::vector<Bytes> records{made->genesis.encode()};
        std::vector<velkaron_space::entry::SpaceOp> ops{relationship::create_proposal(person.created.log.id(), parents,
                                                                                      person.policy)};
        // The guardian's own log travels with the person's.
        for (const auto& bytes : velkarond::core::log_bytes(g.log)) {
            ops.push_back(relationship::create_carried(person.created.log.id(), bytes));
        }
        for (const auto& bytes : person_log) ops.push_back(relationship::create_carried(person.created.log.id(), bytes));
        std::uint64_t time = 2;
        for (std::size_t at = 0; at < ops.size(); at += 100) {
            std::vector batch(ops.begin() + static_cast<std::ptrdiff_t>(at),
                              ops.begin() + static_cast<std::ptrdiff_t>(std::min(at + 100, ops.size())));
            auto written = made->space.write(g.log, guardian_devices[i].signing, std::move(batch), time++);
            if (!written) held::fail("carried nodes");
            records.push_back(written->encode());
        }
        guarding_world::place(velkarond::core::Holder::dir(dir, made->space.id()) / "entries.log", records);
        contacts.push_back(velkaron_space::account::create_contact_for(g.log.id(), "guardian " + std::to_string(i + 1),
                                                                       std::nullopt, made->space.id(), true, false,
                                                                       std::nullopt, person.created.log.id()));
    }
    guarding_world::place_account(dir, *me, keys.device, std::move(contacts));
}

// The main hub recovering the person, with its helper started and its
// record naming the person.
class World {
  public:
    World(const Person& person, const std::vector<Created>& guardians, const std::vector<DeviceKeys>& devices) {
        if (::mkdtemp(dir.data()) == nullptr) held::fail("scratch directory");
        const auto paths = velkarond::paths::Paths::inside(dir);
        lay_out_helper(velkarond::helper::paths(paths), person, guardians, devices);
        hub = held::start_hub(runtime, paths);
        const auto phrase = velkaron_crypto::bip39::RecoveryPhrase::generate();
        auto record = velkarond::recovering::Under::with_words(phrase.to_words().view());
        record.identity = velkaron_encoding::text::hex(person.created.log.id());
        if (!velkarond::recovering::save(*hub, record)) held::fail("recovering.json");
        auto running = runtime.handle().block_on(velkarond::helper::start(hub, std::nullopt));
        if (!running) held::fail("helper start");
        helper = *running;
    }
    ~World() {
        helper.reset();
        runtime.handle().block_on(velkarond::helper::stop_all(hub));
        hub->endpoint.close();
        hub.reset();
        runtime.shutdown(2000ms);
        fs::remove_all(dir);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    bool round() { return runtime.handle().block_on(velkarond::recovering::carry_round(hub, helper)).has_value(); }

    std::string dir = "/tmp/velkarond-bench-XXXXXX";
    velkaron_platform::runtime::Runtime runtime{2, "bench"};
    std::shared_ptr<Daemon> hub;
    std::shared_ptr<velkarond::helper::Helper> helper;
};

struct People {
    std::vector<DeviceKeys> devices;
    std::vector<Created> guardians;
    std::optional<Person> person;
    People() {
        for (std::size_t i = 0; i < GUARDIANS; ++i) {
            devices.push_back(DeviceKeys::generate());
            guardians.push_back(*IdentityLog::create(devices.back()));
        }
        person.emplace(guardians);
    }
};

const People& people() {
    static const People made;
    return made;
}

void BM_RoundThatBuilds(benchmark::State& state) {
    const auto& p = people();
    double total_us = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto world = std::make_unique<World>(*p.person, p.guardians, p.devices);
        state.ResumeTiming();
        const auto began = Clock::now();
        if (!world->round()) state.SkipWithError("the round failed");
        total_us += std::chrono::duration<double, std::micro>(Clock::now() - began).count();
        state.PauseTiming();
        if (!velkarond::recovering::load(*world->hub)->entry) state.SkipWithError("no entry was built");
        world.reset();
        state.ResumeTiming();
    }
    state.counters["build_us"] = total_us / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RoundThatBuilds)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoundWithNoChange(benchmark::State& state) {
    const auto& p = people();
    World world(*p.person, p.guardians, p.devices);
    // The round that builds and carries, then rounds that see its own
    // writes, until the helper's counter rests.
    if (!world.round()) state.SkipWithError("the first round failed");
    const auto settle_until = Clock::now() + 10s;
    std::uint64_t mark = 0;
    do {
        if (!world.round()) state.SkipWithError("a round failed");
        mark = world.helper->last_change.load();
        std::this_thread::sleep_for(100ms);
    } while (world.helper->hub->changes.get() != mark && Clock::now() < settle_until);
    double total_us = 0;
    std::uint64_t worked = 0;
    for (auto _ : state) {
        const auto began = Clock::now();
        if (!world.round()) state.SkipWithError("the round failed");
        total_us += std::chrono::duration<double, std::micro>(Clock::now() - began).count();
        // A change meanwhile (the helper's own pushes) makes a round work.
        const auto now = world.helper->last_change.load();
        worked += now != mark;
        mark = now;
    }
    state.counters["quiet_us"] = total_us / static_cast<double>(state.iterations());
    state.counters["rounds_that_worked"] = static_cast<double>(worked);
}
BENCHMARK(BM_RoundWithNoChange)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace bench_velkarond_recovering_round
