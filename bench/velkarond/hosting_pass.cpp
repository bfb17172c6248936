// The hosted side's pass over 20 hosts on loopback: bob's hub B (its loops
// run, its hosting task not: the benchmark makes the passes) with 20
// trusted contacts, each hosting him on a hub of their own, their own host
// at its port (their loops and hosting tasks run), under an accepted grant
// of the mailbox, rendezvous and relay naming that hub's link key and port.
// Printed once: the first pass, which reaches all 20 hosts, and the second,
// which presents to each, collects there (nothing waits) and names it in
// every relationship of bob's, each with a token it registers there (400
// in all). Timed: a pass over the 20 sessions with presenting and
// collecting due at every host again; naming finds each host named.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/velkarond/hosting_world.hpp"
#include "bench/velkarond/loopback_hub.hpp"
#include "space/account.hpp"
#include "velkarond/control/format.hpp"
#include "velkarond/host/hosted_side.hpp"
#include "velkarond/host/hosting_state.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/store/core.hpp"

namespace bench_velkarond_hosting_pass {
namespace {

using namespace bench_hosting_world;
namespace hs = velkarond::hosting;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velkarond::daemon::Daemon;

constexpr int HOSTS = 20;

bool within(Clock::duration limit, const std::function<bool()>& done) {
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// Whether a socket of the type binds 127.0.0.1 at the port now (0: any);
// the port it got, or 0.
std::uint16_t binds(int type, std::uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    std::uint16_t got = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0)
        got = ntohs(at.sin_port);
    if (fd >= 0) ::close(fd);
    return got;
}

// A port the hub can take for both of its carriers, for its grant.
std::uint16_t open_port() {
    std::uint16_t port = 0;
    while (port == 0 || binds(SOCK_STREAM, port) != port) port = binds(SOCK_DGRAM, 0);
    return port;
}

// An account naming the people as trusted contacts, each with the space
// given; with `own_host`, this device is the account's own host at the
// endpoint, so its task keeps the mailbox in the grants it serves.
std::pair<Key32, std::vector<Bytes>> account_naming(const Person& me,
                                                    const std::vector<std::pair<const Person*, Key32>>& contacts,
                                                    const std::optional<velkaron_space::grant::Endpoint>& own_host = {}) {
    namespace account = velkaron_space::account;
    const std::vector mine{me.created.identity_key.public_key()};
    auto made = velkaron_space::space::Space::create(velkaron_space::entry::NodeKind::uint(1), me.created.log,
                                                    me.device.signing, mine, 1);
    if (!made) fail("account");
    const Key32 device = me.device.signing.public_key();
    std::vector<velkaron_space::entry::SpaceOp> named{account::create_device(device, "H", false, false)};
    for (const auto& [who, space] : contacts)
        named.push_back(account::create_contact(who->id(), "Contact " + velkaron_encoding::text::hex(who->id()).substr(0, 8),
                                                space, true, true));
    auto written = made->space.write(me.created.log, me.device.signing, std::move(named), 2);
    if (!written) fail("contacts");
    std::vector<Bytes> entries{made->genesis.encode(), written->encode()};
    if (own_host) {
        const std::vector endpoints{own_host->record()};
        auto hosting = made->space.write(me.created.log, me.device.signing,
                                         account::own_host_ops(made->space.state(), device, true, true, endpoints, false), 3);
        if (!hosting) fail("own host");
        entries.push_back(hosting->encode());
    }
    return {made->space.id(), std::move(entries)};
}

velkarond::paths::Paths data_dir(const fs::path& home) {
    auto paths = velkarond::paths::Paths::inside(home);
    if (!velkarond::format::write(paths.data_dir)) fail("data directory");
    return paths;
}

struct World {
    World() {
        std::string tmpl = "/tmp/velkarond-hosting-pass-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) fail("no scratch directory");
        root = tmpl;
        bob_paths = data_dir(root / "b");
        bob = Person::of_directory(bob_paths);
        std::vector<std::pair<const Person*, Key32>> bobs_contacts;
        std::vector<velkaron_space::grant::Endpoint> at;
        hosts.resize(HOSTS);
        for (int i = 0; i < HOSTS; ++i) {
            const auto paths = data_dir(root / ("h" + std::to_string(i)));
            Person& host = hosts[static_cast<std::size_t>(i)];
            host = Person::of_directory(paths);
            const auto link = velkarond::keys::Keys::load_or_create(paths.device_key())->link->public_key();
            ports.push_back(open_port());
            const auto endpoint = *velkaron_space::grant::Endpoint::parse("127.0.0.1:" + std::to_string(ports.back()));
            const auto [space, entries] = hosting_space(host, bob, host, bob, {grant_of(host, bob.id(), link, {endpoint})});
            spaces.push_back(space);
            place_logs(paths, host, {&bob});
            place_space(paths, space, entries);
            const auto account = account_naming(host, {{&bob, space}}, endpoint);
            place_space(paths, account.first, account.second);
            place_space(bob_paths, space, entries);
            bobs_contacts.emplace_back(&host, space);
        }
        std::vector<const Person*> others;
        for (const auto& h : hosts) others.push_back(&h);
        place_logs(bob_paths, bob, others);
        const auto account = account_naming(bob, bobs_contacts);
        place_space(bob_paths, account.first, account.second);

        for (int i = 0; i < HOSTS; ++i) {
            // A host by its settings: its mailbox serves whatever the machine's
            // power and network.
            auto config = bench_loopback::loopback("");
            config.host = true;
            config.listen = "127.0.0.1:" + std::to_string(ports[static_cast<std::size_t>(i)]);
            host_hubs.push_back(
                std::make_unique<bench_loopback::LoopbackHub>(root / ("h" + std::to_string(i)), config, nullptr, "bench-host"));
            if (host_hubs.back()->hub()->endpoint.udp_addr()->port != ports[static_cast<std::size_t>(i)])
                fail("a host did not get the port its grant names");
        }
        auto lock = Daemon::take(bob_paths);
        if (!lock) fail("lock");
        auto started = runtime.handle().block_on(Daemon::start_holding(bob_paths, bench_loopback::loopback("B"), std::move(*lock)));
        if (!started) fail("bob's hub");
        hub = *started;
        hub->mailbox->service_loop = false;
        running = runtime.handle().spawn(hub->run());

        // Each host keeps a store for bob once its task has seen the hosting.
        for (const auto& h : host_hubs) {
            auto* hosted = hs::state(*h->hub());
            if (!hosted || !within(30s, [&] {
                    std::lock_guard g(hosted->mutex);
                    return hosted->stores.contains(bob.id());
                }))
                fail("a host keeps no store for bob");
        }
        if (hs::my_hosts(*hub).size() != HOSTS) fail("bob does not see his 20 hosts");
    }
    ~World() {
        hub->stop();
        (void)runtime.handle().block_on(running.join());
        hub->endpoint.close();
        hub.reset();
        runtime.shutdown(2000ms);
        host_hubs.clear();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    double pass_ms() {
        const auto start = Clock::now();
        runtime.handle().block_on(hs::keep_as_hosted(hub));
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    std::size_t named() {
        std::size_t n = 0;
        auto core = hub->core();
        for (const auto& s : spaces) n += core->reach_of(s, bob.id()).size();
        return n;
    }
    std::size_t sessions() {
        std::size_t n = 0;
        for (const auto& h : hs::my_hosts(*hub)) {
            auto s = hub->sessions->session(h.device);
            if (s && !s->is_closed()) ++n;
        }
        return n;
    }

    fs::path root;
    velkarond::paths::Paths bob_paths;
    Person bob;
    std::vector<Person> hosts;
    std::vector<std::uint16_t> ports;
    std::vector<Key32> spaces;
    std::vector<std::unique_ptr<bench_loopback::LoopbackHub>> host_hubs;
    velkaron_platform::runtime::Runtime runtime{2, "bench-bob"};
    std::shared_ptr<Daemon> hub;
    velkaron_platform::runtime::Task<std::expected<void, velkarond::Error>> running;
};

void BM_HostedPass(benchmark::State& state) {
    static World world;
    static double reaching = 0;
    static double first = 0;
    if (first == 0) {
        reaching = world.pass_ms();

        if (world.sessions() != HOSTS) fail("the first pass did not reach every host");
        first = world.pass_ms();
        if (world.named() != HOSTS * HOSTS) fail("the second pass did not name every host in every relationship");
    }
    auto* hosted = hs::state(*world.hub);
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::lock_guard g(hosted->presenting_mutex);
            hosted->presenting.clear();
        }
        {
            std::lock_guard g(hosted->collecting_mutex);
            hosted->collecting.clear();
        }
        state.ResumeTiming();
        world.runtime.handle().block_on(hs::keep_as_hosted(world.hub));
    }
    if (world.named() != HOSTS * HOSTS || world.sessions() != HOSTS) state.SkipWithError("a host was lost");
    state.counters["reaching_pass_ms"] = reaching;
    state.counters["first_pass_ms"] = first;
    state.SetLabel("20 hosts: present and collect at each");
}
BENCHMARK(BM_HostedPass)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace bench_velkarond_hosting_pass
