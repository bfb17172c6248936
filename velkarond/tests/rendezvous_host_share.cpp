// One session per host device, on 127.0.0.1 with a bare link endpoint for
// host that admits two tokens and counts the sessions it takes in: looks
// and the mailbox's visits share the session the first of them opened,
// under whichever token (each request names its own), openers at once
// wait for the one dial under way, the last to let go closes it, and a
// session kept for relays stays while any person relayed through it does.

#include <gtest/gtest.h>

#include <atomic>

#include "crypto/derive.hpp"
#include "link/endpoint.hpp"
#include "space/grant.hpp"
#include "velkarond/mailbox/visit.hpp"
#include "velkarond/peers/sessions.hpp"
#include "velkarond/rendezvous/host_session.hpp"
#include "velkarond/rendezvous/reach_state.hpp"
#include "velkarond/tests/nat_pair.hpp"

namespace rendezvous_host_share_test {

using namespace own_devices;
namespace mb = velkarond::mailbox;
namespace rv = velkarond::rendezvous;
using velkaron_space::relationship::Reach;
using velkarond::daemon::Token16;

struct NoDirectory final : velkaron_link::directory::PeerDirectory {
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> link_key(const Key32&) const override {
        return std::nullopt;
    }
    bool verify_device(const Key32&, const Key32&, const Key32&) const override { return false; }
};

class RendezvousHostShare : public ::testing::Test {
  protected:
    void SetUp() override {
        if (peer) person = nat_pair::make_person({&a, &*peer});
        else person = nat_pair::make_person({&a});
        ASSERT_TRUE(a.start());
        first.fill(0x31);
        second.fill(0x32);
        keys = std::make_shared<velkaron_crypto::hybrid::HybridKeyPair>(
            velkaron_crypto::hybrid::HybridKeyPair::generate());
        velkaron_link::endpoint::EndpointConfig config(keys, std::make_shared<NoDirectory>());
        const auto loopback = velkaron_link::carrier::SocketAddr::v4(127, 0, 0, 1, 0);
        auto bound = host_runtime.handle().block_on(velkaron_link::endpoint::Endpoint::bind(config, loopback, std::nullopt));
        ASSERT_TRUE(bound);
        host.emplace(std::move(*bound));
        for (const auto& token : {first, second}) {
            velkaron_link::endpoint::SecretEntry entry(
                velkaron_crypto::derive::derive(velkaron_crypto::derive::DeriveContext::Token, token).bytes());
            entry.uses.reset();
            host->add_secret(std::move(entry));
        }
        (void)host_runtime.handle().spawn([this]() -> asio::awaitable<void> {
            while (auto session = co_await host->accept()) {
                ++taken;
                held.push_back(*session);
            }
        });
        addr = *velkarond::parse_socket_addr("127.0.0.1:" + std::to_string(host->udp_addr()->port));
    }
    void TearDown() override {
        if (host) host->close();
        a.stop();
        host_runtime.shutdown(std::chrono::milliseconds(2000));
    }

    Reach entry(const Token16& token) const {
        Reach r;
        r.host = keys->public_key().x25519();
        r.token = token;
        r.endpoints.push_back(velkaron_space::grant::Endpoint::parse(velkarond::socket_addr_text(addr))->record());
        return r;
    }
    std::expected<rv::HostVisit, velkarond::Error> look(const Token16& token) {
        return a.hub()->runtime.block_on(rv::host_session(*a.hub(), entry(token), addr, false));
    }
    std::optional<rv::HostVisit> visit(const Token16& token) {
        return a.hub()->runtime.block_on(mb::at_host(addr, *a.hub(), entry(token)));
    }
    // Whether the host took in `n` sessions in all, the last of them `s`.
    // The host takes a session in once it hears from the device after the
    // handshake; `s` is pinged now and then so that a lost packet on a
    // loaded machine cannot leave it unheard.
    template <class S>
    bool host_took(int n, const S& s) {
        int asked = 0;
        return until([&] {
            if (taken.load() >= n) return true;
            if (asked++ % 100 == 0) s->check();
            return false;
        });
    }

    Device a{"share-a"};
    // A second device of a's person, never started, when a test needs a
    // peer that a's directory knows.
    std::optional<Device> peer;
    std::optional<nat_pair::NatPerson> person;
    velkaron_platform::runtime::Runtime host_runtime{2, "share-host"};
    std::shared_ptr<velkaron_crypto::hybrid::HybridKeyPair> keys;
    std::optional<velkaron_link::endpoint::Endpoint> host;
    std::vector<velkaron_link::session::Session> held;
    std::atomic<int> taken{0};
    Token16 first{}, second{};
    velkarond::SocketAddr addr;
};

TEST_F(RendezvousHostShare, VisitsShareTheSessionALookOpenedAndTheLastClosesIt) {
    auto looking = look(first);
    ASSERT_TRUE(looking) << looking.error().message();
    ASSERT_TRUE(looking->opened());
    const auto session = looking->session();
    ASSERT_TRUE(host_took(1, session));

    // A pull and a deposit share it, and so do a look and a pull under the
    // other token: the host takes the token each request names.
    std::vector<rv::HostVisit> sharing;
    for (const auto& token : {first, second}) {
        auto pull = visit(token);
        ASSERT_TRUE(pull) << "a pull that finds the look's session shares it";
        auto other = look(token);
        ASSERT_TRUE(other) << other.error().message();
        sharing.push_back(std::move(*pull));
        sharing.push_back(std::move(*other));
    }
    for (const auto& v : sharing) {
        EXPECT_EQ(v.session(), session);
        EXPECT_FALSE(v.opened());
    }

    looking->end("done");
    EXPECT_FALSE(session->is_closed()) << "the others still use it";
    for (std::size_t i = 0; i + 1 < sharing.size(); ++i) sharing[i].end("fetched");
    EXPECT_FALSE(session->is_closed()) << "the last still uses it";
    sharing.back().end("done");
    EXPECT_TRUE(session->is_closed()) << "the last to let go closed it";
    EXPECT_EQ(taken.load(), 1) << "one session for all of them";

    // With nothing open, a pull under the other token opens its own, and a
    // look under the first token shares that.
    auto other = visit(second);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->opened());
    ASSERT_TRUE(host_took(2, other->session()));
    auto after = look(first);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_FALSE(after->opened());
    EXPECT_EQ(after->session(), other->session());
    const auto after_session = after->session();
    other->end("fetched");
    after->end("done");
    EXPECT_TRUE(after_session->is_closed());
    EXPECT_EQ(taken.load(), 2);
}

TEST_F(RendezvousHostShare, LooksAtOnceUnderTwoTokensWaitForTheOneDialUnderWay) {
    // As when a device starts: its looks and pulls set out at once.
    auto& runtime = a.hub()->runtime;
    std::vector<velkaron_platform::runtime::Task<std::expected<rv::HostVisit, velkarond::Error>>> looks;
    std::vector<velkaron_platform::runtime::Task<std::optional<rv::HostVisit>>> pulls;
    for (const auto& token : {first, second, first, second}) {
        looks.push_back(runtime.spawn(rv::host_session(*a.hub(), entry(token), addr, false)));
        pulls.push_back(runtime.spawn(mb::at_host(addr, *a.hub(), entry(token))));
    }
    std::vector<rv::HostVisit> held;
    int opened = 0;
    for (auto& l : looks) {
        auto got = runtime.block_on(l.join());
        ASSERT_TRUE(got);
        ASSERT_TRUE(*got) << (*got).error().message();
        opened += (*got)->opened() ? 1 : 0;
        held.push_back(std::move(**got));
    }
    // A pull that finds the dial under way passes the host by this time.
    for (auto& p : pulls) {
        auto got = runtime.block_on(p.join());
        ASSERT_TRUE(got);
        if (*got) {
            opened += (*got)->opened() ? 1 : 0;
            held.push_back(std::move(**got));
        }
    }
    EXPECT_EQ(opened, 1) << "one of them opened the session";
    for (const auto& v : held) EXPECT_EQ(v.session(), held.front().session());
    ASSERT_TRUE(host_took(1, held.front().session()));
    EXPECT_EQ(taken.load(), 1) << "no second session cut the first";
    EXPECT_FALSE(held.front().session()->is_closed());
}

// Knows one device, so that it lets that device's plain dials in.
struct KnowsOne final : velkaron_link::directory::PeerDirectory {
    explicit KnowsOne(velkaron_crypto::hybrid::HybridPublicKey key) : key(std::move(key)) {}
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> link_key(const Key32& static_key) const override {
        if (static_key == key.x25519()) return key;
        return std::nullopt;
    }
    bool verify_device(const Key32&, const Key32&, const Key32& static_key) const override {
        return static_key == key.x25519();
    }
    velkaron_crypto::hybrid::HybridPublicKey key;
};

// The peer is a bare endpoint with the keys of a's second device, so that
// a's directory takes its device proof.
class RendezvousHostShareOwnPeer : public RendezvousHostShare {
  protected:
    RendezvousHostShareOwnPeer() { peer.emplace("share-b"); }
};

TEST_F(RendezvousHostShareOwnPeer, DialsToOnePeerAtOnceMakeOneSession) {
    // The hub's dial, a hosted device's reach of its host and a look's: a
    // second handshake would cut the first session with what ran on it.
    auto own = velkarond::keys::Keys::load_or_create(peer->paths().device_key());
    ASSERT_TRUE(own) << own.error().message();
    const auto peer_keys = own->link;
    velkaron_link::endpoint::EndpointConfig config(peer_keys,
                                                   std::make_shared<KnowsOne>(a.hub()->keys->link->public_key()));
    config.proof = velkaron_link::directory::LocalIdentity{own->signing, person->id()};
    const auto loopback = velkaron_link::carrier::SocketAddr::v4(127, 0, 0, 1, 0);
    auto bound = host_runtime.handle().block_on(velkaron_link::endpoint::Endpoint::bind(config, loopback, std::nullopt));
    ASSERT_TRUE(bound);
    // What the peer's task uses lives as long as the task.
    struct Peer {
        explicit Peer(velkaron_link::endpoint::Endpoint e) : endpoint(std::move(e)) {}
        velkaron_link::endpoint::Endpoint endpoint;
        std::atomic<int> accepted{0};
        std::vector<velkaron_link::session::Session> kept;
    };
    auto peer = std::make_shared<Peer>(std::move(*bound));
    (void)host_runtime.handle().spawn([peer]() -> asio::awaitable<void> {
        while (auto session = co_await peer->endpoint.accept()) {
            ++peer->accepted;
            peer->kept.push_back(*session);
        }
    });
    struct Closing {
        std::shared_ptr<Peer> peer;
        ~Closing() { peer->endpoint.close(); }
    } closing{peer};
    auto& accepted = peer->accepted;
    const auto at = *velkarond::parse_socket_addr("127.0.0.1:" + std::to_string(peer->endpoint.udp_addr()->port));

    auto dialer = velkarond::daemon::endpoint_dialer(a.hub()->endpoint);
    auto& runtime = a.hub()->runtime;
    velkaron_platform::watch::Sender<bool> never(false);
    // Outlives the dials, which keep a reference to it.
    const auto peer_public = peer_keys->public_key();
    const auto dial = [&] {
        return runtime.spawn(dialer->connect(at, velkaron_link::carrier::CarrierKind::Udp, peer_public,
                                             std::chrono::seconds(2), never.subscribe()));
    };
    std::vector<decltype(dial())> dials;
    for (int i = 0; i < 4; ++i) dials.push_back(dial());
    std::vector<velkarond::daemon::SessionRef> made;
    for (auto& d : dials) {
        auto got = runtime.block_on(d.join());
        ASSERT_TRUE(got);
        ASSERT_TRUE(*got) << (*got).error().display();
        made.push_back(**got);
    }
    for (const auto& s : made) EXPECT_EQ(s, made.front()) << "each took the one session";
    // A dial of another kind, which waits for them to land, is told of it.
    EXPECT_EQ(runtime.block_on(dialer->settled(peer_public.x25519())), made.front());
    EXPECT_TRUE(until([&] {
        made.front()->check();
        return accepted.load() >= 1;
    }));
    EXPECT_FALSE(made.front()->is_closed());
    // Just after it landed, a dial takes it too; once it is closed, a dial
    // makes a new one.
    auto soon = runtime.block_on(dial().join());
    ASSERT_TRUE(soon && *soon);
    EXPECT_EQ(**soon, made.front());
    made.front()->close("done");
    auto again = runtime.block_on(dial().join());
    ASSERT_TRUE(again && *again) << (again ? (*again).error().display() : std::string());
    EXPECT_NE(**again, made.front());
    EXPECT_TRUE(until([&] {
        (**again)->check();
        return accepted.load() >= 2;
    }));
    EXPECT_EQ(accepted.load(), 2) << "one session for the five dials, one for the one after it closed";
}

TEST_F(RendezvousHostShare, AKeptRelaySessionOutlivesTheVisitsThatShareIt) {
    auto looking = look(first);
    ASSERT_TRUE(looking) << looking.error().message();
    const auto session = looking->session();
    // The host takes the session in once it hears from us; wait for that
    // here, while it is open, so the count at the end is settled.
    ASSERT_TRUE(host_took(1, session));
    const Key32 person{7};
    const Key32 other_person{8};
    const Key32 host_key = keys->public_key().x25519();
    rv::state::keep_host_session(*a.hub(), host_key, std::move(*looking), person);
    auto pull = visit(first);
    ASSERT_TRUE(pull);
    EXPECT_EQ(pull->session(), session);
    pull->end("fetched");
    EXPECT_FALSE(session->is_closed()) << "the relay still needs it";
    // A relay to another person hosted there, found by a look under the
    // other token, is kept through the same session.
    auto second_look = look(second);
    ASSERT_TRUE(second_look) << second_look.error().message();
    EXPECT_EQ(second_look->session(), session);
    rv::state::keep_host_session(*a.hub(), host_key, std::move(*second_look), other_person);
    EXPECT_EQ(rv::state::host_sessions(*a.hub()).size(), 2u);
    // Its relay shows through it, beside the hub's own sessions.
    const auto shared = rv::shared_hosts(*a.hub()->rendezvous);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].second, session);
    rv::state::drop_host_session(*a.hub(), host_key, person, "no longer relaying");
    EXPECT_FALSE(session->is_closed()) << "the relay to the other person still needs it";
    EXPECT_TRUE(a.hub()->rendezvous->holds(host_key));
    rv::state::drop_host_session(*a.hub(), host_key, other_person, "no longer relaying");
    ASSERT_TRUE(session->is_closed());
    ASSERT_TRUE(session->close_reason());
    EXPECT_EQ(session->close_reason()->text(), "closed locally: no longer relaying");
    EXPECT_EQ(taken.load(), 1) << "the look, the visit and the second look shared one session";
}

}  // namespace rendezvous_host_share_test
