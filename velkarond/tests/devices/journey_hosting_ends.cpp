// A hosting ends under a relay it let open. Ada, Bo and Dee each sit behind
// a router that maps ports at random; Cy's device on the outside hosts Bo
// and Dee, and Ada, whom Cy does not know, knows both. Ada knows Bo first
// and reaches him through Cy, so her one session with Cy is let in by Bo's
// token. She then meets Dee on a LAN of their own and, once that is gone,
// reaches her over the same session with Cy, relayed under Dee's token,
// and they write both ways. Cy ends Dee's hosting: the relay under Dee's
// token ends, and Ada and Dee each close the session it carried, while
// Ada's session with Bo stays the same session and carries messages both
// ways; Ada's next look for Dee is refused at Cy.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "velkarond/tests/devices/shared_host.hpp"

namespace {

using namespace testbed;

using JourneyHostingEnds = SharedHostBed;

namespace journey_hosting_ends {

// Whether `d` shows the contact relayed through the host their reach
// record names.
bool through_their_host(const Device& d, const ShortId& who) {
    const auto s = SharedHostBed::in_session(d, who);
    return s && s->route == "relay" && s->through == "their host";
}

// Whether the last look has a step saying `what`.
bool looked_and(const table::ContactStatusReply& s, const std::string& what) {
    return std::ranges::any_of(s.last_look, [&](const table::Step& step) { return step.text.find(what) != std::string::npos; });
}

std::string steps_of(const table::ContactStatusReply& s) {
    std::string out;
    for (const auto& step : s.last_look) out += "  " + step.text + "\n";
    return out;
}

}  // namespace journey_hosting_ends

using namespace journey_hosting_ends;

TEST_F(JourneyHostingEnds, ARelayUnderAnEndedHostingEndsAndTheOtherTokensRelayStays) {
    ::setenv("VELKARON_BED_LOG",
             "info,velkarond::hosting=debug,velkarond::rendezvous=debug,velkarond::mailbox=debug", 1);
    start_four();
    if (HasFatalFailure()) return;
    auto& ada = *this->ada;
    auto& bo = *this->bo;
    auto& dee = *this->dee;

    // Ada meets Bo on the outside LAN, and Cy hosts Bo and Dee.
    for (Device* d : {&ada, &bo}) lab.attach(host_of(*d), outside);
    ASSERT_TRUE(lab.ok()) << lab.unavailable();
    meet_on(outside, ada, "Ada", bo, "Bo", bo_at_ada, ada_at_bo);
    if (HasFatalFailure()) return;
    host_at_cy(bo, "Bo", bo_at_cy);
    if (HasFatalFailure()) return;
    host_at_cy(dee, "Dee", dee_at_cy);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return !status(ada, bo_at_ada).their_reach.empty(); }))
        << "Bo's reach records did not reach Ada";

    // Behind their routers alone from now on. Ada starts again once Bo is
    // present at Cy's; the only token she holds is Bo's, so her session
    // with Cy is let in by it.
    for (Device* d : {&ada, &bo}) ASSERT_TRUE(lab.detach(host_of(*d), outside)) << d->name();
    ASSERT_EQ(ada.stop(), "");
    ASSERT_EQ(bo.restart(), "");
    ASSERT_TRUE(eventually([&] { return present_at_cy(bo, bo_at_cy); })) << "Bo's device is not present at Cy's";
    ASSERT_EQ(ada.start(), "");

    // Messages both ways between a pair in session, each shown within the
    // deadline.
    int round = 0;
    const auto write_both_ways = [&](Device& a, const ShortId& b_at_a, Device& b, const ShortId& a_at_b) {
        ++round;
        for (const auto& [from, to, id, back] :
             {std::tuple{&a, &b, b_at_a, a_at_b}, std::tuple{&b, &a, a_at_b, b_at_a}}) {
            const std::string text = from->name() + " to " + to->name() + ", round " + std::to_string(round);
            auto said = say(*from, id, text);
            ASSERT_TRUE(said) << said.error();
            EXPECT_TRUE(eventually([&] { return shows(*to, back, text); }))
                << to->name() << " does not show \"" << text << "\"";
        }
    };

    ASSERT_TRUE(eventually([&] { return through_their_host(ada, bo_at_ada) && online(bo, ada_at_bo); }))
        << "Ada and Bo do not meet through Cy:\n" << steps_of(status(ada, bo_at_ada));
    write_both_ways(ada, bo_at_ada, bo, ada_at_bo);
    if (HasFatalFailure()) return;
    // When this session with Bo is still the same at the end, no second
    // session with Cy replaced the one Bo's relay runs over.
    const auto bo_session = in_session(ada, bo_at_ada);
    ASSERT_TRUE(bo_session && bo_session->open_for_s.has_value()) << "Ada's session with Bo did not stay";
    const auto bo_since = Clock::now() - std::chrono::seconds(*bo_session->open_for_s);

    // Ada meets Dee on a LAN of their own, which leaves Ada's way to Cy
    // as it was, and learns where Dee is reached; then they go.
    const int meeting = lab.lan();
    for (Device* d : {&ada, &dee}) lab.attach(host_of(*d), meeting);
    ASSERT_TRUE(lab.ok()) << lab.unavailable();
    meet_on(meeting, ada, "Ada", dee, "Dee", dee_at_ada, ada_at_dee);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return !status(ada, dee_at_ada).their_reach.empty(); }))
        << "Dee's reach records did not reach Ada";
    for (Device* d : {&ada, &dee}) ASSERT_TRUE(lab.detach(host_of(*d), meeting)) << d->name();
    ASSERT_TRUE(eventually([&] { return !online(ada, dee_at_ada) && !online(dee, ada_at_dee); }))
        << "the direct session of Ada and Dee does not close";

    // Ada looks for Dee at once and reaches her over the session Bo's
    // token let in, relayed under Dee's token.
    ASSERT_TRUE(eventually([&] { return present_at_cy(dee, dee_at_cy); })) << "Dee's device is not present at Cy's";
    table::ContactStatusArgs look;
    look.who = ref_of(dee_at_ada);
    look.look = true;
    (void)ada.ask<table::ContactStatusReply>(look);
    ASSERT_TRUE(eventually([&] { return through_their_host(ada, dee_at_ada) && online(dee, ada_at_dee); }))
        << "Ada and Dee do not meet through Cy:\n" << steps_of(status(ada, dee_at_ada));
    write_both_ways(ada, dee_at_ada, dee, ada_at_dee);
    if (HasFatalFailure()) return;

    // Cy ends Dee's hosting: the relay under her token ends, and the
    // session it carried goes unanswered on both sides, which close it.
    table::HostEndArgs end;
    end.who = ref_of(dee_at_cy);
    auto ended = cy->ask<table::HostEndReply>(end);
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_TRUE(ended->ended);
    const auto ended_at = Clock::now();
    auto said = say(ada, dee_at_ada, "Ada, as Dee's hosting ends");
    ASSERT_TRUE(said) << said.error();
    ASSERT_TRUE(eventually([&] { return !online(ada, dee_at_ada) && !online(dee, ada_at_dee); }))
        << "the session relayed under the ended hosting's token lives on";
    std::cerr << "the relayed session with Dee closed "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended_at).count()
              << " ms after the hosting ended\n";

    // Bo's relay, under Bo's token, and the session with Cy it runs over
    // stay: still the session from before, and it carries messages.
    const auto bo_now = in_session(ada, bo_at_ada);
    ASSERT_TRUE(bo_now && through_their_host(ada, bo_at_ada)) << "Ada's session with Bo went";
    const auto open_since = Clock::now() - std::chrono::seconds(bo_now->open_for_s.value_or(0));
    // Whole seconds on both readings.
    EXPECT_LE(open_since, bo_since + std::chrono::seconds(2)) << "Ada's session with Bo is a new one";
    write_both_ways(ada, bo_at_ada, bo, ada_at_bo);
    if (HasFatalFailure()) return;

    // A new relay under the ended token is refused: Ada's next look asks
    // Cy under Dee's token and is turned away. Dee takes Cy out of her
    // reach records once she hears the hosting ended; where that reached
    // Ada before the relay ended, Ada names no host of hers to ask.
    (void)ada.ask<table::ContactStatusReply>(look);
    table::ContactStatusReply last;
    const bool refused = eventually([&] {
        last = status(ada, dee_at_ada);
        return (looked_and(last, "it refused the token") || last.their_reach.empty()) && !last.looking;
    });
    EXPECT_TRUE(refused) << "Ada's look for Dee is not refused at Cy:\n" << steps_of(last);
    if (refused && !looked_and(last, "it refused the token"))
        std::cerr << "Dee's reach records reached Ada without Cy before the relay ended\n";
    EXPECT_FALSE(online(ada, dee_at_ada)) << "Ada reached Dee after her hosting ended";
}

}  // namespace
