// People and a host. Cy's device on the outside LAN is its own host, and
// the invitation it makes after that names it at the host's address: Ada,
// behind a NAT router, takes it up. Cy then hosts Ada; Bea, behind a second
// router, knows Ada, and with nothing but Cy's device between them, Bea's
// laptop meets Ada relayed through Cy within 5 s, while it pulls from Ada's
// host every second over the same session, and both sides show the relay.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <thread>

#include "velkarond/tests/devices/bed.hpp"
#include "velkarond/tests/devices/people.hpp"

namespace {

using namespace testbed;

using JourneyHost = Bed;

namespace journey_host {

// Makes `d` its own host at its address on the LAN; empty, or what failed.
std::string host_at(const Device& d, const std::string& ip) {
    table::HostArgs host;
    host.addresses = std::vector<std::string>{ip + ":" + std::to_string(PORT)};
    auto hosted = d.ask<table::HostReply>(host);
    if (!hosted) return "host: " + hosted.error().text;
    if (hosted->hosts.size() != 1 || hosted->hosts[0].addresses != *host.addresses) return "host: not at " + ip;
    return {};
}

// The first device of the contact that `d` shows in session, when one is.
std::optional<table::SessionDevice> in_session(const Device& d, const ShortId& who) {
    table::ContactStatusArgs args;
    args.who = ref_of(who);
    auto got = d.ask<table::ContactStatusReply>(args);
    if (!got) return std::nullopt;
    for (const auto& s : got->devices) {
        if (s.online) return s;
    }
    return std::nullopt;
}

// How many reach records of the contact `d` holds.
std::size_t their_reach(const Device& d, const ShortId& who) {
    table::ContactStatusArgs args;
    args.who = ref_of(who);
    auto got = d.ask<table::ContactStatusReply>(args);
    return got ? got->their_reach.size() : 0;
}

// Whether the session is relayed through the relay as `through` names it.
bool relayed(const std::optional<table::SessionDevice>& s, const std::function<bool(const std::string&)>& through) {
    return s && s->route == "relay" && s->through && through(*s->through);
}

}  // namespace journey_host

using namespace journey_host;

TEST_F(JourneyHost, AnInvitationMadeAfterHostIsTakenUp) {
    const int outside = lab.lan();
    const int home = lab.lan_behind(outside);
    auto& cy = device("cy", outside);
    auto& ada = device("ada", home);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(set_up(cy, "Cy"), "");
    ASSERT_EQ(set_up(ada, "Ada"), "");
    ASSERT_EQ(host_at(cy, ip_of(cy, outside)), "");

    // The invitation names the host's address; Ada's device dials it
    // through the router and finds the device it names there.
    auto met = meet(cy, "Cy", ada, "Ada");
    ASSERT_TRUE(met) << met.error();
    EXPECT_TRUE(eventually([&] { return talks_with(cy, met->first) && talks_with(ada, met->second); }));
}

// The optimised program meets through the host within 5 s; the sanitizer
// tree's program runs several times slower, and on a loaded machine its
// meeting has taken just over 5 s, so there the bound only catches a hang.
const std::chrono::seconds MEET_WITHIN{sanitized() ? 15 : 5};

TEST_F(JourneyHost, TwoPeopleBehindTwoNatsMeetThroughAHostWithinFiveSeconds) {
    // The devices log their hosting and rendezvous steps in full: a slow
    // meeting is read from the presents, looks and answers they log.
    ::setenv("VELKARON_BED_LOG", "info,velkarond::hosting=debug,velkarond::rendezvous=debug", 0);
    const int outside = lab.lan();
    const int ada_home = lab.lan_behind(outside, nat_rules::Nat::Symmetric);
    const int bea_home = lab.lan_behind(outside, nat_rules::Nat::Symmetric);
    auto& cy = device("cy", outside);
    auto& ada = device("ada", ada_home);
    auto& desk = device("beadesk", outside);
    auto& laptop = device("bealap", bea_home);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(set_up(cy, "Cy"), "");
    ASSERT_EQ(set_up(ada, "Ada"), "");
    // The laptop types the code the desk shows, at the desk's address.
    one_person({&laptop, &desk}, "Bea", nullptr, Find::ByAddress);
    ASSERT_FALSE(HasFailure());

    // Cy hosts itself, then Ada, with room for relays.
    ASSERT_EQ(host_at(cy, ip_of(cy, outside)), "");
    auto cy_ada = meet(cy, "Cy", ada, "Ada");
    ASSERT_TRUE(cy_ada) << cy_ada.error();
    const auto [ada_at_cy, cy_at_ada] = *cy_ada;
    table::HostOfferArgs offer;
    offer.envelopes = 10;
    offer.relay_mb = 50;
    offer.devices = std::vector<std::string>{"cy"};
    // Ada's next pass presents her device to Cy's at once, and Cy refuses it
    // while the acceptance has not reached it yet; a refused device presents
    // again only 30 s later. Once Cy serves her, Ada's device is told of a
    // network change, after which its next pass presents again.
    ASSERT_EQ(host_contact(cy, ada_at_cy, ada, cy_at_ada, offer), "");
    table::NetworkChangedArgs changed;
    changed.why = "the host serves this person now";
    auto told = ada.ask<table::Checking>(changed);
    ASSERT_TRUE(told) << told.error();

    // Bea's desk invites Ada; once Bea's laptop knows where Ada is reached,
    // the desk goes, and nothing is left between them but Cy's device.
    auto bea_ada = meet(desk, "Bea", ada, "Ada");
    ASSERT_TRUE(bea_ada) << bea_ada.error();
    const auto [ada_id, bea] = *bea_ada;
    ASSERT_TRUE(eventually([&] { return all_list({&laptop}, "Ada") && their_reach(laptop, ada_id) > 0; }))
        << "the laptop does not know where Ada is reached";
    ASSERT_EQ(desk.stop(), "");
    // Pulls from Ada's host every second, beside the look.
    laptop.add_env("VELKARON_TEST_PULL_SECS=1");
    // Cy refuses a token holder's second connect within one second, and the
    // laptop gives up that look for 30 s; its last look before the stop may
    // have asked Cy just then, so it starts again 2 s after it stopped.
    ASSERT_EQ(laptop.stop(), "");
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(laptop.start(), "");

    const auto start = Clock::now();
    table::ContactStatusArgs look;
    look.who = ref_of(ada_id);
    look.look = true;
    (void)laptop.ask<table::ContactStatusReply>(look);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(MEET_WITHIN - (Clock::now() - start));
    const auto theirs = [](const std::string& t) { return t == "their host"; };
    EXPECT_TRUE(eventually([&] { return relayed(in_session(laptop, ada_id), theirs); }, std::max(left, 0ms)))
        << "the laptop does not show Ada relayed through her host within " << MEET_WITHIN.count() << " s";
    std::cerr << "met through the host in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() << " ms\n";
    // Ada's side names the relay by its key: Cy is no host of Bea's.
    const std::regex key("[0-9a-f]{64}");
    EXPECT_TRUE(eventually([&] {
        return relayed(in_session(ada, bea), [&](const std::string& t) { return std::regex_match(t, key); });
    })) << "Ada's device does not show Bea's laptop relayed through Cy's key";
}

}  // namespace
