// One-to-one calls between running hubs, driven through their control
// sockets: Cy rings Ada, whose devices B1 and B2 both ring.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>

#include "velkarond/calls/state.hpp"
#include "velkarond/rendezvous/state.hpp"
#include "velkarond/tests/calls_people.hpp"

namespace calls_one_to_one_test {

using calls_people::table::CallAnswerArgs;
using calls_people::table::CallEndArgs;
using calls_people::until;

// Threads of a runtime held until released; shared with the tasks that
// hold them, which wake after the test has let go.
struct Held {
    std::latch release{1};
    std::atomic<int> count{0};
};
asio::awaitable<void> hold(std::shared_ptr<Held> held) {
    ++held->count;
    held->release.wait();
    co_return;
}

class CallsOneToOne : public calls_people::People {
  protected:
    // Both of Ada's devices ring Cy's call.
    void rung() {
        ASSERT_EQ(ring_ada(), "done");
        EXPECT_EQ(state(cy), "calling");
        ASSERT_TRUE(shows(b1, "ringing"));
        ASSERT_TRUE(shows(b2, "ringing"));
    }
};

TEST_F(CallsOneToOne, AnsweredOnOneDeviceEndsTheOtherAsAnsweredElsewhere) {
    rung();
    EXPECT_EQ(done(b1, CallAnswerArgs{}), "done");
    EXPECT_TRUE(shows(b1, "live"));
    EXPECT_TRUE(shows(cy, "live"));
    EXPECT_TRUE(ends(b2, "answered_elsewhere"));
    // Either side's end ends both as over.
    EXPECT_EQ(done(cy, CallEndArgs{}), "done");
    EXPECT_TRUE(ends(cy, "over"));
    EXPECT_TRUE(ends(b1, "over"));
}

TEST_F(CallsOneToOne, DeclinedOnOneDeviceEndsTheOtherAsDeclinedElsewhere) {
    rung();
    EXPECT_EQ(done(b2, CallEndArgs{}), "done");
    EXPECT_TRUE(ends(b2, "declined"));
    EXPECT_TRUE(ends(cy, "they_declined"));
    EXPECT_TRUE(ends(b1, "declined_elsewhere"));
}

TEST_F(CallsOneToOne, CancellingMissesTheCallOnEveryDevice) {
    rung();
    EXPECT_EQ(done(cy, CallEndArgs{}), "done");
    EXPECT_TRUE(ends(cy, "cancelled"));
    EXPECT_TRUE(ends(b1, "missed"));
    EXPECT_TRUE(ends(b2, "missed"));
}

TEST_F(CallsOneToOne, ABusyDeviceGivesBusyAndTheOtherMisses) {
    // B1 is on a call of its own: it rings Cy first... Cy's ring finds B1's slot taken.
    auto& calls = *b1.hub()->calls;
    velkarond::calls::lock(calls, [](std::optional<velkarond::calls::Call>& slot) {
        slot = velkarond::calls::Call::make({1}, {2}, "elsewhere", {3}, velkarond::calls::State::live, std::nullopt);
    });
    ASSERT_EQ(ring_ada(), "done");
    EXPECT_TRUE(ends(cy, "busy"));
    EXPECT_TRUE(until([&] { return ended(b2) == "missed"; }));
    EXPECT_EQ(state(b1), "live");
}

TEST_F(CallsOneToOne, AnUnansweredRingTimesOutOnBothSides) {
    ::setenv("VELKARON_TEST_RINGS_SECS", "1", 1);
    const auto rang = ring_ada();
    ::unsetenv("VELKARON_TEST_RINGS_SECS");
    ASSERT_EQ(rang, "done");
    EXPECT_TRUE(ends(cy, "not_answered"));
    EXPECT_TRUE(ends(b1, "missed"));
    EXPECT_TRUE(ends(b2, "missed"));
}

TEST_F(CallsOneToOne, ASecondCallWhileOnOneIsRefused) {
    rung();
    EXPECT_EQ(ring_ada(), "you are already on a call");
    EXPECT_EQ(state(cy), "calling");
}

TEST_F(CallsOneToOne, EndingWithNoCallIsDone) {
    EXPECT_EQ(done(cy, CallEndArgs{}), "done");
    EXPECT_EQ(ended(cy), "");
}

TEST_F(CallsOneToOne, CallingOutWhileRingingHereMissesTheRingAndTellsItsCaller) {
    rung();
    calls_people::table::CallStartArgs back;
    back.who = calls_people::id_ref(cy_id);
    ASSERT_EQ(done(b1, back), "done");
    // Cy's ring was given way to: missed here, unless Cy's busy answer to
    // B1's own ring already ended that one.
    const auto first = ended(b1);
    EXPECT_TRUE(first == "missed" || first == "busy") << first;
    EXPECT_TRUE(until([&] { return ended(cy) == "they_declined"; }, 3s)) << "B1 told Cy within 3 s";
    EXPECT_TRUE(ends(b2, "declined_elsewhere"));
    // B1's ring found Cy calling (busy), or rings Cy once Cy's call is over.
    EXPECT_TRUE(until([&] { return state(cy) == "ringing" || ended(b1) == "busy"; }));
}

TEST_F(CallsOneToOne, ADeviceThatReadsNothingIsRungAndReportedSuspect) {
    // B2 keeps its session and does nothing: both threads of its runtime are held.
    auto held = std::make_shared<Held>();
    for (int i = 0; i < 2; ++i) b2.hub()->runtime.spawn(hold(held));
    struct Release {
        Held& held;
        ~Release() { held.release.count_down(); }
    } let_go{*held};
    ASSERT_TRUE(until([&] { return held->count == 2; }));
    const auto b2_key = b2.link();
    ASSERT_EQ(ring_ada(), "done") << "call-start answers after its liveness wait";
    EXPECT_TRUE(cy.hub()->rendezvous->is_suspect(b2_key));
    EXPECT_TRUE(shows(b1, "ringing"));
    EXPECT_EQ(state(cy), "calling");
}

}  // namespace calls_one_to_one_test
