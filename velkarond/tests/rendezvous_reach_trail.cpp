// A reach's trail, in order: the look's opening note, the own-device phase,
// the known paths, then the sweep; and reach_now, which waits 12 s at most
// for a reach that takes longer.

#include <gtest/gtest.h>

#include <atomic>

#include "crypto/hybrid.hpp"
#include "crypto/random.hpp"
#include "platform/timer.hpp"
#include "velkarond/rendezvous/reach.hpp"
#include "velkarond/rendezvous/reach_people.hpp"
#include "velkarond/rendezvous/reach_state.hpp"
#include "velkarond/tests/own_devices.hpp"

namespace {

using namespace std::chrono_literals;
namespace rv = velkarond::rendezvous;
using velkarond::daemon::Key32;

// A hub alone, and a person whose log it does not hold with one known
// device whose path leads nowhere.
class RendezvousReachTrail : public ::testing::Test {
  protected:
    void SetUp() override {
        (void)me.make_keys();
        ASSERT_TRUE(me.start().has_value());
        hub = me.hub();
        auto& links = rv::links_of(*hub);
        links.devices_of = [this](const Key32& p) {
            return p == person ? std::vector<rv::KnownDevice>{{device, theirs.public_key()}}
                               : std::vector<rv::KnownDevice>{};
        };
        links.path = [this](const Key32& d) -> std::optional<velkarond::SocketAddr> {
            if (d != device) return std::nullopt;
            return velkarond::SocketAddr::v4(127, 0, 0, 1, 9);
        };
        links.sweep = [this](const Key32& p) -> asio::awaitable<void> {
            auto h = hub;
            rv::state::step(*h, p, rv::mark::note, "probing this network: 253 addresses, port 7171");
            while (hold_sweep.load()) co_await velkaron_platform::timer::sleep(20ms);
        };
    }

    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& s : hub->rendezvous->trail(person).steps) out.push_back(s.text);
        return out;
    }

    own_devices::Device me{"me"};
    std::shared_ptr<velkarond::daemon::Daemon> hub;
    Key32 person = velkaron_crypto::random::random_bytes<32>();
    Key32 space = velkaron_crypto::random::random_bytes<32>();
    Key32 device = velkaron_crypto::random::random_bytes<32>();
    velkaron_crypto::hybrid::HybridKeyPair theirs = velkaron_crypto::hybrid::HybridKeyPair::generate();
    std::atomic<bool> hold_sweep{false};
};

TEST_F(RendezvousReachTrail, StepsComeInThePhasesOrder) {
    hub->runtime.block_on(rv::reach(hub, person, space));
    const auto steps = texts();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0], "looking for them: 0 hosts named in your space, 0 addresses to try");
    EXPECT_EQ(steps[1], "every device of theirs reached already");
    EXPECT_TRUE(steps[2].starts_with("their " + velkarond::daemon::short_device(device) +
                                     ": not at its known path 127.0.0.1:9: "))
        << steps[2];
    EXPECT_EQ(steps[3], "probing this network: 253 addresses, port 7171");
    // The look is over: a second reach runs again and begins a new look.
    hub->runtime.block_on(rv::reach(hub, person, space));
    EXPECT_EQ(texts().size(), 4u);
}

TEST_F(RendezvousReachTrail, ReachNowWaitsTwelveSecondsAtMost) {
    hold_sweep = true;
    const auto begun = std::chrono::steady_clock::now();
    const bool in_touch = hub->runtime.block_on(rv::reach_now(hub, person, space));
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_FALSE(in_touch);
    EXPECT_GE(took, rv::reach_now_limit);
    // The reach goes on: a second one now starts nothing.
    EXPECT_FALSE(rv::state::begin_looking(*hub, person).has_value());
    // Released, the reach ends and lets go of the look.
    hold_sweep = false;
    EXPECT_TRUE(own_devices::until([&] { return rv::state::begin_looking(*hub, person).has_value(); }));
    EXPECT_LT(took, rv::reach_now_limit + 3s);
}

}  // namespace
