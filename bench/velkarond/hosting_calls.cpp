// The hosting records' readers on a hub started in this process whose
// account names 100 trusted contacts, each relationship space holding one
// accepted hosting of three grants: `token_owner` on the host's hub (Ada
// hosts the 100, a store and a token each) and `my_hosts` on the hosted
// person's hub (the 100 host Ada). Every call reads every hosting afresh
// and checks every grant's signature; the label gives calls per second.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/velkarond/hosting_world.hpp"
#include "encoding/text.hpp"
#include "identity/log.hpp"
#include "interface/reference.hpp"
#include "space/account.hpp"
#include "space/grant.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/host/hosting_checks.hpp"
#include "velkarond/host/hosting_records.hpp"
#include "velkarond/host/hosting_state.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/store/other_log.hpp"

namespace bench_velkarond_hosting_calls {
namespace {

using namespace bench_hosting_world;
namespace hs = velkarond::hosting;
using namespace std::chrono_literals;
using velkarond::daemon::Daemon;

constexpr int CONTACTS = 100;
constexpr int GRANTS = 3;

// Ada's hub, laid out before it starts: her account naming the contacts,
// and with each a relationship space in which one of the two offered to
// host the other with three grants, accepted. With `ada_hosts` Ada offers
// (her hub's link key in the first grant), else the contact does.
struct World {
    explicit World(bool ada_hosts) {
        std::string tmpl =
            fs::is_directory("/dev/shm") ? "/dev/shm/velkarond-hosting-XXXXXX" : "/tmp/velkarond-hosting-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) fail("no scratch directory");
        root = tmpl;
        paths = velkarond::paths::Paths::inside(root);
        if (!velkarond::format::write(paths.data_dir)) fail("data directory");
        ada = Person::of_directory(paths);
        const auto link = velkarond::keys::Keys::load_or_create(paths.device_key())->link->public_key();
        contacts.resize(CONTACTS);
        std::vector<const Person*> others;
        for (const auto& c : contacts) others.push_back(&c);
        place_logs(paths, ada, others);

        const std::array mine{ada.created.identity_key.public_key()};
        auto account = velkaron_space::space::Space::create(velkaron_space::entry::NodeKind::uint(1), ada.created.log,
                                                           ada.device.signing, mine, 1);
        if (!account) fail("account");
        std::vector<velkaron_space::entry::SpaceOp> named;
        const std::vector endpoints{*velkaron_space::grant::Endpoint::parse("127.0.0.1:9")};
        for (int i = 0; i < CONTACTS; ++i) {
            const Person& c = contacts[static_cast<std::size_t>(i)];
            const Person& host = ada_hosts ? ada : c;
            const Person& hosted = ada_hosts ? c : ada;
            std::vector<Bytes> grants;
            for (int g = 0; g < GRANTS; ++g) {
                const auto other = velkaron_crypto::hybrid::HybridKeyPair::generate().public_key();
                grants.push_back(grant_of(host, hosted.id(), ada_hosts && g == 0 ? link : other, endpoints));
            }
            const auto [space, entries] = hosting_space(ada, c, host, hosted, grants);
            place_space(paths, space, entries);
            named.push_back(velkaron_space::account::create_contact(c.id(), "Contact " + std::to_string(i), space,
                                                                    true, true));
        }
        auto written = account->space.write(ada.created.log, ada.device.signing, std::move(named), 2);
        if (!written) fail("contacts");
        place_space(paths, account->space.id(), {account->genesis.encode(), written->encode()});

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
    velkaron_platform::runtime::Runtime runtime{2, "bench-hosting"};
    Person ada;
    std::vector<Person> contacts;
    std::shared_ptr<Daemon> hub;
};

void label(benchmark::State& state, const char* what) {
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(what);
}

void BM_TokenOwner(benchmark::State& state) {
    static World world(true);
    // A store a hosted contact, with one token registered.
    static std::vector<velkarond::mailbox::Token> tokens;
    if (tokens.empty()) {
        auto* hosted = hs::state(*world.hub);
        if (!hosted) fail("no hosting state");
        for (int i = 0; i < CONTACTS; ++i) {
            const Key32& person = world.contacts[static_cast<std::size_t>(i)].id();
            hs::open_store(*world.hub, person);
            velkarond::mailbox::Token token{};
            token.fill(static_cast<std::uint8_t>(i));
            token[15] = 0x7e;
            std::lock_guard lock(hosted->mutex);
            hosted->stores.at(person).register_token(token);
            tokens.push_back(token);
        }
    }
    if (hs::serving(*world.hub).size() != CONTACTS) fail("Ada does not serve all 100");
    std::size_t i = 0;
    for (auto _ : state) {
        auto owner = hs::token_owner(*world.hub, tokens[i++ % tokens.size()]);
        if (!owner) state.SkipWithError("a token has no owner");
        benchmark::DoNotOptimize(owner);
    }
    label(state, "100 contacts, 3 grants each");
}
BENCHMARK(BM_TokenOwner)->Unit(benchmark::kMicrosecond);

void BM_MyHosts(benchmark::State& state) {
    static World world(false);
    for (auto _ : state) {
        auto hosts = hs::my_hosts(*world.hub);
        if (hosts.size() != CONTACTS * GRANTS) state.SkipWithError("hosts missing");
        benchmark::DoNotOptimize(hosts);
    }
    label(state, "100 contacts, 3 grants each");
}
BENCHMARK(BM_MyHosts)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_velkarond_hosting_calls
