// Rendezvous's try at the remembered paths: one connect over UDP with a
// 3 s limit per (device, path address), all of them in flight at once,
// and every outcome handed back with its device and address, in the order
// asked, whatever order the connects end in.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/runtime.hpp"
#include "platform/timer.hpp"
#include "velkarond/known/try_paths.hpp"
#include "velkarond/tests/known_fixture.hpp"
#include "velkarond/tests/peer_session_double.hpp"

namespace {

using namespace std::chrono_literals;
using velkarond::known::PathTried;
using velkarond::known::PathTry;
using velkarond::known::Surroundings;
using velkaron_link::carrier::CarrierKind;

struct Dialled {
    SocketAddr addr;
    CarrierKind carrier;
    Key32 link{};
    Duration limit{};
};

// Only the connects matter here. Each connect waits until `together` of
// them have begun, so a try that ran them one after the other never ends
// (the test's deadline says so), then ends after its port's delay with its
// port's outcome; an unlisted port times out.
class PathsHub final : public Surroundings {
  public:
    std::size_t together = 0;
    std::map<std::uint16_t, std::expected<SessionRef, LinkError>> outcomes;
    std::map<std::uint16_t, std::chrono::milliseconds> delays;

    std::vector<Dialled> dialled() {
        std::lock_guard g(m_);
        return dialled_;
    }

    velkarond::daemon::PeerClock& clock() override { return clock_; }
    const velkarond::Env& env() override { return env_; }
    void spawn(std::function<asio::awaitable<void>()>) override {}
    std::vector<Theirs> trusted() override { return {}; }
    std::vector<std::vector<Key32>> groups(const std::vector<Theirs>&) override { return {}; }
    std::uint64_t state_version() override { return 0; }
    ProbeSecrets probe_secrets() override { return {}; }
    bool own_host() override { return false; }
    std::optional<Direct> direct_ip(const Key32&) override { return std::nullopt; }
    bool has_session(const Key32&) override { return false; }
    std::optional<Duration> session_age(const Key32&) override { return std::nullopt; }
    std::vector<std::shared_ptr<ContactSession>> contact_sessions() override { return {}; }
    std::vector<SocketAddr> known_addrs(const Key32&) override { return {}; }
    bool book_add(const Key32&, const SocketAddr&) override { return false; }
    void save_book() override {}
    void on_session(SessionRef) override {}
    asio::awaitable<void> discovered(SocketAddr) override { co_return; }
    bool helps() override { return false; }
    std::set<Key32> hosted_present() override { return {}; }
    std::uint64_t change_counter() override { return 0; }
    std::optional<SocketAddr> udp_addr() override { return SocketAddr::v4(10, 0, 0, 5, 7000); }
    std::vector<velkarond::networks::Ipv4> local_v4() override { return {}; }
    std::optional<std::vector<velkarond::networks::Subnet>> link_subnets() override { return std::nullopt; }
    void send_probe(std::span<const std::uint8_t>, const SocketAddr&) override {}
    asio::awaitable<std::expected<SessionRef, LinkError>> connect(SocketAddr addr, CarrierKind carrier,
                                                                const HybridPublicKey& key,
                                                                Duration limit) override {
        {
            std::lock_guard g(m_);
            dialled_.push_back({addr, carrier, key.x25519(), limit});
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (dialled().size() < together && std::chrono::steady_clock::now() < deadline) {
            co_await velkaron_platform::timer::sleep(1ms);
        }
        if (auto d = delays.find(addr.port); d != delays.end()) co_await velkaron_platform::timer::sleep(d->second);
        if (auto it = outcomes.find(addr.port); it != outcomes.end()) co_return it->second;
        co_return std::unexpected(LinkError::of(LinkError::Kind::Timeout));
    }
    std::map<Key32, Mono> used_at() override { return {}; }
    bool in_use(const Key32&) override { return false; }
    void step(const Key32&, std::uint8_t, std::string) override {}
    asio::awaitable<void> found_near(Key32, SocketAddr) override { co_return; }

  private:
    FakeClock clock_;
    velkarond::Env env_ = velkarond::Env::with({});
    std::mutex m_;
    std::vector<Dialled> dialled_;
};

// 2001:db8::1 at the port.
SocketAddr v6_at(std::uint16_t port) {
    SocketAddr a;
    a.v6 = true;
    a.ip = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    a.port = port;
    return a;
}

std::string outcome_text(const PathTried& t) {
    if (t.outcome) return "session " + std::to_string((*t.outcome)->peer_key()[0]);
    return t.outcome.error().display();
}

TEST(KnownTryPaths, EveryPathAtOnceOverUdpWithItsOutcome) {
    velkaron_platform::runtime::Runtime runtime(4, "try-paths-test");
    PathsHub hub;
    const auto one = device_of(1, 1);
    const auto two = device_of(1, 2);
    const auto other = device_of(2, 3);
    Key32 peer{};
    peer[0] = 0x42;
    hub.outcomes.emplace(7001, SessionRef(std::make_shared<velkarond::tests::BareSession>(peer)));
    hub.outcomes.emplace(7002, std::unexpected(LinkError::of(LinkError::Kind::Rejected)));
    // The first asked ends last: the outcomes still come in the order asked.
    hub.delays.emplace(7001, 300ms);

    struct Case {
        Theirs device;
        SocketAddr addr;
        std::string outcome;
    };
    const auto rejected = LinkError::of(LinkError::Kind::Rejected).display();
    const auto timed_out = LinkError::of(LinkError::Kind::Timeout).display();
    const std::vector<Case> cases{
        {one, SocketAddr::v4(192, 168, 1, 20, 7001), "session 66"},
        {two, SocketAddr::v4(192, 168, 1, 21, 7002), rejected},
        // The same device at a second path: a try of its own.
        {two, SocketAddr::v4(10, 9, 0, 1, 7003), timed_out},
        {other, v6_at(7004), timed_out},
    };
    std::vector<PathTry> tries;
    for (const auto& c : cases) tries.push_back({c.device, c.addr});
    hub.together = tries.size();

    const auto got = runtime.handle().block_on(velkarond::known::try_paths(hub, tries));
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i].device.device, cases[i].device.device) << i;
        EXPECT_EQ(got[i].addr, cases[i].addr) << i;
        EXPECT_EQ(outcome_text(got[i]), cases[i].outcome) << i;
    }
    // One connect per try, each over UDP with the device's link key and a
    // 3 s limit, never over TCP.
    auto dialled = hub.dialled();
    ASSERT_EQ(dialled.size(), cases.size());
    std::ranges::sort(dialled, {}, [](const Dialled& d) { return d.addr.port; });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(dialled[i].addr, cases[i].addr) << i;
        EXPECT_EQ(dialled[i].carrier, CarrierKind::Udp) << i;
        EXPECT_EQ(dialled[i].link, cases[i].device.link()) << i;
        EXPECT_EQ(dialled[i].limit, std::chrono::seconds(3)) << i;
    }

    // Nothing to try: nothing dialled, nothing back.
    PathsHub idle;
    EXPECT_TRUE(runtime.handle().block_on(velkarond::known::try_paths(idle, {})).empty());
    EXPECT_TRUE(idle.dialled().empty());
}

}  // namespace
