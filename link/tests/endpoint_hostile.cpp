// Handshakes from strangers and liars: malformed and replayed initiations,
// floods of initiations, secrets, restore admission, and TCP connections
// that never carry a handshake.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/packet.hpp"
#include "link/tests/endpoint_fixture.hpp"

namespace velkaron_link::testing {
namespace {

using carrier::CarrierKind;
using conn::Admission;

// A raw UDP socket on loopback that sends hand-made packets.
class RawUdp {
  public:
    RawUdp() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~RawUdp() { ::close(fd_); }
    void send(ByteView p, const carrier::SocketAddr& to) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        std::memcpy(&a.sin_addr.s_addr, to.ip.data(), 4);
        a.sin_port = htons(to.port);
        ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Waits (generously) until `want` datagrams came, then `after` longer
    // for any beyond them; the count.
    std::size_t count_received(std::size_t want,
                               std::chrono::milliseconds after = 300ms) const {
        std::size_t n = 0;
        std::uint8_t buf[2048];
        auto end = std::chrono::steady_clock::now() + (want == 0 ? after : 10000ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return n;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return n;
            if (::recv(fd_, buf, sizeof buf, 0) > 0 && ++n == want)
                end = std::chrono::steady_clock::now() + after;
        }
    }

  private:
    int fd_ = -1;
};

Bytes initiation(const handshake::StaticKeys& from, const Node& to, std::uint64_t counter,
                 bool with_kem = true, std::optional<ByteView> secret = {}) {
    Key32 eph;
    velkaron_crypto::random::fill_random(eph);
    std::uint32_t index;
    velkaron_crypto::random::fill_random({reinterpret_cast<std::uint8_t*>(&index), 4});
    const auto& k = to.keys->public_key().kem();
    auto p = handshake::initiate(from, to.static_key(), with_kem ? &k : nullptr, secret, counter,
                                 index | 1, eph, 0x1234);
    EXPECT_TRUE(p);
    return Bytes(p->packet.begin(), p->packet.end());
}

std::size_t session_count(const Node& n) {
    return n.ep->sessions().size();
}

// Waits until the endpoint's table has `want` sessions or ten seconds passed.
std::size_t settle(const Node& n, std::size_t want) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (session_count(n) != want && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    return session_count(n);
}

TEST(HostileInitiation, MalformedOnesGetNoResponse) {
    World w;
    auto& a = w.node({}, false, false);
    auto& b = w.node();
    const auto& keys = a.ep->inner()->static_keys;
    RawUdp raw;
    auto good = initiation(keys, b, 1000);

    Bytes shorter(good.begin(), good.end() - 1);
    auto longer = good;
    longer.push_back(0);
    auto bad_mac1 = good;
    bad_mac1[packet::initiation_mac1 + 3] ^= 1;
    auto bad_mac2 = good;
    bad_mac2[1215] = 1;
    for (const auto* p : {&shorter, &longer, &bad_mac1, &bad_mac2}) raw.send(*p, b.udp());
    EXPECT_EQ(raw.count_received(0), 0u);
    EXPECT_EQ(session_count(b), 0u);

    raw.send(good, b.udp());
    EXPECT_EQ(raw.count_received(1), 1u);
    EXPECT_EQ(session_count(b), 1u);
}

TEST(HostileInitiation, ReplayedCopiesMakeNoNewSession) {
    World w;
    auto& a = w.node({}, false, false);
    auto& b = w.node();
    const auto& keys = a.ep->inner()->static_keys;
    RawUdp raw;
    auto first = initiation(keys, b, 5000);
    raw.send(first, b.udp());
    EXPECT_EQ(raw.count_received(1), 1u);
    for (int i = 0; i < 5; ++i) raw.send(first, b.udp());
    // An older counter from the same device is no better.
    raw.send(initiation(keys, b, 4999), b.udp());
    EXPECT_EQ(raw.count_received(0), 0u);
    EXPECT_EQ(session_count(b), 1u);
    // A newer one is answered.
    raw.send(initiation(keys, b, 5001), b.udp());
    EXPECT_EQ(raw.count_received(1), 1u);
    EXPECT_EQ(session_count(b), 2u);
}

TEST(HostileInitiation, ConfirmedCounterIsAFloor) {
    World w;
    auto& a = w.node({}, false, false);
    auto& b = w.node();
    const auto& keys = a.ep->inner()->static_keys;
    b.ep->set_confirmed_counter(a.static_key(), 7000);
    EXPECT_EQ(b.ep->confirmed_counter(a.static_key()), 7000u);
    b.ep->set_confirmed_counter(a.static_key(), 10);
    EXPECT_EQ(b.ep->confirmed_counter(a.static_key()), 7000u);
    Key32 unknown{};
    EXPECT_FALSE(b.ep->confirmed_counter(unknown));

    RawUdp raw;
    raw.send(initiation(keys, b, 7000), b.udp());
    EXPECT_EQ(raw.count_received(0), 0u);
    raw.send(initiation(keys, b, 7001), b.udp());
    EXPECT_EQ(raw.count_received(1), 1u);
}

TEST(HostileInitiation, FloodsStayWithinTheCaps) {
    World w;
    auto& b = w.node([](EndpointConfig& c) {
        c.limits.unconfirmed_per_key = 4;
        c.limits.unconfirmed_total = 10;
    });
    RawUdp raw;
    std::vector<Node*> senders;
    for (int i = 0; i < 4; ++i) senders.push_back(&w.node({}, false, false));
    std::uint64_t counter = 100;
    for (int round = 0; round < 8; ++round)
        for (auto* s : senders)
            raw.send(initiation(s->ep->inner()->static_keys, b, ++counter), b.udp());
    const auto answered = raw.count_received(10);
    EXPECT_EQ(answered, 10u);
    EXPECT_EQ(session_count(b), 10u);
    std::map<Key32, int> per_key;
    for (auto& s : b.ep->sessions()) ++per_key[s.inner()->peer_key()];
    for (auto& [k, n] : per_key) EXPECT_LE(n, 4);
}

TEST(HostileInitiation, UnconfirmedSessionsExpireAndFreeTheirSlots) {
    World w;
    auto& b = w.node([](EndpointConfig& c) {
        c.limits.unconfirmed_per_key = 2;
        // Long enough that the first two are still there for the third,
        // however slowly the machine runs.
        c.establish_timeout = 2000ms;
    });
    auto& a = w.node({}, false, false);
    RawUdp raw;
    const auto& keys = a.ep->inner()->static_keys;
    for (std::uint64_t c = 1; c <= 3; ++c) raw.send(initiation(keys, b, c), b.udp());
    EXPECT_EQ(raw.count_received(2), 2u);
    EXPECT_EQ(settle(b, 0), 0u);
    raw.send(initiation(keys, b, 10), b.udp());
    EXPECT_EQ(raw.count_received(1), 1u);
}

TEST(HostileInitiation, RestoreAdmitsStrangersAsOpen) {
    World w;
    auto& b = w.node();
    auto stranger = handshake::StaticKeys::generate();
    RawUdp raw;
    raw.send(initiation(stranger, b, 1), b.udp());
    const auto early = raw.count_received(0);
    EXPECT_EQ(early, 0u);
    EXPECT_EQ(session_count(b), 0u);
    b.ep->set_allow_restore(true);
    raw.send(initiation(stranger, b, 2), b.udp());
    // A machine slow enough may handle the first initiation only after the
    // switch, and then admits it too.
    const auto answered = raw.count_received(1);
    EXPECT_TRUE(answered == 1 || answered == 2) << answered;
    auto list = b.ep->sessions();
    ASSERT_EQ(list.size(), answered);
    for (auto& s : list) EXPECT_EQ(s.admission().kind, Admission::Kind::Open);

    // A known device without the ML-KEM ciphertext is only Open, too.
    auto& known = w.node({}, false, false);
    raw.send(initiation(known.ep->inner()->static_keys, b, 3, false), b.udp());
    EXPECT_EQ(raw.count_received(1), 1u);
    b.ep->set_allow_restore(false);
    raw.send(initiation(known.ep->inner()->static_keys, b, 4, false), b.udp());
    EXPECT_EQ(raw.count_received(0), 0u);
    for (auto& s : b.ep->sessions()) EXPECT_EQ(s.admission().kind, Admission::Kind::Open);
}

TEST(Secrets, UsesAreCountedAndPeersBound) {
    World w;
    auto& b = w.node();
    // Strangers to the directory, known only through the secret.
    auto& c = w.node({}, true, false, false);
    auto& d = w.node({}, true, false, false);
    const std::vector<std::uint8_t> secret{1, 2, 3, 4, 5, 6, 7, 8};

    endpoint::SecretEntry once(secret);
    const auto id = b.ep->add_secret(once);
    auto r =
        w.run(c.ep->connect(Target::invitation(b.udp(), CarrierKind::Udp, b.static_key(), secret)));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->admission().kind, Admission::Kind::Secret);
    EXPECT_EQ(r->admission().secret, 0u);
    auto in = w.run(World::accept_within(*b.ep, 2s));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->admission().kind, Admission::Kind::Secret);
    EXPECT_EQ(in->admission().secret, id);
    // An unverified claim: the directory does not know this device.
    ASSERT_TRUE(in->peer_identity());
    EXPECT_FALSE(in->peer_identity()->verified);
    {
        std::lock_guard g(b.ep->inner()->state_mutex);
        EXPECT_TRUE(b.ep->inner()->state.secrets.empty()) << "a spent secret stayed";
    }
    auto t = Target::invitation(b.udp(), CarrierKind::Udp, b.static_key(), secret);
    t.limit = 500ms;
    r = w.run(d.ep->connect(std::move(t)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LinkError::Kind::Timeout);

    // Bound to c's key: d knows the secret and is still refused.
    endpoint::SecretEntry bound(secret);
    bound.uses.reset();
    bound.peer = c.keys->public_key();
    b.ep->add_secret(bound);
    t = Target::invitation(b.udp(), CarrierKind::Udp, b.static_key(), secret);
    t.limit = 500ms;
    r = w.run(d.ep->connect(std::move(t)));
    ASSERT_FALSE(r);
    r = w.run(c.ep->connect(Target::invitation(b.udp(), CarrierKind::Udp, b.static_key(), secret)));
    ASSERT_TRUE(r) << r.error().display();
    {
        std::lock_guard g(b.ep->inner()->state_mutex);
        EXPECT_EQ(b.ep->inner()->state.secrets.size(), 1u) << "an unlimited secret went";
    }
    b.ep->remove_secret(12345);  // unknown: nothing
}

TEST(Counters, LastCounterOnlyRises) {
    World w;
    auto& a = w.node();
    auto& b = w.node();
    const auto big = std::uint64_t{1} << 50;
    a.ep->set_last_counter(big);
    a.ep->set_last_counter(5);
    EXPECT_EQ(a.ep->last_counter(), big);
    auto [sa, sb] = w.pair(a, b, CarrierKind::Udp);
    EXPECT_GT(a.ep->last_counter(), big);
    // b confirms the counter of the initiation that made the session; on a
    // slow machine a resend may have used a later one.
    const auto confirmed = b.ep->confirmed_counter(a.static_key());
    ASSERT_TRUE(confirmed);
    EXPECT_GT(*confirmed, big);
    EXPECT_LE(*confirmed, a.ep->last_counter());
}

// Raw TCP client connections.
int tcp_connect(const carrier::SocketAddr& to) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr.s_addr, to.ip.data(), 4);
    a.sin_port = htons(to.port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer ended the connection within the wait.
bool ended_within(int fd, std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    std::uint8_t buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

TEST(HostileTcp, SilentConnectionsAreCappedAndTimedOut) {
    World w;
    auto& b = w.node([](EndpointConfig& c) {
        c.limits.tcp_unproven_per_source = 4;
        // Long beside the time the seven connections take, however slowly
        // the machine runs.
        c.limits.tcp_unproven_timeout = 8000ms;
    });
    std::vector<int> fds;
    for (int i = 0; i < 7; ++i) {
        fds.push_back(tcp_connect(b.tcp()));
        ASSERT_GE(fds.back(), 0);
    }
    // The three beyond the cap end at once, the four others at the timeout.
    std::vector<bool> ended(fds.size(), false);
    const auto count_ended = [&] {
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (!ended[i]) ended[i] = ended_within(fds[i], 20ms);
        return std::count(ended.begin(), ended.end(), true);
    };
    ASSERT_TRUE(eventually([&] { return count_ended() >= 3; }, 6000ms));
    EXPECT_EQ(count_ended(), 3);
    EXPECT_TRUE(eventually([&] { return count_ended() == 7; }, 20000ms));
    for (int fd : fds) ::close(fd);
    // The slots are free again: a new connection is let in (once the closes
    // above have reached the endpoint).
    EXPECT_TRUE(eventually([&] {
        int fd = tcp_connect(b.tcp());
        const bool kept = fd >= 0 && !ended_within(fd, 200ms);
        ::close(fd);
        return kept;
    }));
}

TEST(HostileTcp, LengthPrefixLimits) {
    World w;
    auto& b = w.node();
    auto try_length = [&](std::uint16_t len, std::chrono::milliseconds wait) {
        int fd = tcp_connect(b.tcp());
        std::vector<std::uint8_t> msg(2 + len, 0);
        msg[0] = static_cast<std::uint8_t>(len);
        msg[1] = static_cast<std::uint8_t>(len >> 8);
        if (len > 0) msg[2] = 3;  // a kind that is dropped
        (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
        const bool ended = ended_within(fd, wait);
        ::close(fd);
        return ended;
    };
    // A refused length ends the connection at once; the wait for an ending
    // that must not come stays below the unproven timeout (5 s).
    EXPECT_TRUE(try_length(0, 10000ms));
    EXPECT_TRUE(try_length(1233, 10000ms));
    EXPECT_FALSE(try_length(1232, 1000ms));
}

TEST(HostileTcp, AHandshakeLiftsTheShortLimit) {
    World w;
    auto& a = w.node();
    // Short, yet long enough for the handshake however slowly the machine
    // runs; the wait below outlasts it.
    auto& b = w.node([](EndpointConfig& c) { c.limits.tcp_unproven_timeout = 3000ms; });
    auto [sa, sb] = w.pair(a, b, CarrierKind::Tcp);
    std::this_thread::sleep_for(3500ms);
    EXPECT_FALSE(sa.is_closed());
    EXPECT_EQ(transfer(w, sa, sb, 100000), 100000);
}

}  // namespace
}  // namespace velkaron_link::testing
