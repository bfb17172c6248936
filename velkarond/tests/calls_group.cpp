// Group calls on "Walk" between three people's running hubs (see
// calls_walk.hpp), driven through their control sockets.

#include <gtest/gtest.h>

#include <thread>

#include "crypto/random.hpp"
#include "velkarond/calls/group_entry.hpp"
#include "velkarond/calls/links.hpp"
#include "velkarond/calls/mesh_frame.hpp"
#include "velkarond/calls/send.hpp"
#include "velkarond/calls/serve.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/tests/calls_walk.hpp"

namespace calls_group_test {

using namespace std::chrono_literals;
namespace table = velkaron_interface::table;
using calls_people::until;
using calls_walk::Person;

class CallsGroup : public calls_walk::Walk {};

// B is the only one with a link to both others in this story: C hears of A's call because B passes
// the ring on, and A goes live because B answered. C answers last and must land in the same call,
// not in a second one.
TEST_F(CallsGroup, ARingPassesThroughBAndTheAnswersMakeOneCall) {
    ASSERT_EQ(start_walk(a), "done");
    EXPECT_EQ(state(a), "calling");
    EXPECT_EQ(start_walk(a), "you are already on a call");
    ASSERT_TRUE(shows(b, "ringing"));
    ASSERT_TRUE(shows(c, "ringing")) << "B passes A's ring on to C";
    EXPECT_EQ(done(b, table::CallAnswerArgs{}), "done");
    EXPECT_TRUE(shows(b, "live"));
    EXPECT_TRUE(shows(a, "live")) << "B's link makes A's call live";
    EXPECT_EQ(done(c, table::CallAnswerArgs{}), "done");
    EXPECT_TRUE(shows(c, "live"));
    // A person with no call gives sixteen zero bytes instead of a failed read, so the comparisons
    // below rest on all three having been seen live first.
    const auto ids = [&](Person& p) {
        const auto shown = call(p);
        return shown ? shown->id : std::array<std::uint8_t, 16>{};
    };
    EXPECT_EQ(ids(a), ids(b));
    EXPECT_EQ(ids(b), ids(c));
    EXPECT_EQ(done(a, table::CallEndArgs{}), "done");
    EXPECT_TRUE(shows(a, ""));
}

// Declining uses the same request as hanging up. What it does depends on the state of the person
// asking: B is only being rung, so B's own ring goes and A keeps calling.
TEST_F(CallsGroup, DecliningARingEndsItHereOnly) {
    ASSERT_EQ(start_walk(a), "done");
    ASSERT_TRUE(shows(b, "ringing"));
    EXPECT_EQ(done(b, table::CallEndArgs{}), "done");
    EXPECT_TRUE(shows(b, ""));
    EXPECT_EQ(state(a), "calling");
}

// Here the caller sends the request instead. With nobody joined there is no call left to keep, so
// A's group table must end up empty as well, not just the call its clients are shown.
TEST_F(CallsGroup, EndingARingNobodyJoinedTellsTheRungDevices) {
    ASSERT_EQ(start_walk(a), "done");
    ASSERT_TRUE(shows(b, "ringing"));
    EXPECT_EQ(done(a, table::CallEndArgs{}), "done");
    EXPECT_TRUE(shows(a, ""));
    EXPECT_TRUE(shows(b, "")) << "B, rung by A, got an end signal";
    EXPECT_TRUE(velkarond::calls::groups(*a.hub().calls, [](const auto& t) { return t.empty(); })) << "A left";
}

TEST_F(CallsGroup, GoingAlreadySignalsMarkAtMostFourCalls) {
    ASSERT_EQ(start_walk(a), "done");
    const auto sessions = b.hub().sessions->sessions_of(a.id);
    ASSERT_FALSE(sessions.empty());
    const auto* link = sessions.front()->link();
    ASSERT_TRUE(link);
    // Counts in A's table, since A receives the signals that B sends below.
    const auto marked = [&] {
        return velkarond::calls::groups(*a.hub().calls, [](const velkarond::calls::GroupTable& table) {
            return static_cast<std::size_t>(std::ranges::count_if(
                table, [](const auto& e) { return e.second.switch_to.has_value(); }));
        });
    };
    // Every pass draws a random id, so each signal names another call. Signals arrive some time
    // after the send returns, so inside the loop only the upper bound can be checked; the exact
    // count is waited for afterwards.
    for (int i = 0; i < 100; ++i) {
        velkarond::calls::CallId id{};
        velkaron_crypto::random::fill_random(id);
        const velkarond::calls::Signal going{velkarond::calls::kinds::going_already, walk, id, 1, {}, {}};
        ASSERT_TRUE(b.hub().runtime.block_on(velkarond::calls::send(*link, going)));
        EXPECT_LE(marked(), velkarond::calls::most_switch_marks);
    }
    EXPECT_TRUE(until([&] { return marked() == velkarond::calls::most_switch_marks; }));
    // The call A started itself is left as it was by the flood.
    EXPECT_EQ(state(a), "calling");
}

TEST_F(CallsGroup, TwoDevicesStartingTheCallAtOnceEndInOne) {
    std::string from_c;
    // The thread writes from_c through a reference, so it is joined before from_c is read. The
    // join also comes before the first ASSERT: returning early with a joinable thread would end
    // the whole program.
    std::thread other([&] { from_c = start_walk(c); });
    const auto from_a = start_walk(a);
    other.join();
    ASSERT_EQ(from_a, "done");
    ASSERT_EQ(from_c, "done");
    ASSERT_TRUE(shows(b, "ringing"));
    EXPECT_EQ(done(b, table::CallAnswerArgs{}), "done");
    // Whichever call B answered, the other's starter moves over to it.
    std::string seen;
    // Equal ids are asked for as well as three live states, because two separate calls could also
    // show everyone live. Each poll overwrites seen, so a failure prints the last states looked
    // at.
    const bool one = until([&] {
        const auto on_a = call(a);
        const auto on_b = call(b);
        const auto on_c = call(c);
        seen = (on_a ? on_a->state : "none") + "/" + (on_b ? on_b->state : "none") + "/" +
               (on_c ? on_c->state : "none");
        return on_a && on_b && on_c && on_a->state == "live" && on_b->state == "live" && on_c->state == "live" &&
               on_a->id == on_b->id && on_b->id == on_c->id;
    }, 30s);
    // Gives "-" when there is no reply or no ended call. The message that uses it is built only
    // when the expectation fails.
    const auto how = [&](Person& p) {
        auto r = ask<table::CallReply>(p, table::CallArgs{});
        return r && r->ended ? r->ended->how : std::string("-");
    };
    EXPECT_TRUE(one) << "A/B/C: " << seen << " ended " << how(a) << "/" << how(b) << "/" << how(c);
}

// B carries a call for others only while it helps, and at most four; a
// relay of Walk that nobody is on gives way to a new one even then.
TEST_F(CallsGroup, RelaysAreLimitedAndAStaleOneGivesWay) {
    auto& calls = *b.hub().calls;
    // With both other members in session, the refusals below come from the conditions told and not
    // from a lack of people to carry for.
    ASSERT_TRUE(until([&] { return velkarond::groups::member_sessions(b.hub(), walk).size() >= 2; }));
    const auto id_of = [](std::uint8_t n) {
        velkarond::calls::CallId id{};
        id.fill(n);
        return id;
    };
    const auto holds = [&](const velkarond::calls::CallId& id) {
        return velkarond::calls::groups(calls, [&](const velkarond::calls::GroupTable& t) { return t.contains(id); });
    };
    using velkarond::daemon::Key32;
    // Writes the entry straight into the table, past the checks in maybe_carry. The empty own id
    // makes it a relay, not a call B takes part in.
    const auto relay = [&](const velkarond::calls::CallId& id, const Key32& group) {
        velkarond::calls::groups(calls, [&](velkarond::calls::GroupTable& t) {
            t.insert_or_assign(id, velkarond::calls::new_group(group, std::nullopt, false));
        });
    };
    const auto carry = [&](const velkarond::calls::CallId& id) {
        b.hub().runtime.block_on(velkarond::calls::maybe_carry(b.hub(), id, walk));
    };

    // The first flag is external power, the second a metered network. Only (true, false), told
    // last, lets B carry for others.
    b.hub().sessions->conditions.tell(true, true);
    carry(id_of(1));
    EXPECT_FALSE(holds(id_of(1))) << "metered: no relay";
    b.hub().sessions->conditions.tell(false, false);
    carry(id_of(1));
    EXPECT_FALSE(holds(id_of(1))) << "on battery: no relay";
    b.hub().sessions->conditions.tell(true, false);

    // Ids 0x10 to 0x13 for groups 0x90 to 0x93 fill all four places with relays of groups other
    // than Walk.
    for (std::uint8_t g = 0; g < 4; ++g) {
        Key32 other{};
        other.fill(static_cast<std::uint8_t>(0x90 + g));
        relay(id_of(static_cast<std::uint8_t>(0x10 + g)), other);
    }
    carry(id_of(2));
    EXPECT_FALSE(holds(id_of(2))) << "a fifth relay is refused";
    // Put in directly, this one is a fifth despite the limit. Replacing it with id 2 therefore
    // leaves 4 + 1 = 5, and none of the other groups' relays is given up.
    relay(id_of(3), walk);
    carry(id_of(2));
    EXPECT_TRUE(holds(id_of(2))) << "it replaces Walk's relay that nobody is on";
    EXPECT_FALSE(holds(id_of(3)));
    EXPECT_EQ(5u, velkarond::calls::carried(calls)) << "the four of other groups and Walk's new one";
    // A relay of Walk that someone is on stops a new one.
    velkarond::calls::groups(calls, [&](velkarond::calls::GroupTable& t) {
        // A voice heard just now marks the relay as in use, so id 4 finds nothing of Walk's to
        // replace.
        t.at(id_of(2)).tree.heard[velkarond::mesh::voice_of(a.hub().keys->device.signing.public_key())] =
            velkarond::mesh::Clock::now();
    });
    carry(id_of(4));
    EXPECT_FALSE(holds(id_of(4)));
}

}  // namespace calls_group_test
