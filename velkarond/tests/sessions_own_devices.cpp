// Two running hubs of one person on loopback, each with the other's
// address in its `peers`: they admit each other as own devices, come back
// together after one restarts, and a network change dials a device at once
// that its back-off would have left alone.

#include <gtest/gtest.h>

#include <filesystem>

#include "velkarond/tests/own_devices.hpp"

namespace {

using namespace own_devices;
using velkarond::daemon::PeerKind;
namespace peer = velkarond::daemon::peer;

class OwnDevicesOnLoopback : public ::testing::Test {
  protected:
    void SetUp() override {
        make_one_identity(a, b);
        auto started = a.start();
        ASSERT_TRUE(started) << started.error().message();
        started = b.start();
        ASSERT_TRUE(started) << started.error().message();
        b_address = b.address();
        ASSERT_FALSE(b_address.empty());
        a.hub()->config()->peers = {b_address};
        b.hub()->config()->peers = {a.address()};
    }

    // Whether `from` holds a session with `to`, admitted as `to`'s own device.
    static bool own_session(const Device& from, const Device& to) {
        return from.hub()->sessions->session_kind(to.link()) == PeerKind(peer::Own{to.device()});
    }

    Device a{"own-a"};
    Device b{"own-b"};
    std::string b_address;
};

TEST_F(OwnDevicesOnLoopback, AdmitEachOtherAsOwnAndMeetAgainAfterARestart) {
    ASSERT_TRUE(until([&] { return own_session(a, b) && own_session(b, a); }));

    b.stop();
    ASSERT_TRUE(until([&] { return !a.hub()->sessions->is_online(b.link()); }));
    // Started again on its port; whichever dials first, both sides admit
    // the other as their own device once more.
    auto started = b.start(b_address);
    ASSERT_TRUE(started) << started.error().message();
    b.hub()->config()->peers = {a.address()};
    EXPECT_TRUE(until([&] { return own_session(a, b) && own_session(b, a); }));
}

TEST_F(OwnDevicesOnLoopback, ANetworkChangeDialsAtOnceWhatTheBackOffHeldBack) {
    ASSERT_TRUE(until([&] { return own_session(a, b); }));
    b.stop();
    auto& sessions = *a.hub()->sessions;
    ASSERT_TRUE(until([&] { return !sessions.is_online(b.link()) && !sessions.dialling(b.device()); }));
    // A device that has failed for long: not due again for an hour (or for
    // the longest back-off, when an attempt under way failed meanwhile).
    sessions.set_backoff(b.device(), sessions.clock.mono() + 1h, 1h);
    ASSERT_TRUE(until([&] { return !sessions.dialling(b.device()); }));
    ASSERT_GE(sessions.dialled(b.device()).second, std::chrono::minutes(20));

    // Back without any address of `a` (no peers, an empty peer book), so
    // only `a` can bring them together.
    std::filesystem::remove(b.paths().peers());
    auto started = b.start(b_address);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(b.hub()->config()->peers.empty());

    (void)sessions.network_changed("told");
    EXPECT_EQ(std::nullopt, sessions.dialled(b.device()).second);
    EXPECT_TRUE(until([&] { return own_session(a, b) && own_session(b, a); }));
}

}  // namespace
