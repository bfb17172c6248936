// The NAT pair itself, and punching through it: behind port-restricted
// NATs the helper sees each device at its router's address and port, an
// unsolicited packet does not pass, and the helper's notices make the two
// devices punch at once and meet; behind symmetric NATs punching does not. Needs root (skips elsewhere).

#include <gtest/gtest.h>

#include <thread>

#include "velkarond/rendezvous/call_ask.hpp"
#include "velkarond/rendezvous/meet.hpp"
#include "velkarond/tests/nat_pair.hpp"
#include "velkarond/tests/rendezvous_reach_server.hpp"

namespace {

// A namespace of its own: what it brings in stays out of later files of a batch.
namespace rendezvous_reach_nat {

using namespace std::chrono_literals;
using namespace nat_pair;

// Both sides punch at once, each to the other's address as the helper saw it.
void punch_both(Pair& pair, const SocketAddr& to_b, const SocketAddr& to_a) {
    auto a = pair.a().hub();
    auto b = pair.b().hub();
    auto one = a->runtime.spawn(velkarond::rendezvous::punch({to_b}, *a, b->keys->link->public_key()));
    auto two = b->runtime.spawn(velkarond::rendezvous::punch({to_a}, *b, a->keys->link->public_key()));
    (void)a->runtime.block_on(one.join());
    (void)b->runtime.block_on(two.join());
}

TEST(RendezvousReachNat, PortRestrictedKeepsPortsAndNoticesMeet) {
    Pair pair(Nat::PortRestricted);
    if (const auto why = pair.unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(pair.start(), std::nullopt);
    const auto& a_link = pair.a().link();
    const auto& b_link = pair.b().link();
    // Unsolicited: router a drops it and keeps nothing.
    EXPECT_NE(dial(pair.b(), pair.a(), at(router_a_ip), 1500ms), std::nullopt);
    EXPECT_FALSE(pair.b().hub()->sessions->is_online(a_link));

    ASSERT_EQ(pair.join_helper(), std::nullopt);
    auto helper = pair.helper().hub();
    // The helper admits each session a moment after the dial returns.
    EXPECT_TRUE(own_devices::until([&] { return helper->sessions->session_addr(a_link) == at(router_a_ip); }));
    EXPECT_TRUE(own_devices::until([&] { return helper->sessions->session_addr(b_link) == at(router_b_ip); }));
    // Each joins, presents and asks; the helper's notices start the other's
    // meeting, and both punching at once meet through the routers.
    EXPECT_TRUE(own_devices::until([&] { return pair.a().hub()->sessions->is_direct_ip(b_link); }));
    EXPECT_EQ(pair.a().hub()->sessions->session_addr(b_link), at(router_b_ip));
}

TEST(RendezvousReachNat, SymmetricGivesEveryFlowItsOwnPort) {
    Pair pair(Nat::Symmetric);
    if (const auto why = pair.unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(pair.start(), std::nullopt);
    ASSERT_EQ(pair.join_helper(), std::nullopt);
    auto helper = pair.helper().hub();
    std::optional<SocketAddr> seen_a, seen_b;
    ASSERT_TRUE(own_devices::until([&] {
        seen_a = helper->sessions->session_addr(pair.a().link());
        seen_b = helper->sessions->session_addr(pair.b().link());
        return seen_a && seen_b;
    }));
    punch_both(pair, *seen_b, *seen_a);
    EXPECT_FALSE(pair.a().hub()->sessions->is_online(pair.b().link()));
    EXPECT_FALSE(pair.b().hub()->sessions->is_online(pair.a().link()));
}

// The three hubs with the helper's double, joined to the helper, each
// presented to it; then a asks it where b is.
void meet_through_helper(Pair& pair, std::shared_ptr<reach_server::Double>& helper_side) {
    ASSERT_EQ(pair.start([](velkarond::daemon::Daemon& hub) { reach_server::install(hub); }), std::nullopt);
    helper_side = std::static_pointer_cast<reach_server::Double>(pair.helper().hub()->net->rendezvous);
    ASSERT_EQ(pair.join_helper(), std::nullopt);
    for (auto* d : {&pair.a(), &pair.b()}) {
        auto hub = d->hub();
        auto helper = hub->sessions->session(pair.helper().link());
        ASSERT_TRUE(helper);
        hub->runtime.block_on(velkarond::rendezvous::present(*hub, helper));
    }
    ASSERT_TRUE(own_devices::until([&] { return pair.helper().hub()->net->presence->own_live().size() == 2; }));
    auto a = pair.a().hub();
    a->runtime.block_on(velkarond::rendezvous::ask(*a, a->sessions->session(pair.helper().link())));
}

TEST(RendezvousReachNat, OwnDevicesMeetDirectlyBehindPortRestrictedNats) {
    Pair pair(Nat::PortRestricted);
    if (const auto why = pair.unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::shared_ptr<reach_server::Double> helper;
    meet_through_helper(pair, helper);
    const auto b_link = pair.b().link();
    auto a = pair.a().hub();
    ASSERT_TRUE(own_devices::until([&] { return a->sessions->is_direct_ip(b_link); }));
    EXPECT_FALSE(a->sessions->session(b_link)->is_relayed());
    EXPECT_EQ(helper->relays.load(), 0);
}

TEST(RendezvousReachNat, BehindSymmetricNatsTheSmallerLinkKeyRelays) {
    Pair pair(Nat::Symmetric);
    if (const auto why = pair.unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::shared_ptr<reach_server::Double> helper;
    meet_through_helper(pair, helper);
    auto& smaller = velkarond::rendezvous::relays_first(pair.a().link(), pair.b().link()) ? pair.a() : pair.b();
    auto& larger = &smaller == &pair.a() ? pair.b() : pair.a();
    ASSERT_TRUE(own_devices::until([&] { return smaller.hub()->sessions->is_online(larger.link()); }));
    const auto session = smaller.hub()->sessions->session(larger.link());
    EXPECT_TRUE(session->is_relayed());
    EXPECT_FALSE(session->incoming());
    EXPECT_EQ(helper->relays.load(), 1);
}

}  // namespace rendezvous_reach_nat
}  // namespace
