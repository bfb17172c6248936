// Against a router of the test's own in a network namespace of its own: the
// gateway and router come from the kernel, PCP and NAT-PMP go to the
// gateway's port 5351 and the UPnP search to the SSDP group, all of which
// the fake router answers from its side of the veth pair.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <map>
#include <mutex>
#include <thread>

#include "encoding/text.hpp"
#include "link/endpoint.hpp"
#include "platform/runtime.hpp"
#include "platform/timer.hpp"
#include "space/account.hpp"
#include "space/relationship.hpp"
#include "velkarond/environment/keeper.hpp"
#include "velkarond/environment/networks.hpp"
#include "velkarond/environment/outside.hpp"
#include "velkarond/environment/portmap.hpp"
#include "velkarond/environment/upnp.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/hub/session_wiring.hpp"
#include "velkarond/peers/directory.hpp"
#include "velkarond/store/other_log.hpp"
#include "velkarond/store/setup.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/environment_fake_router.hpp"
#include "velkarond/tests/environment_namespace.hpp"
#include "velkarond/tests/log_records.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velkarond::portmap;

std::string upnp_answer(const std::string& location, std::size_t padding_before = 0, std::size_t padding_after = 0) {
    return "HTTP/1.1 200 OK\r\nX-PAD: " + std::string(padding_before, 'p') +
           "\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: " + location +
           "\r\nX-MORE: " + std::string(padding_after, 'q') + "\r\n\r\n";
}

RouterBytes router_bytes_of(const std::string& text) {
    return RouterBytes(text.begin(), text.end());
}
std::vector<RouterBytes> answers_of(const std::string& text) { return {router_bytes_of(text)}; }

// A router at 10.77.0.1 on its own side, serving PCP and NAT-PMP on 5351,
// SSDP and HTTP; the caller's checks return what went wrong.
std::optional<std::string> with_router(const std::function<std::string(FakeRouter&, velkaron_platform::runtime::Runtime&)>& body) {
    return in_namespace([&]() -> std::string {
        RouterNamespace there;
        if (!there.ok()) return "router namespace: " + there.error();
        velkaron_platform::runtime::Runtime runtime(2, "router-ns");
        auto router = there.inside([&] {
            return std::make_unique<FakeRouter>(runtime.handle(), FakeRouter::Where{"10.77.0.1", router_port, true});
        });
        auto out = body(*router, runtime);
        router.reset();
        runtime.shutdown(2000ms);
        return out;
    });
}

TEST(EnvironmentRouterNamespace, PcpAndNatPmpAtTheKernelsGateway) {
    const auto result = with_router([](FakeRouter& router, velkaron_platform::runtime::Runtime& runtime) -> std::string {
        std::ostringstream errors;
        velkarond::environment::Surroundings around;
        around.env = velkarond::Env::with({});
        const Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        if (gateway(around.env) != SocketAddr::v4(10, 77, 0, 1, router_port)) errors << "gateway differs; ";

        router.on_udp([](const RouterBytes& r) -> std::vector<RouterBytes> {
            if (!is_pcp(r)) return {};
            return {pcp_mapped(r, 600, mapped_v4(93, 184, 216, 9), 40000)};
        });
        auto out = runtime.handle().block_on(ask_router(around, std::nullopt, 7171, 7171, nonce));
        if (out != Outcome{Mapping{SocketAddr::v4(93, 184, 216, 9, 40000), 600, 7171, Protocol::Pcp}})
            errors << "PCP did not map; ";
        const auto log = router.udp_log();
        // The request names the device's own address on the link.
        if (log.size() != 1 || !std::equal(log[0].begin() + 8, log[0].begin() + 24, mapped_v4(10, 77, 0, 2).begin()))
            errors << "PCP request differs; ";

        router.on_udp([](const RouterBytes& r) -> std::vector<RouterBytes> {
            if (is_pcp(r)) return {RouterBytes{0, 0x81, 0, 1}};
            if (is_natpmp_address(r)) return {natpmp_address_answer({94, 130, 1, 4})};
            if (is_natpmp_map(r)) return {natpmp_map_answer(r, 40002, 600)};
            return {};
        });
        out = runtime.handle().block_on(ask_router(around, std::nullopt, 7171, 7171, nonce));
        if (out != Outcome{Mapping{SocketAddr::v4(94, 130, 1, 4, 40002), 600, 7171, Protocol::NatPmp}})
            errors << "NAT-PMP did not map; ";
        if (!router.ssdp_log().empty()) errors << "a search was sent; ";
        return errors.str();
    });
    if (!result) GTEST_SKIP() << "this system gives no user and network namespace to a test";
    EXPECT_EQ(*result, "");
}

// No answer to PCP or NAT-PMP: the search goes to the SSDP group, the
// description and the actions to the address the router named.
TEST(EnvironmentRouterNamespace, UpnpBySearch) {
    const auto result = with_router([](FakeRouter& router, velkaron_platform::runtime::Runtime& runtime) -> std::string {
        std::ostringstream errors;
        velkarond::environment::Surroundings around;
        around.env = velkarond::Env::with({});
        const auto location = router.description();
        router.on_ssdp([&](const RouterBytes&) { return answers_of(upnp_answer(location)); });
        router.on_http([&](const std::string& request) {
            if (request.starts_with("GET ")) return http_ok(description_of(router.http_port(), "urn:schemas-upnp-org:service:WANIPConnection:1", "10.77.0.1"));
            if (request.find("#AddPortMapping") != std::string::npos) return http_ok("<ok/>");
            return http_ok("<NewExternalIPAddress>93.184.216.12</NewExternalIPAddress>");
        });
        const auto out = runtime.handle().block_on(ask_router(around, std::nullopt, 7171, 7171, {}));
        if (out != Outcome{Mapping{SocketAddr::v4(93, 184, 216, 12, 7171), lifetime_asked, 7171, Protocol::Upnp}})
            errors << "UPnP did not map; ";
        const auto searches = router.ssdp_log();
        if (searches.size() != 1 || searches[0] != router_bytes_of(velkarond::upnp::search_request()))
            errors << "the search differs; ";
        const auto http = router.http_log();
        if (http.size() != 3 || http[1].find("<NewInternalClient>10.77.0.2</NewInternalClient>") == std::string::npos)
            errors << "the actions differ; ";
        return errors.str();
    });
    if (!result) GTEST_SKIP() << "this system gives no user and network namespace to a test";
    EXPECT_EQ(*result, "");
}

// The search reads each reply into 2,048 bytes and listens for 3 s.
TEST(EnvironmentRouterNamespace, SearchBufferAndWindow) {
    const auto result = with_router([](FakeRouter& router, velkaron_platform::runtime::Runtime& runtime) -> std::string {
        std::ostringstream errors;
        const auto gateway = asio::ip::make_address("10.77.0.1");
        const auto find = [&] { return runtime.handle().block_on(velkarond::upnp::find(std::nullopt, gateway)); };
        const auto location = router.description();
        router.on_http([&](const std::string&) {
            return http_ok(description_of(router.http_port(), "urn:schemas-upnp-org:service:WANIPConnection:1", "10.77.0.1"));
        });

        // The address within the first 2,048 bytes of a longer reply is read.
        router.on_ssdp([&](const RouterBytes&) { return answers_of(upnp_answer(location, 100, 3000)); });
        if (!find()) errors << "a long reply was not read; ";
        // One past them is cut off with the rest.
        router.on_ssdp([&](const RouterBytes&) { return answers_of(upnp_answer(location, 2048)); });
        auto cut = find();
        if (cut || cut.error() != "no UPnP router answered") errors << "a cut reply was read; ";

        // A reply inside the window is taken at once; one after it is not.
        router.on_ssdp([&](const RouterBytes&) { return answers_of(upnp_answer(location)); }, 500ms);
        const auto started = std::chrono::steady_clock::now();
        if (!find()) errors << "a reply after 0.5 s was not taken; ";
        if (std::chrono::steady_clock::now() - started > 2500ms) errors << "the search waited on; ";
        router.on_ssdp([&](const RouterBytes&) { return answers_of(upnp_answer(location)); }, 3500ms);
        auto late = find();
        if (late || late.error() != "no UPnP router answered") errors << "a reply after 3.5 s was taken; ";
        return errors.str();
    });
    if (!result) GTEST_SKIP() << "this system gives no user and network namespace to a test";
    EXPECT_EQ(*result, "");
}

// ---- the keeper on a hub in the namespace ----

// A clock the test moves: the keeper's waits end when it has moved far
// enough, or when the test lets every wait go at the end.
struct TestClock {
    std::mutex m;
    velkarond::environment::Clock::time_point now{std::chrono::hours(1000)};
    std::uint64_t unix_now = 1'800'000'000;
    velkarond::environment::Clock::time_point last_wait_from{};
    bool free = false;

    void advance(std::chrono::seconds by) {
        std::lock_guard l(m);
        now += by;
        unix_now += std::uint64_t(by.count());
    }
    // Whether a wait began at the present time: the keeper has looked since the clock last moved.
    bool waiting_since_moved() {
        std::lock_guard l(m);
        return last_wait_from == now;
    }
};

asio::awaitable<void> test_sleep(std::shared_ptr<TestClock> clock, velkarond::environment::Clock::duration d) {
    velkarond::environment::Clock::time_point until;
    {
        std::lock_guard l(clock->m);
        until = clock->now + d;
        clock->last_wait_from = clock->now;
    }
    for (;;) {
        {
            std::lock_guard l(clock->m);
            if (clock->free || clock->now >= until) co_return;
        }
        co_await velkaron_platform::timer::sleep(2ms);
    }
}

bool holds(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::uint32_t lifetime_in(const RouterBytes& pcp) {
    return std::uint32_t(pcp[4]) << 24 | std::uint32_t(pcp[5]) << 16 | std::uint32_t(pcp[6]) << 8 | pcp[7];
}
RouterBytes nonce_in(const RouterBytes& pcp) { return RouterBytes(pcp.begin() + 24, pcp.begin() + 36); }

std::vector<RouterBytes> pcp_requests(FakeRouter& router) {
    std::vector<RouterBytes> out;
    for (auto& r : router.udp_log())
        if (is_pcp(r)) out.push_back(r);
    return out;
}

// The device's record in the account: whether it names itself a host, and
// at which endpoints.
std::pair<bool, std::vector<velkarond::portmap::SocketAddr>> own_entry(velkarond::daemon::Daemon& hub) {
    std::pair<bool, std::vector<velkarond::portmap::SocketAddr>> out;
    auto core = hub.core();
    const auto me = hub.keys->signing->public_key();
    for (const auto& d : velkaron_space::account::devices(core->account()->space->state())) {
        if (!std::ranges::equal(d.key, me)) continue;
        out.first = d.own_host;
        for (const auto& e : d.endpoints)
            if (auto a = velkaron_space::grant::Endpoint::from_record(e).socket_addr()) {
                velkarond::portmap::SocketAddr s;
                s.port = a->port;
                if (const auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&a->ip))
                    std::copy(v4->begin(), v4->end(), s.ip.begin());
                out.second.push_back(s);
            }
    }
    return out;
}

// A hub inside the namespace, its link on every address there, asking off,
// its clocks the test's, the hold 5 s, and this identity with a second
// device key whose keys the test keeps.
struct KeeperHub {
    // `others`: people whose logs this device holds before it starts.
    explicit KeeperHub(velkaron_platform::runtime::Runtime& runtime, std::string listen = "0.0.0.0:0",
                       const std::vector<const velkaron_identity::log::IdentityLog*>& others = {}) {
        config.listen = std::move(listen);  // inside the namespace: only its own links
        config.discovery = false;
        config.port_mapping = false;
        config.mount.reset();
        // Kept off through a reload of the settings file, which names none.
        config.this_run.no_mount = true;
        config.name = "Desk";
        auto prepared = velkarond::setup::prepare(paths);
        if (!prepared) {
            error = "no identity: " + prepared.error().message();
            return;
        }
        const auto keys = velkarond::keys::Keys::load_or_create(paths.device_key());
        if (!keys || !prepared->created.log.add_key(keys->device.signing,
                                                    other.request(prepared->created.log.id(),
                                                                  velkaron_identity::log::Power::Device),
                                                    &prepared->created.identity_key)) {
            error = "no second device";
            return;
        }
        if (!velkarond::setup::install(paths, std::move(*prepared), config, "Ada")) {
            error = "not installed";
            return;
        }
        std::filesystem::create_directories(paths.others());
        for (const auto* log : others) {
            std::ofstream out(paths.others() / velkaron_encoding::text::hex(log->id()), std::ios::binary);
            const auto bytes = framed(velkarond::core::log_bytes(*log));
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
        auto lock = velkarond::daemon::Daemon::take(paths);
        if (!lock) {
            error = "no lock";
            return;
        }
        auto started =
            runtime.handle().block_on(velkarond::daemon::Daemon::start_holding(paths, config, std::move(*lock)));
        if (!started) {
            error = "no hub: " + started.error().message();
            return;
        }
        hub = *started;
        vars->second["VELKARON_TEST_HOLD_SECS"] = "5";
        auto& around = hub->environment.surroundings;
        around.env.var = [vars = vars](const std::string& name) -> std::optional<std::string> {
            std::lock_guard l(vars->first);
            const auto it = vars->second.find(name);
            if (it == vars->second.end()) return std::nullopt;
            return it->second;
        };
        around.now = [clock = clock] {
            std::lock_guard l(clock->m);
            return clock->now;
        };
        around.unix_now = [clock = clock] {
            std::lock_guard l(clock->m);
            return clock->unix_now;
        };
        around.sleep = [clock = clock](velkarond::environment::Clock::duration d) { return test_sleep(clock, d); };
    }
    ~KeeperHub() {
        {
            std::lock_guard l(clock->m);
            clock->free = true;
        }
        if (!hub) return;
        hub->stop();
        hub->endpoint.close();
    }
    // Moves the clocks once the keeper waits, so that it sees every step.
    void advance(std::chrono::seconds by) {
        if (!holds([&] { return clock->waiting_since_moved(); }))
            error += "the keeper does not wait; ";
        clock->advance(by);
    }
    // The user says this network is theirs, then switches asking on.
    std::string ask_here() {
        std::ostringstream errors;
        velkaron_platform::runtime::Runtime probe(1, "probe");
        if (!probe.handle().block_on(velkarond::networks::find_router(hub->environment.surroundings.env)))
            errors << "no router; ";
        if (!velkarond::networks::mark(*hub, true, std::string("home"))) errors << "not marked; ";
        if (!velkarond::networks::set_routers(*hub, true, true)) errors << "not switched on; ";
        return errors.str();
    }

    TempDir dir;
    velkarond::paths::Paths paths = velkarond::paths::Paths::inside(dir.path());
    velkarond::config::Config config = velkarond::config::Config::defaults();
    velkaron_identity::log::DeviceKeys other = velkaron_identity::log::DeviceKeys::generate();
    std::shared_ptr<velkarond::daemon::Daemon> hub;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<std::pair<std::mutex, std::map<std::string, std::string>>> vars =
        std::make_shared<std::pair<std::mutex, std::map<std::string, std::string>>>();
    std::string error;
};

// Asking on, on a network the user said is theirs: the keeper maps by PCP,
// renews at half the lifetime, names the public address after the hold,
// gives the port back with lifetime 0 and the same nonce when asking is
// switched off, and forgets a mapping on another router without a word to it.
TEST(EnvironmentRouterNamespace, KeeperMapsRenewsNamesAndGivesBack) {
    const auto result = with_router([](FakeRouter& router, velkaron_platform::runtime::Runtime& runtime) -> std::string {
        std::ostringstream errors;
        KeeperHub world(runtime);
        if (!world.error.empty()) return world.error;
        auto& hub = world.hub;
        auto& clock = world.clock;
        auto& vars = world.vars;
        const auto& paths = world.paths;

        const std::array<std::uint8_t, 16> public_ip = mapped_v4(93, 184, 216, 34);
        router.on_udp([&](const RouterBytes& r) -> std::vector<RouterBytes> {
            if (!is_pcp(r)) return {};
            return {pcp_mapped(r, lifetime_in(r) == 0 ? 0 : 120, public_ip, 40000)};
        });
        const velkarond::portmap::SocketAddr external = SocketAddr::v4(93, 184, 216, 34, 40000);

        errors << world.ask_here();
        if (!holds([&] { return velkarond::portmap::external(*hub) == external; })) {
            errors << "no mapping: " << velkarond::portmap::router(*hub).error.value_or("") << "; ";
            return errors.str();
        }
        auto shown = velkarond::portmap::router(*hub);
        if (shown.protocol != std::optional<std::string>("PCP") || shown.seconds_left != 120u || shown.error ||
            shown.external != std::optional<std::string>("93.184.216.34:40000") || !shown.network.mine ||
            shown.network.name != std::optional<std::string>("home"))
            errors << "the router record differs; ";
        const auto port = velkarond::portmap::internal_port(*hub);
        auto asked = pcp_requests(router);
        const auto seed = hub->keys->signing->seed();
        const auto nonce = velkarond::portmap::nonce_for(seed.bytes(), port.value_or(0));
        if (asked.size() != 1 || lifetime_in(asked[0]) != lifetime_asked ||
            nonce_in(asked[0]) != RouterBytes(nonce.begin(), nonce.end()))
            errors << "the first request differs; ";

        // After the hold the address is named, in the account and the file.
        world.advance(5s);
        if (!holds([&] { return velkarond::outside::named(*hub).size() == 1; }))
            errors << "not named; ";
        if (!holds([&] { return own_entry(*hub) == std::pair{true, std::vector{external}}; }))
            errors << "not named in the account; ";
        if (read_file(paths.outside()).find("93.184.216.34:40000") == std::string::npos) errors << "not in outside.json; ";

        // Renewal at half the lifetime (60 s after the mapping), not before.
        world.advance(54s);
        if (!holds([&] { return clock->waiting_since_moved(); }))
            errors << "the keeper does not wait; ";
        if (pcp_requests(router).size() != 1) errors << "renewed early; ";
        world.advance(1s);
        if (!holds([&] { return pcp_requests(router).size() == 2; })) errors << "not renewed; ";
        if (!holds([&] { return velkarond::portmap::router(*hub).seconds_left == 120u; }))
            errors << "not held anew; ";

        // Asking off: the port goes back, lifetime 0 and the same nonce, and
        // the address is no longer named.
        if (!velkarond::networks::set_routers(*hub, false, true)) errors << "not switched off; ";
        world.advance(1s);
        if (!holds([&] { return pcp_requests(router).size() >= 3; })) errors << "not given back; ";
        asked = pcp_requests(router);
        if (asked.size() >= 3 && (lifetime_in(asked[2]) != 0 || nonce_in(asked[2]) != nonce_in(asked[0]) ||
                                  asked[2][42] != 40000 >> 8 || asked[2][43] != (40000 & 0xFF)))
            errors << "the giving back differs; ";
        if (!holds(
                [&] { return velkarond::outside::named(*hub).empty() && !own_entry(*hub).first; }))
            errors << "still named; ";
        if (read_file(paths.outside()).find("93.184.216.34") != std::string::npos) errors << "still in outside.json; ";
        shown = velkarond::portmap::router(*hub);
        if (shown.on || shown.external || shown.error || !shown.named.empty()) errors << "the off record differs; ";

        // On again: mapped; then another router: forgotten, nothing sent.
        if (!velkarond::networks::set_routers(*hub, true, true)) errors << "not switched on again; ";
        world.advance(1s);
        if (!holds([&] { return velkarond::portmap::external(*hub) == external; }))
            errors << "not mapped again; ";
        const auto before = router.udp_log().size();
        {
            std::lock_guard l(vars->first);
            vars->second["VELKARON_TEST_ROUTER_MAC"] = "02:00:00:00:00:99";
        }
        world.advance(1s);
        if (!holds([&] {
                return velkarond::portmap::router(*hub).error ==
                       std::optional<std::string>("not asked: this is not a network you said is yours");
            }))
            errors << "not forgotten on another router; ";
        if (velkarond::portmap::external(*hub)) errors << "the mapping stays; ";
        if (router.udp_log().size() != before) errors << "the other router was asked; ";

        return errors.str() + world.error;
    });
    if (!result) GTEST_SKIP() << "this system gives no user and network namespace to a test";
    EXPECT_EQ(*result, "");
}

// The router gives a port at which another of the person's devices is
// reached: that one goes back and the port derived from the nonce is asked
// for instead. Then the router refuses the renewal: the record says why.
TEST(EnvironmentRouterNamespace, KeeperSecondPassAndRefusal) {
    const auto result = with_router([](FakeRouter& router, velkaron_platform::runtime::Runtime& runtime) -> std::string {
        std::ostringstream errors;
        KeeperHub world(runtime);
        if (!world.error.empty()) return world.error;
        auto& hub = world.hub;
        velkarond::daemon::Key32 laptop{};
        const auto other_key = world.other.signing.public_key();
        std::copy(other_key.begin(), other_key.end(), laptop.begin());
        const auto elsewhere = SocketAddr::v4(93, 184, 216, 34, 7000);
        hub->book->learn_addr(laptop, elsewhere);

        std::mutex m;
        std::uint8_t result_code = 0;
        // The first ask suggests the internal port; the router moves it to 7000.
        router.on_udp([&, first = std::make_shared<bool>(true)](const RouterBytes& r) -> std::vector<RouterBytes> {
            if (!is_pcp(r)) return {};
            std::lock_guard l(m);
            const std::uint16_t suggested = std::uint16_t(r[42] << 8 | r[43]);
            std::uint16_t given = suggested;
            if (lifetime_in(r) != 0 && *first) {
                given = 7000;
                *first = false;
            }
            return {pcp_mapped(r, lifetime_in(r) == 0 ? 0 : 120, mapped_v4(93, 184, 216, 34), given, result_code)};
        });
        errors << world.ask_here();
        const auto port = velkarond::portmap::internal_port(*hub);
        const auto seed = hub->keys->signing->seed();
        const auto nonce = velkarond::portmap::nonce_for(seed.bytes(), port.value_or(0));
        const auto derived = velkarond::portmap::derived_port(nonce);
        const auto second = SocketAddr::v4(93, 184, 216, 34, derived);
        if (!holds([&] { return velkarond::portmap::external(*hub) == second; })) {
            errors << "not the derived port: " << velkarond::portmap::router(*hub).error.value_or("") << "; ";
            return errors.str();
        }
        const auto asked = pcp_requests(router);
        if (asked.size() != 3 || lifetime_in(asked[0]) != lifetime_asked || lifetime_in(asked[1]) != 0 ||
            (asked[1][42] << 8 | asked[1][43]) != 7000 || lifetime_in(asked[2]) != lifetime_asked ||
            (asked[2][42] << 8 | asked[2][43]) != derived || nonce_in(asked[1]) != nonce_in(asked[0]) ||
            nonce_in(asked[2]) != nonce_in(asked[0]))
            errors << "the requests differ (" << asked.size() << "); ";

        // The renewal is refused: no port, and the record says so.
        {
            std::lock_guard l(m);
            result_code = 2;
        }
        world.advance(60s);
        if (!holds([&] {
                return velkarond::portmap::router(*hub).error == std::optional(refused("PCP", 2));
            }))
            errors << "the refusal is not shown: " << velkarond::portmap::router(*hub).error.value_or("") << "; ";
        const auto shown = velkarond::portmap::router(*hub);
        if (shown.external || shown.protocol || shown.seconds_left || !shown.on) errors << "the refused record differs; ";
        return errors.str() + world.error;
    });
    if (!result) GTEST_SKIP() << "this system gives no user and network namespace to a test";
    EXPECT_EQ(*result, "");
}

// A NAT-PMP-only router, then one that speaks UPnP alone: the keeper maps
// by each, and gives each port back its own way when asking is switched off.
TEST(EnvironmentRouterNamespace, KeeperByNatPmpAndUpnp) {
    const auto result = with_router([](FakeRouter& router, velkaron_platform::runtime::Runtime& runtime) -> std::string {
        std::ostringstream errors;
        KeeperHub world(runtime);
        if (!world.error.empty()) return world.error;
        auto& hub = world.hub;
        router.on_udp([](const RouterBytes& r) -> std::vector<RouterBytes> {
            if (is_pcp(r)) return {RouterBytes{0, 0x81, 0, 1}};  // version 0
            if (is_natpmp_address(r)) return {natpmp_address_answer({94, 130, 1, 4})};
            if (is_natpmp_map(r)) {
                const std::uint32_t lifetime = std::uint32_t(r[8]) << 24 | r[9] << 16 | r[10] << 8 | r[11];
                return {natpmp_map_answer(r, lifetime == 0 ? 0 : 40002, lifetime == 0 ? 0 : 600)};
            }
            return {};
        });
        errors << world.ask_here();
        if (!holds([&] {
                return velkarond::portmap::external(*hub) == SocketAddr::v4(94, 130, 1, 4, 40002);
            }))
            errors << "no NAT-PMP mapping: " << velkarond::portmap::router(*hub).error.value_or("") << "; ";
        if (velkarond::portmap::router(*hub).protocol != std::optional<std::string>("NAT-PMP"))
            errors << "not NAT-PMP; ";
        const auto port = velkarond::portmap::internal_port(*hub).value_or(0);
        const auto given_back = [&] {
            for (const auto& r : router.udp_log())
                if (is_natpmp_map(r) && r == RouterBytes{0, 1, 0, 0, std::uint8_t(port >> 8), std::uint8_t(port), 0, 0, 0, 0, 0, 0})
                    return true;
            return false;
        };
        if (!velkarond::networks::set_routers(*hub, false, true)) errors << "not switched off; ";
        world.advance(1s);
        if (!holds(given_back)) errors << "the NAT-PMP port was not given back; ";

        // Now only UPnP answers.
        router.on_udp({});
        const auto location = router.description();
        router.on_ssdp([location](const RouterBytes&) { return answers_of(upnp_answer(location)); });
        const auto http_port = router.http_port();
        router.on_http([http_port](const std::string& request) {
            if (request.starts_with("GET "))
                return http_ok(description_of(http_port, "urn:schemas-upnp-org:service:WANIPConnection:1", "10.77.0.1"));
            if (request.find("#GetExternalIPAddress") != std::string::npos)
                return http_ok("<NewExternalIPAddress>93.184.216.12</NewExternalIPAddress>");
            return http_ok("<ok/>");
        });
        if (!velkarond::networks::set_routers(*hub, true, true)) errors << "not switched on; ";
        world.advance(1s);
        if (!holds([&] {
                return velkarond::portmap::external(*hub) == SocketAddr::v4(93, 184, 216, 12, port);
            }))
            errors << "no UPnP mapping: " << velkarond::portmap::router(*hub).error.value_or("") << "; ";
        if (velkarond::portmap::router(*hub).protocol != std::optional<std::string>("UPnP")) errors << "not UPnP; ";
        const std::string deleted = "<NewExternalPort>" + std::to_string(port) + "</NewExternalPort>";
        const auto unmapped = [&] {
            for (const auto& r : router.http_log())
                if (r.find("#DeletePortMapping") != std::string::npos && r.find(deleted) != std::string::npos)
                    return true;
            return false;
        };
        if (!velkarond::networks::set_routers(*hub, false, true)) errors << "not switched off again; ";
        world.advance(1s);
        if (!holds(unmapped)) errors << "the UPnP port was not given back; ";
        return errors.str() + world.error;
    });
    if (!result) GTEST_SKIP() << "this system gives no user and network namespace to a test";
    EXPECT_EQ(*result, "");
}

// Another person the account knows: an identity of their own and a bare
// link endpoint at an address of their own.
struct RouterPerson {
    explicit RouterPerson(const std::filesystem::path& key_file)
        : keys(*velkarond::keys::Keys::load_or_create(key_file)),
          created(*velkaron_identity::log::IdentityLog::create(keys.device)) {}
    const velkarond::core::Id& id() const { return created.log.id(); }

    // Binds at `at` and opens a session to the hub at `hub_at`, knowing the
    // hub's person from its log.
    std::string reach(velkaron_platform::runtime::Runtime& runtime, velkarond::daemon::Daemon& hub,
                      const SocketAddr& at, const SocketAddr& hub_at) {
        auto directory = std::make_shared<velkarond::directory::Directory>();
        const std::vector<velkarond::directory::IdentityRef> known = {hub.core()->identity->log.state()};
        directory->update(created.log.state(), known);
        velkaron_link::endpoint::EndpointConfig config(keys.link, directory);
        config.proof = velkaron_link::directory::LocalIdentity{keys.signing, id()};
        auto bound = runtime.handle().block_on(velkaron_link::endpoint::Endpoint::bind(config, at, std::nullopt));
        if (!bound) return "not bound: " + bound.error().message() + "; ";
        endpoint.emplace(std::move(*bound));
        auto target = velkaron_link::endpoint::Target::make(hub_at, velkaron_link::carrier::CarrierKind::Udp,
                                                            hub.keys->link->public_key());
        auto opened = runtime.handle().block_on(endpoint->connect(std::move(target)));
        if (!opened) return "no session: " + opened.error().display() + "; ";
        session.emplace(std::move(*opened));
        return {};
    }
    ~RouterPerson() {
        if (endpoint) endpoint->close();
    }

    velkarond::keys::Keys keys;
    velkaron_identity::log::Created created;
    std::optional<velkaron_link::endpoint::Endpoint> endpoint;
    std::optional<velkaron_link::session::Session> session;
};

// Whether the hub's session with this person is open and knows where the
// person sees this device.
bool seen_by(velkarond::daemon::Daemon& hub, const velkarond::core::Id& who, const SocketAddr& where) {
    for (const auto& s : hub.endpoint.sessions()) {
        const auto peer = s.peer_identity();
        if (!s.is_closed() && peer && peer->verified && peer->identity == who && s.observed_addr() == where)
            return true;
    }
    return false;
}

// A mapped address is named on the router's network; once the router no
// longer maps it and the device is reached elsewhere, one person seeing it
// there is not enough, two different people drop it from the account and
// from outside.json. A named address on the link's own port is kept
// instead: people reaching the device on sessions they opened show it still
// lets them in.
std::optional<std::string> seen_elsewhere(bool on_own_port) {
    return with_router([on_own_port](FakeRouter& router, velkaron_platform::runtime::Runtime& runtime) -> std::string {
        std::ostringstream errors;
        // Public addresses of this namespace: the device's other way out,
        // and one for each of the two people.
        const std::string added = run_command(
            "(ip addr add 203.0.113.9/32 dev lo && ip addr add 198.51.100.7/32 dev lo && "
            "ip addr add 198.51.100.8/32 dev lo) 2>&1 && echo ok");
        if (!added.ends_with("ok\n")) return "no addresses: " + added;
        TempDir keys;
        RouterPerson bob(keys.path() / "bob.key"), carol(keys.path() / "carol.key");
        KeeperHub world(runtime, "203.0.113.9:0", {&bob.created.log, &carol.created.log});
        if (!world.error.empty()) return world.error;
        auto& hub = world.hub;
        {
            velkarond::core::Id account{}, with_bob{}, with_carol{};
            {
                auto c = hub->core();
                account = *c->account_id();
                auto b = c->create_relationship(bob.id());
                auto k = c->create_relationship(carol.id());
                if (!b || !k) return "no relationship spaces";
                with_bob = b->space;
                with_carol = k->space;
            }
            if (!hub->write_and_push(account,
                                     {velkaron_space::account::create_contact(bob.id(), "Bob", with_bob, true, true),
                                      velkaron_space::account::create_contact(carol.id(), "Carol", with_carol, true,
                                                                              true)}))
                return "no contacts";
            hub->identity_changed();
        }
        (void)runtime.handle().spawn(velkarond::daemon::accepted_sessions(hub));

        const auto device_at = hub->endpoint.udp_addr().value_or(SocketAddr{});
        const std::uint16_t outside_port = on_own_port ? device_at.port : 40000;
        std::mutex m;
        std::uint8_t result_code = 0;
        router.on_udp([&](const RouterBytes& r) -> std::vector<RouterBytes> {
            if (!is_pcp(r)) return {};
            std::lock_guard l(m);
            return {pcp_mapped(r, lifetime_in(r) == 0 ? 0 : 120, mapped_v4(93, 184, 216, 34), outside_port, result_code)};
        });
        const auto external = SocketAddr::v4(93, 184, 216, 34, outside_port);
        errors << world.ask_here();
        if (!holds([&] { return velkarond::portmap::external(*hub) == external; }))
            return errors.str() + "no mapping: " + velkarond::portmap::router(*hub).error.value_or("");
        world.advance(5s);
        if (!holds([&] { return own_entry(*hub) == std::pair{true, std::vector{external}}; }))
            errors << "not named in the account; ";
        if (!holds([&] {
                const auto n = velkarond::outside::named(*hub);
                return n.size() == 1 && n[0].network;
            }))
            return errors.str() + "not named on the router's network";
        const auto named = velkarond::outside::named(*hub);

        // The router refuses the renewal: the address is no longer the
        // mapping's, yet stays named.
        {
            std::lock_guard l(m);
            result_code = 2;
        }
        world.advance(55s);
        if (!holds([&] {
                return velkarond::portmap::router(*hub).error == std::optional(refused("PCP", 2));
            }))
            errors << "the refusal is not shown; ";
        if (velkarond::portmap::external(*hub)) errors << "still mapped; ";

        const auto elsewhere = SocketAddr::v4(203, 0, 113, 9, device_at.port);
        const auto pass = [&] { runtime.handle().block_on(velkarond::outside::tick(hub)); };

        // One person sees the device elsewhere: the name stays.
        errors << bob.reach(runtime, *hub, SocketAddr::v4(198, 51, 100, 7, 0), elsewhere);
        if (!holds([&] { return seen_by(*hub, bob.id(), elsewhere); }))
            errors << "Bob's view is not here; ";
        pass();
        const auto still = velkarond::outside::named(*hub);
        if (still.size() != 1 || still[0].addr != external || still[0].network != named[0].network)
            errors << "dropped on one person's word; ";

        // A second person sees it there too: dropped everywhere, unless the
        // address is on the link's own port.
        errors << carol.reach(runtime, *hub, SocketAddr::v4(198, 51, 100, 8, 0), elsewhere);
        if (!holds([&] { return seen_by(*hub, carol.id(), elsewhere); }))
            errors << "Carol's view is not here; ";
        pass();
        const bool in_file = read_file(world.paths.outside()).find("93.184.216.34") != std::string::npos;
        if (on_own_port) {
            const auto kept = velkarond::outside::named(*hub);
            if (kept.size() != 1 || kept[0].addr != external) errors << "dropped though people reach it; ";
            if (!own_entry(*hub).first) errors << "no longer named in the account; ";
            if (!in_file) errors << "not in outside.json; ";
        } else {
            if (!velkarond::outside::named(*hub).empty()) errors << "not dropped; ";
            if (own_entry(*hub).first) errors << "still named in the account; ";
            if (in_file) errors << "still in outside.json; ";
        }
        return errors.str() + world.error;
    });
}

TEST(EnvironmentRouterNamespace, TwoPeopleSeeingTheDeviceElsewhereDropTheName) {
    const auto result = seen_elsewhere(false);
    if (!result) GTEST_SKIP() << "this system gives no user and network namespace to a test";
    EXPECT_EQ(*result, "");
}

TEST(EnvironmentRouterNamespace, AnAddressOnTheLinksPortStaysWhilePeopleReachIt) {
    const auto result = seen_elsewhere(true);
    if (!result) GTEST_SKIP() << "this system gives no user and network namespace to a test";
    EXPECT_EQ(*result, "");
}

}  // namespace
