// The asking side against a hostile helper: a connect answer of a thousand
// found records, each naming a wanted device, starts at most 64 meetings.

#include <gtest/gtest.h>

#include <algorithm>

#include "velkarond/rendezvous/call_ask.hpp"
#include "velkarond/rendezvous/reach.hpp"
#include "velkarond/rendezvous/reach_state.hpp"
#include "velkarond/tests/nat_pair.hpp"
#include "velkarond/tests/rendezvous_reach_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace rv = velkarond::rendezvous;
using velkarond::daemon::Key32;

TEST(RendezvousReachBounds, AConnectAnswerStartsAtMost64Meetings) {
    own_devices::Device asking("asking"), helper("helper"), away("away");
    nat_pair::make_identity({&asking, &helper, &away});
    const auto away_link = away.link();
    ASSERT_TRUE(helper.start("127.0.0.1:0", [away_link](velkarond::daemon::Daemon& hub) {
        auto d = reach_server::install(hub);
        d->answer_connect = [away_link](const auto&) {
            // Every record names the device that is away, each at an
            // address of its own where nothing answers.
            std::vector<velkaron_encoding::value::Value> found;
            for (std::uint32_t i = 0; i < 1000; ++i) {
                auto at = velkarond::SocketAddr::v4(127, 9, static_cast<std::uint8_t>(i >> 8),
                                                    static_cast<std::uint8_t>(i), 9);
                found.emplace_back(velkaron_encoding::value::Record().with(1, away_link).with(
                    4, velkaron_encoding::value::Value::list({rv::address_record(at)})));
            }
            return velkaron_encoding::value::Record().with(0, std::uint64_t{2}).with(
                1, velkaron_encoding::value::Value::list(std::move(found)));
        };
    }).has_value());
    ASSERT_TRUE(asking.start().has_value());
    ASSERT_EQ(nat_pair::dial(asking, helper, *velkarond::parse_socket_addr(helper.address())), std::nullopt);
    auto hub = asking.hub();
    ASSERT_EQ(rv::wanted(*hub).count(away_link), 1u);
    hub->runtime.block_on(rv::ask(*hub, hub->sessions->session(helper.link())));
    std::size_t most = 0;
    const auto meetings = [&] {
        const auto now = hub->rendezvous->meetings.lock()->size();
        most = std::max(most, now);
        return now;
    };
    EXPECT_TRUE(own_devices::until([&] { return meetings() == rv::max_found; }));
    EXPECT_TRUE(own_devices::until([&] { return meetings() == 0; }));
    EXPECT_EQ(most, rv::max_found);
}

// A flood of sightings of one person at a hundred places within a second
// gives three attempts; a place where the person was reached before stays
// free of that limit but not of the ten-second spacing.
TEST(RendezvousReachBounds, NearbyTriesHoldAtThreeAMinute) {
    own_devices::Device me("me");
    (void)me.make_keys();
    ASSERT_TRUE(me.start().has_value());
    auto& hub = *me.hub();
    const Key32 person{7};
    int tried = 0;
    for (int i = 0; i < 100; ++i) {
        tried += rv::state::may_try_nearby(hub, person, 0, "10.0.0." + std::to_string(i) + ":7171", false);
    }
    EXPECT_EQ(tried, 3);
    EXPECT_FALSE(rv::state::may_try_nearby(hub, person, 0, "10.0.1.1:7171", false));
    EXPECT_TRUE(rv::state::may_try_nearby(hub, person, 0, "10.0.1.1:7171", true));
    EXPECT_FALSE(rv::state::may_try_nearby(hub, person, 0, "10.0.1.1:7171", true));
    // The other medium and another person have limits of their own.
    EXPECT_TRUE(rv::state::may_try_nearby(hub, person, 1, "bluetooth 00:11:22:33:44:55", false));
    EXPECT_TRUE(rv::state::may_try_nearby(hub, Key32{8}, 0, "10.0.0.1:7171", false));
}

}  // namespace
