// Two people's daemons on a bridge of network namespaces, discovery on:
// each announces its device over multicast DNS with a tag its trusted
// contact recognises, the other's discovery hands the sighting to
// rendezvous, and the two get a session as contacts. Needs root (skips
// elsewhere); nothing leaves the test's namespaces.

#include <gtest/gtest.h>

#include "velkarond/peers/sessions.hpp"
#include "velkarond/rendezvous/state.hpp"
#include "velkarond/tests/bridge_contacts.hpp"

namespace {

using namespace bridge_contacts;

// Whether the hub has a session with the peer as the person's contact.
bool in_touch(Daemon& hub, const Key32& person, const Key32& peer) {
    for (const auto& [who, session] : hub.sessions->contacts_in_touch()) {
        if (who == person && session->peer_key() == peer && !session->is_closed()) return true;
    }
    return false;
}

// The nearby steps of the person's trail on the hub.
std::vector<std::string> nearby_steps(Daemon& hub, const Key32& person) {
    std::vector<std::string> out;
    for (const auto& s : hub.rendezvous->trail(person).nearby) out.push_back(s.text);
    return out;
}

class DiscoveryNearBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = unavailable(); !why.empty()) GTEST_SKIP() << why;
        names = spaces.bridged(2);
        if (names.size() != 2) GTEST_SKIP() << "network namespaces could not be made";
        alice = std::make_unique<BridgePerson>(names[0], "alice");
        bob = std::make_unique<BridgePerson>(names[1], "bob");
        ASSERT_TRUE(alice->entered() && bob->entered());
        ASSERT_EQ(alice->make_identity("Alice"), std::nullopt);
        ASSERT_EQ(bob->make_identity("Bob"), std::nullopt);
    }

    netns_test::Namespaces spaces;
    std::vector<std::string> names;
    std::unique_ptr<BridgePerson> alice, bob;
};

TEST_F(DiscoveryNearBridge, ATrustedContactAnnouncedNearbyIsReached) {
    ASSERT_EQ(befriend(*alice, *bob), std::nullopt);
    ASSERT_EQ(alice->start(ip_of(0)), std::nullopt);
    ASSERT_EQ(bob->start(ip_of(1)), std::nullopt);
    auto a = alice->hub();
    auto b = bob->hub();
    // Each sees the other's tag; whichever dial wins writes its step (the
    // other may find the device reached already), just after the session
    // is handed to the hub.
    const auto said = [](BridgePerson& p, const std::string& ip) {
        const auto& at = p.hub()->endpoint.udp_addr();
        return "their " + velkarond::daemon::short_device(p.hub()->keys->device.signing.public_key()) +
               ": found on the local network at " + ip + ":" + std::to_string(at->port);
    };
    const auto found = [&](Daemon& hub, const Key32& person, const std::string& step) {
        const auto steps = nearby_steps(hub, person);
        return std::ranges::find(steps, step) != steps.end();
    };
    const bool met = until([&] {
        return in_touch(*a, bob->id(), bob->link()) && in_touch(*b, alice->id(), alice->link()) &&
               (found(*a, bob->id(), said(*bob, ip_of(1))) || found(*b, alice->id(), said(*alice, ip_of(0))));
    });
    EXPECT_TRUE(met) << "alice's steps: " << ::testing::PrintToString(nearby_steps(*a, bob->id()))
                     << "; bob's steps: " << ::testing::PrintToString(nearby_steps(*b, alice->id()));
}

}  // namespace
