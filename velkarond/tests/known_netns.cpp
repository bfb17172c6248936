// Probes, sweeps and keepalives between real link endpoints on a bridge of
// three network namespaces the test makes (needs root and iproute2;
// skipped elsewhere). Each device's endpoint and runtime live inside its
// namespace; the rest of each hub is the fixture's.
#include <unistd.h>

#include <thread>

#include "contact/discovery.hpp"
#include "contact/tests/netns.hpp"
#include "link/tests/endpoint_fixture.hpp"
#include "velkarond/known/keepalives.hpp"
#include "velkarond/known/probes.hpp"
#include "velkarond/known/start.hpp"
#include "velkarond/tests/known_fixture.hpp"

namespace {

// A namespace of its own: what it brings in stays out of later files of a batch.
namespace known_netns {

using velkaron_link::endpoint::Endpoint;
using velkaron_link::endpoint::EndpointConfig;
using velkaron_link::testing::Directory;
using velkaron_link::testing::eventually;
using velkarond::known::Known;

constexpr std::uint16_t link_port = 47123;

// One device: a runtime whose threads live in the namespace, and an endpoint
// bound there on the given address.
struct Device {
    std::unique_ptr<velkaron_platform::runtime::Runtime> rt;
    std::shared_ptr<velkaron_crypto::hybrid::HybridKeyPair> keys;
    std::optional<Endpoint> ep;
    Key32 identity{};

    Device(const std::string& ns, const std::shared_ptr<Directory>& dir, SocketAddr at) {
        keys = std::make_shared<velkaron_crypto::hybrid::HybridKeyPair>(
            velkaron_crypto::hybrid::HybridKeyPair::generate());
        auto signing = std::make_shared<velkaron_crypto::sign::SigningKey>(velkaron_crypto::sign::SigningKey::generate());
        velkaron_crypto::random::fill_random(identity);
        {
            std::lock_guard g(dir->mutex);
            dir->keys.insert_or_assign(keys->public_key().x25519(), keys->public_key());
            dir->devices[keys->public_key().x25519()] = {identity, signing->public_key()};
        }
        EndpointConfig cfg(keys, dir);
        cfg.proof = velkaron_link::directory::LocalIdentity{signing, identity};
        netns_test::Inside inside(ns);
        if (!inside.ok()) return;
        rt = std::make_unique<velkaron_platform::runtime::Runtime>(1, "known-netns");
        auto r = rt->handle().block_on(Endpoint::bind(cfg, at, std::nullopt));
        if (r) ep.emplace(std::move(*r));
    }
    ~Device() {
        if (ep) ep->close();
        if (rt) rt->shutdown(std::chrono::milliseconds(2000));
    }
    Key32 link() const { return keys->public_key().x25519(); }
};

struct Bridge : ::testing::Test {
    netns_test::Namespaces namespaces;
    std::vector<std::string> names;
    std::shared_ptr<Directory> dir = std::make_shared<Directory>();

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
        names = namespaces.bridged(3);
        if (names.size() != 3) GTEST_SKIP() << "network namespaces could not be made";
    }
    SocketAddr addr(int i, std::uint16_t port = link_port) {
        return SocketAddr::v4(10, 77, 0, static_cast<std::uint8_t>(i + 1), port);
    }
    std::unique_ptr<Device> device(int i, std::uint16_t port = link_port) {
        auto d = std::make_unique<Device>(names[static_cast<std::size_t>(i)], dir, addr(i, port));
        if (!d->ep) ADD_FAILURE() << "no endpoint in namespace " << i;
        return d;
    }
    // A hub on the device's endpoint: real clock, probes on the wire, tasks
    // and the probe listener on the device's runtime.
    std::shared_ptr<FakeHub> hub_on(Device& d, const std::shared_ptr<Known>& known) {
        auto hub = std::make_shared<FakeHub>();
        hub->clock_used = &velkarond::daemon::system_clock();
        hub->udp = *d.ep->udp_addr();
        hub->runner = d.rt->handle();
        hub->wire = [ep = *d.ep](std::span<const std::uint8_t> b, const SocketAddr& to) { ep.send_probe(b, to); };
        d.rt->handle().spawn(velkarond::known::probe_listener(known, hub, d.ep->probes()));
        return hub;
    }
};

TEST_F(Bridge, ASweepFindsAContactAndAnOwnDevice) {
    // 0 sweeps for person B; 1 is B's device; 2 is another of 0's own devices.
    const Key32 own_secret = key(0x11), given_a = key(0x22), given_b = key(0x33);
    auto d0 = device(0), d1 = device(1), d2 = device(2);
    ASSERT_TRUE(d0->ep && d1->ep && d2->ep);
    auto k0 = std::make_shared<Known>(), k1 = std::make_shared<Known>(), k2 = std::make_shared<Known>();
    auto h0 = hub_on(*d0, k0), h1 = hub_on(*d1, k1), h2 = hub_on(*d2, k2);
    h0->secrets = {own_secret, given_a, {{d1->identity, given_b}}};
    h1->secrets = {key(0x44), given_b, {{d0->identity, given_a}}};
    h2->secrets = {own_secret, given_a, {{d1->identity, given_b}}};
    {
        netns_test::Inside inside(names[0]);
        ASSERT_TRUE(inside.ok());
        h0->subnets = velkarond::networks::link_subnets();
    }
    ASSERT_TRUE(h0->subnets);

    d0->rt->handle().block_on(velkarond::known::sweep(*k0, *h0, d1->identity));

    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(h0->m);
        return !h0->near.empty() && !h0->found_own.empty();
    })) << "no answer came back";
    std::lock_guard g(h0->m);
    ASSERT_EQ(h0->probes.size(), 253u);
    for (std::size_t i = 0; i < h0->probes.size(); ++i) {
        EXPECT_EQ(h0->probes[i].to, addr(static_cast<int>(i) + 1)) << i;
    }
    // Bursts of 64, 20 ms apart.
    for (std::size_t i : {64u, 128u, 192u}) {
        EXPECT_GE(h0->probes[i].when - h0->probes[i - 1].when, 20ms) << i;
    }
    EXPECT_EQ(h0->near, (std::vector<std::pair<Key32, SocketAddr>>{{d1->identity, addr(1)}}));
    EXPECT_EQ(h0->found_own, (std::vector<SocketAddr>{addr(2)}));
    ASSERT_EQ(h0->steps.size(), 2u);
    EXPECT_EQ(std::get<2>(h0->steps[0]), "probing this network: 253 addresses, port 47123");
    EXPECT_EQ(std::get<2>(h0->steps[1]), "found on this network at 10.77.0.2:47123");
}

// Sessions between real endpoints: 70 contacts' devices dial a helping
// device, which keeps 64 of them at 20 s, the ones open longest by its
// test clock.
TEST_F(Bridge, AHelpingDeviceKeeps64Of70ContactSessions) {
    auto d0 = device(0);
    ASSERT_TRUE(d0->ep);
    std::vector<std::unique_ptr<Device>> dialers;
    std::vector<velkaron_link::session::Session> theirs;
    for (int i = 0; i < 70; ++i) {
        dialers.push_back(device(1, static_cast<std::uint16_t>(48000 + i)));
        ASSERT_TRUE(dialers.back()->ep);
        auto& d = *dialers.back();
        auto s = d.rt->handle().block_on(d.ep->connect(velkaron_link::endpoint::Target::make(
            addr(0), CarrierKind::Udp, d0->keys->public_key())));
        ASSERT_TRUE(s) << s.error().display();
        theirs.push_back(std::move(*s));
    }
    auto known = std::make_shared<Known>();
    FakeHub hub;
    velkarond::neighbours::Neighbours neighbours;
    std::map<Key32, std::uint32_t> order;
    for (int i = 0; i < 70; ++i) {
        auto s = d0->rt->handle().block_on(velkaron_link::testing::World::accept_within(*d0->ep, 5s));
        ASSERT_TRUE(s);
        const Key32 peer = s->inner()->peer_key();
        const auto proved = s->peer_identity();
        ASSERT_TRUE(proved);
        hub.real_contacts.push_back(
            velkarond::known::link_contact(proved->identity, velkarond::daemon::link_session(std::move(*s))));
        order[peer] = static_cast<std::uint32_t>(i);
        hub.ages[peer] = std::chrono::seconds(1000 - i);  // the first accepted is open longest
    }
    velkarond::known::keepalives(*known, neighbours, hub);
    std::size_t at20 = 0;
    for (const auto& session : d0->ep->sessions()) {
        const auto k = session.keepalive();
        if (k == std::optional<velkaron_link::Duration>(20s)) {
            ++at20;
            EXPECT_LT(order[session.inner()->peer_key()], 64u);
        } else {
            EXPECT_FALSE(k);
            EXPECT_GE(order[session.inner()->peer_key()], 64u);
        }
    }
    EXPECT_EQ(at20, 64u);
}

// A contact's device that pinged twice and then fell silent for more than
// a minute (by the link clock the test moves on) has its session closed
// with "quiet", and the peer hears that reason.
TEST_F(Bridge, AQuietAnchorIsClosedWithQuiet) {
    auto d0 = device(0), d2 = device(2);
    ASSERT_TRUE(d0->ep && d2->ep);
    auto mine = d2->rt->handle().block_on(d2->ep->connect(
        velkaron_link::endpoint::Target::make(addr(0), CarrierKind::Udp, d0->keys->public_key())));
    ASSERT_TRUE(mine);
    auto s = d0->rt->handle().block_on(velkaron_link::testing::World::accept_within(*d0->ep, 5s));
    ASSERT_TRUE(s);
    mine->set_keepalive(50ms);
    ASSERT_TRUE(eventually([&] { return s->pinged_twice_within(60s); })) << "the peer never pinged";
    mine->set_keepalive(std::nullopt);

    FakeHub hub;
    hub.helping = false;
    velkarond::neighbours::Neighbours neighbours;
    auto later = [] { return std::chrono::steady_clock::now() + 61s; };
    hub.real_contacts.push_back(
        velkarond::known::link_contact(d2->identity, velkarond::daemon::link_session(*s), later));
    Known known;
    velkarond::known::keepalives(known, neighbours, hub);
    EXPECT_TRUE(s->is_closed());
    EXPECT_TRUE(known.anchors.empty());
    ASSERT_TRUE(eventually([&] { return mine->is_closed(); })) << "the peer was not told";
    ASSERT_TRUE(mine->close_reason());
    EXPECT_EQ(mine->close_reason()->text(), "closed by peer: quiet");
}

}  // namespace known_netns
}  // namespace
