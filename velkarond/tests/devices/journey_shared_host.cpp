// One host for two people. Ada, Bo and Dee each sit behind a router that
// maps ports at random; Cy's always-on device on the outside hosts Bo and
// Dee, and Ada, whom Cy does not know, knows both. Through Cy's device
// alone every pair meets and writes both ways within 10 s; so do the two
// left while Bo's, then Dee's, device is offline, and what is written to
// it meanwhile waits at Cy's and shows within 10 s of its start, after
// which it talks with both again (Ada on her next look).

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "velkarond/tests/devices/shared_host.hpp"

namespace {

using namespace testbed;

using JourneySharedHost = SharedHostBed;

namespace journey_shared_host {

const std::chrono::seconds WITHIN{sanitized() ? 30 : 10};
// Ada names no host, so a hosted device that starts again has no way to
// her: she meets it on her next look, and looks for someone missing every
// 30 s.
const std::chrono::seconds NEXT_LOOK{sanitized() ? 60 : 45};

}  // namespace journey_shared_host

using namespace journey_shared_host;

TEST_F(JourneySharedHost, ThreePeopleBehindThreeNatsShareOneHost) {
    // What a failure prints: the looks, hosting and mailbox steps.
    // Hosting's debug lines also tell when a hosted device is present.
    ::setenv("VELKARON_BED_LOG",
             "info,velkarond::hosting=debug,velkarond::rendezvous=debug,velkarond::mailbox=debug", 1);
    meet_around_cy(true);
    if (HasFatalFailure()) return;
    auto& ada = *this->ada;
    auto& bo = *this->bo;
    auto& dee = *this->dee;

    // They start again one after the other, each once Cy's device is in
    // touch with the one before: each looks for the others as it starts,
    // and a device not yet at its host is found only on the next look,
    // 30 s later.
    for (Device* d : {&ada, &dee}) ASSERT_EQ(d->stop(), "") << d->name();
    ASSERT_EQ(bo.restart(), "");
    ASSERT_TRUE(eventually([&] { return present_at_cy(bo, bo_at_cy); })) << "Bo's device is not present at Cy's";
    ASSERT_EQ(dee.start(), "");
    ASSERT_TRUE(eventually([&] { return present_at_cy(dee, dee_at_cy); })) << "Dee's device is not present at Cy's";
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
        const auto them_at_cy = away == &bo ? bo_at_cy : dee_at_cy;
        const std::string from_ada = "Ada, while " + away->name() + " was away";
        const std::string from_other = other->name() + ", while " + away->name() + " was away";
        ASSERT_TRUE(eventually([&] { return !online(ada, at_ada) && !online(*other, at_other); }))
            << away->name() << " still shows online";
        const auto waiting = hosting_with(*cy, them_at_cy).value_or(table::Hosting{}).waiting.value_or(0);
        ASSERT_TRUE(say(ada, at_ada, from_ada));
        ASSERT_TRUE(say(*other, at_other, from_other));
        EXPECT_TRUE(eventually([&] {
            const auto h = hosting_with(*cy, them_at_cy);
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
