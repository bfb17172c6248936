// Relays through a third device, and the rule that keeps one session per
// peer when dials cross or repeat.
#include "link/packet.hpp"
#include "link/tests/endpoint_fixture.hpp"

namespace velkaron_link::testing {
namespace {

using carrier::CarrierKind;
using conn::CloseReason;
using endpoint::EndpointEvent;

struct RelayWorld {
    World w;
    Node& a = w.node();
    Node& r = w.node();
    Node& b = w.node();
    std::optional<Session> a_r, r_a, b_r, r_b;

    RelayWorld() {
        auto [x, y] = w.pair(a, r, CarrierKind::Udp);
        a_r = x;
        r_a = y;
        auto [u, v] = w.pair(b, r, CarrierKind::Udp);
        b_r = u;
        r_b = v;
    }
};

TEST(Relay, CarriesASessionAndSpendsItsBudget) {
    RelayWorld rw;
    auto budget = std::make_shared<std::atomic<std::uint64_t>>(64 << 20);
    rw.r.ep->relay_open_within(77, *rw.r_a, *rw.r_b, budget);

    auto t = rw.b.target(CarrierKind::Udp).through(*rw.a_r, 77);
    auto ab = rw.w.run(rw.a.ep->connect(std::move(t)));
    ASSERT_TRUE(ab) << ab.error().display();
    EXPECT_TRUE(ab->is_relayed());
    auto ba = rw.w.run(World::accept_within(*rw.b.ep, 3s));
    ASSERT_TRUE(ba);
    EXPECT_TRUE(ba->is_relayed());
    EXPECT_EQ(ba->peer_identity()->identity, rw.a.identity);
    EXPECT_EQ(ba->remote_addr(), rw.r.udp());

    constexpr std::uint64_t n = 2 << 20;
    EXPECT_EQ(transfer(rw.w, *ab, *ba, n), static_cast<std::int64_t>(n));
    const auto spent = (64u << 20) - budget->load();
    EXPECT_GT(spent, n);  // whole relayed packets, both directions
    // A busy machine drops loopback datagrams, and every resend is relayed and
    // spent again: only an over-count no loss explains fails.
    EXPECT_LT(spent, 3 * n);

    // A budget smaller than one initiation: nothing passes, nothing is spent.
    auto small = std::make_shared<std::atomic<std::uint64_t>>(100);
    rw.r.ep->relay_open_within(78, *rw.r_a, *rw.r_b, small);
    auto t2 = rw.b.target(CarrierKind::Udp).through(*rw.a_r, 78);
    t2.limit = 700ms;
    auto failed = rw.w.run(rw.a.ep->connect(std::move(t2)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, LinkError::Kind::Timeout);
    EXPECT_EQ(small->load(), 100u);

    // The same id twice keeps only the second pair; closing forgets it.
    rw.r.ep->relay_open(78, *rw.r_a, *rw.r_b);
    auto t3 = rw.b.target(CarrierKind::Udp).through(*rw.a_r, 78);
    auto again = rw.w.run(rw.a.ep->connect(std::move(t3)));
    EXPECT_TRUE(again) << again.error().display();
    rw.r.ep->relay_close(78);
    rw.r.ep->relay_close(999);
}

TEST(Relay, NestedAndForeignPacketsAreDropped) {
    RelayWorld rw;
    auto budget = std::make_shared<std::atomic<std::uint64_t>>(1 << 20);
    rw.r.ep->relay_open_within(5, *rw.r_a, *rw.r_b, budget);
    // From a path that belongs to neither session: not forwarded.
    auto& stranger = rw.w.node();
    std::vector<std::uint8_t> pkt(60, 0);
    pkt[0] = packet::kind_relayed;
    pkt[4] = 5;
    pkt[8] = 4;
    stranger.ep->send_probe(pkt, rw.r.udp());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(budget->load(), 1u << 20);
    // Reserved bytes must be zero.
    pkt[2] = 1;
    rw.r.ep->inner()->handle_packet(pkt, rw.r_a->path());
    EXPECT_EQ(budget->load(), 1u << 20);
    pkt[2] = 0;
    rw.r.ep->inner()->handle_packet(pkt, rw.r_a->path());
    EXPECT_EQ(budget->load(), (1u << 20) - 60);
    // Relayed inside relayed, addressed to this device: dropped, not unwrapped twice.
    std::vector<std::uint8_t> nested(80, 0);
    nested[0] = packet::kind_relayed;
    nested[4] = 9;
    nested[8] = packet::kind_relayed;
    rw.b.ep->inner()->handle_packet(nested, rw.b_r->path());
    EXPECT_FALSE(rw.b_r->is_closed());
}

// Waits until `n` lists exactly one session to the peer and returns it.
std::vector<Session> live_sessions(const Node& n, std::chrono::milliseconds wait = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::vector<Session> live;
        for (auto& s : n.ep->sessions())
            if (!s.is_closed()) live.push_back(s);
        if (live.size() <= 1 || std::chrono::steady_clock::now() > end) return live;
        std::this_thread::sleep_for(10ms);
    }
}

// Waits until both devices list one live session, the same one.
// On a slow machine a resent initiation leaves the responder a session that
// is never confirmed and ends only at the establish timeout (15 s), so the
// wait outlasts it.
bool agree_on_one(const Node& a, const Node& b, std::vector<Session>& la,
                  std::vector<Session>& lb) {
    return eventually(
        [&] {
            la = live_sessions(a, 0ms);
            lb = live_sessions(b, 0ms);
            return la.size() == 1 && lb.size() == 1 &&
                   la[0].handshake_hash() == lb[0].handshake_hash();
        },
        30000ms);
}

// Closed here by the rule, or by the peer that applied it first: both
// devices apply it, and either close may come first.
bool is_replaced(const CloseReason& r) {
    return (r.kind == CloseReason::Kind::Replaced && r.text() == "replaced by a newer session") ||
           (r.kind == CloseReason::Kind::ClosedByPeer &&
            r.text() == "closed by peer: replaced by a newer session");
}

// Waits for a `Closed` event of a replaced session.
bool saw_replaced(velkaron_platform::broadcast::Receiver<EndpointEvent>& rx) {
    return eventually([&] {
        while (auto e = rx.try_recv()) {
            auto* c = std::get_if<EndpointEvent::Closed>(&e->v);
            if (c && is_replaced(c->reason)) return true;
        }
        return false;
    });
}

TEST(Duplicates, RepeatedDialLeavesTheNewerSession) {
    World w;
    auto& a = w.node();
    auto& b = w.node();
    auto a_events = a.ep->events();
    auto b_events = b.ep->events();
    auto first = w.run(a.ep->connect(b.target(CarrierKind::Udp)));
    ASSERT_TRUE(first);
    auto second = w.run(a.ep->connect(b.target(CarrierKind::Tcp)));
    ASSERT_TRUE(second);
    ASSERT_TRUE(eventually([&] { return first->is_closed(); }));
    EXPECT_FALSE(second->is_closed());
    EXPECT_TRUE(is_replaced(*first->close_reason())) << first->close_reason()->text();
    EXPECT_TRUE(saw_replaced(a_events));
    EXPECT_TRUE(saw_replaced(b_events));
    // The peer's close of the first may reach b before b lists the second.
    std::vector<Session> la, lb;
    EXPECT_TRUE(agree_on_one(a, b, la, lb)) << la.size() << " and " << lb.size() << " live";
}

TEST(Duplicates, CrossedDialsAgreeOnOneSession) {
    World w;
    auto& a = w.node();
    auto& b = w.node();
    auto ab = w.run(a.ep->connect(b.target(CarrierKind::Udp)));
    ASSERT_TRUE(ab);
    auto ba = w.run(b.ep->connect(a.target(CarrierKind::Udp)));
    // The loser may be the new session itself, before it was admitted.
    // Both devices settle on one session, the same on both sides.
    std::vector<Session> la, lb;
    ASSERT_TRUE(agree_on_one(a, b, la, lb)) << la.size() << " and " << lb.size() << " live";
    // The survivor was initiated by the device with the smaller static key.
    const bool a_smaller = a.static_key() < b.static_key();
    EXPECT_EQ(la[0].inner()->incoming(), !a_smaller);
    EXPECT_EQ(ba.has_value() && !ba->is_closed(), !a_smaller);
}

// What a crash leaves the peer: every session ends without a close frame,
// then the endpoint lets go of its sockets.
void crash(Node& n) {
    for (auto& s : n.ep->sessions()) s.abandon();
    n.ep->close();
    n.ep.reset();
}

// Starts `n` again as a restarted daemon does: the same keys, the UDP port it
// had (free again once the old sockets are gone), and its saved counters with
// the own counter raised by 1024.
bool restart(World& w, Node& n, std::uint16_t udp_port, std::uint64_t last_counter,
             const std::vector<std::pair<Key32, std::uint64_t>>& confirmed) {
    EndpointConfig cfg(n.keys, w.dir);
    cfg.proof = directory::LocalIdentity{n.signing, n.identity};
    const bool bound = eventually([&] {
        auto r = w.run(Endpoint::bind(cfg, loopback(udp_port), loopback()));
        if (r) n.ep.emplace(std::move(*r));
        return r.has_value();
    });
    if (!bound) return false;
    n.ep->set_last_counter(last_counter + 1024);
    for (auto& [peer, counter] : confirmed) n.ep->set_confirmed_counter(peer, counter);
    return true;
}

TEST(Duplicates, DeviceBackFromACrashIsKeptAtOnce) {
    World w;
    auto& x = w.node();
    auto& y = w.node();
    // `up` stays up and has the smaller key, so its stale session would win
    // a race between two live sessions.
    Node& up = x.static_key() < y.static_key() ? x : y;
    Node& down = &up == &x ? y : x;
    // Only the stale end is kept: the crashed side's handle would hold its socket.
    Session stale = w.pair(up, down, CarrierKind::Udp).first;
    const std::uint16_t port = down.udp().port;
    const std::uint64_t counter = down.ep->last_counter();
    std::vector<std::pair<Key32, std::uint64_t>> confirmed;
    if (auto c = down.ep->confirmed_counter(up.static_key()))
        confirmed.emplace_back(up.static_key(), *c);
    crash(down);
    ASSERT_TRUE(restart(w, down, port, counter, confirmed));
    ASSERT_FALSE(stale.is_closed());

    auto up_events = up.ep->events();
    const auto dialled = std::chrono::steady_clock::now();
    auto fresh = w.run(down.ep->connect(up.target(CarrierKind::Udp)));
    ASSERT_TRUE(fresh) << fresh.error().display();
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            dialled + 1s - std::chrono::steady_clock::now());
    };
    auto kept = w.run(World::accept_within(*up.ep, std::max(left(), 0ms)));
    ASSERT_TRUE(kept) << "the new session was not announced within 1 s";
    EXPECT_EQ(kept->handshake_hash(), fresh->handshake_hash());
    ASSERT_TRUE(eventually([&] { return stale.is_closed(); }, std::max(left(), 0ms)))
        << "the stale session is still open 1 s after the dial";
    EXPECT_TRUE(is_replaced(*stale.close_reason())) << stale.close_reason()->text();
    EXPECT_TRUE(saw_replaced(up_events));
    // Kept: both sides list this one session and nothing closes it.
    std::vector<Session> lu, ld;
    ASSERT_TRUE(agree_on_one(up, down, lu, ld)) << lu.size() << " and " << ld.size() << " live";
    EXPECT_EQ(lu[0].handshake_hash(), fresh->handshake_hash());
    EXPECT_FALSE(fresh->is_closed());
    EXPECT_FALSE(kept->is_closed());
}

}  // namespace
}  // namespace velkaron_link::testing
