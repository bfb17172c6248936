// One host for two people. Ada, Bo and Dee each sit behind a router that
// maps ports at random; Cy's always-on device on the outside hosts Bo and
// Dee, and Ada, whom Cy does not know, knows both. Through Cy's device
// alone every pair meets and writes both ways within 10 s; so do the two
// left while Bo's, then Dee's, device is offline, and what is written to
// it meanwhile waits at Cy's and shows within 10 s of its start, after
// which it talks with both again (Ada on her next look).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "velkarond/tests/devices/bed.hpp"
#include "velkarond/tests/devices/people.hpp"

namespace {

using namespace testbed;

using JourneySharedHost = Bed;

namespace journey_shared_host {

const std::chrono::seconds WITHIN{sanitized() ? 30 : 10};
// Ada names no host, so a hosted device that starts again has no way to
// her: she meets it on her next look, and looks for someone missing every
// 30 s.
const std::chrono::seconds NEXT_LOOK{sanitized() ? 60 : 45};

table::ContactStatusReply status(const Device& d, const ShortId& who) {
    table::ContactStatusArgs args;
    args.who = ref_of(who);
    auto got = d.ask<table::ContactStatusReply>(args);
    return got ? *got : table::ContactStatusReply{};
}

bool online(const Device& d, const ShortId& who) {
    return std::ranges::any_of(status(d, who).devices, [](const table::SessionDevice& s) { return s.online; });
}

bool shows(const Device& d, const ShortId& who, const std::string& text) {
    return message_of(messages(d, who), text).has_value();
}

}  // namespace journey_shared_host

using namespace journey_shared_host;

TEST_F(JourneySharedHost, ThreePeopleBehindThreeNatsShareOneHost) {
    // What a failure prints: the looks, hosting and mailbox steps.
    // Hosting's debug lines also tell when a hosted device is present.
    ::setenv("VELKARON_BED_LOG",
             "info,velkarond::hosting=debug,velkarond::rendezvous=debug,velkarond::mailbox=debug", 1);
    const int outside = lab.lan();
    const int ada_home = lab.lan_behind(outside, nat_rules::Nat::Symmetric);
    const int bo_home = lab.lan_behind(outside, nat_rules::Nat::Symmetric);
    const int dee_home = lab.lan_behind(outside, nat_rules::Nat::Symmetric);
    auto& cy = device("cy", outside);
    // On every address: while they meet, each has one on the outside too.
    auto& ada = device("ada", ada_home, true);
    auto& bo = device("bo", bo_home, true);
    auto& dee = device("dee", dee_home, true);
    ASSERT_FALSE(HasFailure());
    for (const auto& [d, name] :
         {std::pair{&cy, "Cy"}, std::pair{&ada, "Ada"}, std::pair{&bo, "Bo"}, std::pair{&dee, "Dee"}})
        ASSERT_EQ(set_up(*d, name), "") << name;
    table::HostArgs host;
    host.addresses = std::vector<std::string>{ip_of(cy, outside) + ":" + std::to_string(PORT)};
    auto hosted = cy.ask<table::HostReply>(host);
    ASSERT_TRUE(hosted) << hosted.error();

    // They meet on the outside LAN, where each has an interface for now.
    for (Device* d : {&ada, &bo, &dee}) lab.attach(host_of(*d), outside);
    ASSERT_TRUE(lab.ok()) << lab.unavailable();
    const auto at = [&](const Device& d) { return ip_of(d, outside) + ":" + std::to_string(PORT); };
    auto ab = meet(ada, "Ada", bo, "Bo", at(ada));
    ASSERT_TRUE(ab) << ab.error();
    auto ad = meet(ada, "Ada", dee, "Dee", at(ada));
    ASSERT_TRUE(ad) << ad.error();
    auto bd = meet(bo, "Bo", dee, "Dee", at(bo));
    ASSERT_TRUE(bd) << bd.error();
    const auto [bo_at_ada, ada_at_bo] = *ab;
    const auto [dee_at_ada, ada_at_dee] = *ad;
    const auto [dee_at_bo, bo_at_dee] = *bd;

    // Cy hosts Bo and Dee, with room for envelopes and relays.
    auto cb = meet(cy, "Cy", bo, "Bo");
    ASSERT_TRUE(cb) << cb.error();
    auto cd = meet(cy, "Cy", dee, "Dee");
    ASSERT_TRUE(cd) << cd.error();
    table::HostOfferArgs offer;
    offer.envelopes = 100;
    offer.relay_mb = 50;
    offer.devices = std::vector<std::string>{"cy"};
    ASSERT_EQ(host_contact(cy, cb->first, bo, cb->second, offer), "");
    ASSERT_EQ(host_contact(cy, cd->first, dee, cd->second, offer), "");
    // Each knows where the hosted ones are reached before they all leave.
    ASSERT_TRUE(eventually([&] {
        return !status(ada, bo_at_ada).their_reach.empty() && !status(ada, dee_at_ada).their_reach.empty() &&
               !status(bo, dee_at_bo).their_reach.empty() && !status(dee, bo_at_dee).their_reach.empty();
    })) << "the reach records of Bo and Dee did not reach their contacts";

    // Behind their routers alone from now on, as after a move. They start
    // again one after the other, each once Cy's device is in touch with the
    // one before: each looks for the others as it starts, and a device not
    // yet at its host is found only on the next look, 30 s later.
    for (Device* d : {&ada, &bo, &dee}) ASSERT_TRUE(lab.detach(host_of(*d), outside)) << d->name();
    // In touch is not yet present: on a busy machine a look may reach Cy's
    // device between the session and the presenting. The hosted pass
    // collects only after its presenting came back.
    const auto present_at_cy = [&](const Device& d, const ShortId& at_cy) {
        return online(cy, at_cy) && d.run_log().find("collecting at ") != std::string::npos;
    };
    for (Device* d : {&ada, &dee}) ASSERT_EQ(d->stop(), "") << d->name();
    ASSERT_EQ(bo.restart(), "");
    ASSERT_TRUE(eventually([&] { return present_at_cy(bo, cb->first); })) << "Bo's device is not present at Cy's";
    ASSERT_EQ(dee.start(), "");
    ASSERT_TRUE(eventually([&] { return present_at_cy(dee, cd->first); })) << "Dee's device is not present at Cy's";
    ASSERT_EQ(ada.start(), "");

    struct Pair {
        Device* a;
        ShortId b_at_a;
        Device* b;
        ShortId a_at_b;
    };
    const Pair pairs[] = {{&ada, bo_at_ada, &bo, ada_at_bo},
                          {&ada, dee_at_ada, &dee, ada_at_dee},
                          {&bo, dee_at_bo, &dee, bo_at_dee}};
    int round = 0;
    // The pairs without `away` meet and write both ways, each within 10 s;
    // Ada and a device `back` from offline meet on her next look.
    const auto pairs_talk = [&](const Device* away, const Device* back_now) {
        ++round;
        for (const auto& p : pairs) {
            if (p.a == away || p.b == away) continue;
            const std::string between = p.a->name() + " and " + p.b->name();
            const auto start = Clock::now();
            const bool looked = p.a == &ada && p.b == back_now;
            EXPECT_TRUE(eventually([&] { return online(*p.a, p.b_at_a) && online(*p.b, p.a_at_b); },
                                   looked ? NEXT_LOOK : WITHIN))
                << between << " do not meet, round " << round;
            std::cerr << between << ": in session after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() << " ms\n";
            for (const auto& [from, to, id, back] :
                 {std::tuple{p.a, p.b, p.b_at_a, p.a_at_b}, std::tuple{p.b, p.a, p.a_at_b, p.b_at_a}}) {
                const std::string text = from->name() + " to " + to->name() + ", round " + std::to_string(round);
                auto said = say(*from, id, text);
                ASSERT_TRUE(said) << said.error();
                const auto sent = Clock::now();
                EXPECT_TRUE(eventually([&] { return shows(*to, back, text); }, WITHIN))
                    << to->name() << " does not show \"" << text << "\"";
                std::cerr << text << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()
                          << " ms\n";
            }
            std::cerr << between << ": met and wrote in "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() << " ms\n";
        }
    };
    pairs_talk(nullptr, nullptr);

    // Each hosted device offline in turn: the other pair still talks, what
    // is written to it waits at Cy's, and it shows that within 10 s of its
    // start, then talks with both again.
    for (const auto& [away, at_ada, at_other, other] :
         {std::tuple{&bo, bo_at_ada, bo_at_dee, &dee}, std::tuple{&dee, dee_at_ada, dee_at_bo, &bo}}) {
        if (HasFatalFailure()) return;
        ASSERT_EQ(away->stop(), "");
        const auto them_at_cy = away == &bo ? cb->first : cd->first;
        const std::string from_ada = "Ada, while " + away->name() + " was away";
        const std::string from_other = other->name() + ", while " + away->name() + " was away";
        ASSERT_TRUE(eventually([&] { return !online(ada, at_ada) && !online(*other, at_other); }))
            << away->name() << " still shows online";
        const auto waiting = hosting_with(cy, them_at_cy).value_or(table::Hosting{}).waiting.value_or(0);
        ASSERT_TRUE(say(ada, at_ada, from_ada));
        ASSERT_TRUE(say(*other, at_other, from_other));
        EXPECT_TRUE(eventually([&] {
            const auto h = hosting_with(cy, them_at_cy);
            return h && h->waiting.value_or(0) >= waiting + 2;
        }, WITHIN)) << "what was written to " << away->name() << " does not wait at Cy's";
        pairs_talk(away, nullptr);

        ASSERT_EQ(away->start(), "");
        const auto started = Clock::now();
        const auto ada_at_away = away == &bo ? ada_at_bo : ada_at_dee;
        const auto other_at_away = away == &bo ? dee_at_bo : bo_at_dee;
        EXPECT_TRUE(eventually([&] { return shows(*away, ada_at_away, from_ada) && shows(*away, other_at_away, from_other); },
                               WITHIN))
            << away->name() << " does not show what waited for it";
        std::cerr << away->name() << " showed what waited in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() << " ms\n";
        pairs_talk(nullptr, away);
    }
}

}  // namespace
