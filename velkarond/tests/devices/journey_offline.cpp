// A message to someone who is offline: Ada's desk hosts her and, with a
// daily quota, her contact Bea, whose two devices sit behind a NAT router.
// With both of Bea's devices stopped, Ada writes from her phone and the
// phone goes too, so the desk is the only way left; the first of Bea's
// devices to start again reaches Ada's host and shows the message, and
// restarts of either side deliver nothing twice.

#include "velkarond/tests/devices/bed.hpp"
#include "velkarond/tests/devices/people.hpp"

namespace {

using namespace testbed;

using JourneyOffline = Bed;

namespace journey_offline {

// How many of the conversation's messages carry this text.
std::size_t copies_of(const Device& d, const ShortId& who, const std::string& text) {
    const auto ms = messages(d, who);
    return static_cast<std::size_t>(std::ranges::count_if(ms, [&](const table::Message& m) { return m.text == text; }));
}

// How `d` sees the contact of that short id: where they are reached, and
// whether any of their devices is in session with it.
struct Seen {
    std::size_t reach = 0;
    bool online = true;
};
Seen seen(const Device& d, const ShortId& who) {
    table::ContactStatusArgs args;
    args.who = ref_of(who);
    auto got = d.ask<table::ContactStatusReply>(args);
    if (!got) return {};
    return {got->their_reach.size(),
            std::ranges::any_of(got->devices, [](const table::SessionDevice& s) { return s.online; })};
}

}  // namespace journey_offline

using namespace journey_offline;

TEST_F(JourneyOffline, AMessageWaitsAtTheHostAndArrivesOnce) {
    const int outside = lab.lan();
    const int home = lab.lan_behind(outside);
    auto& desk = device("desk", outside);
    auto& phone = device("phone", outside);
    auto& bea1 = device("bea1", home);
    auto& bea2 = device("bea2", home);
    ASSERT_FALSE(HasFailure());
    one_person({&desk, &phone}, "Ada");
    ASSERT_FALSE(HasFailure());
    one_person({&bea1, &bea2}, "Bea");
    ASSERT_FALSE(HasFailure());
    auto met = meet(desk, "Ada", bea1, "Bea");
    ASSERT_TRUE(met) << met.error();
    const auto [bea, ada] = *met;
    ASSERT_TRUE(eventually([&] { return all_list({&phone}, "Bea") && all_list({&bea2}, "Ada"); }));

    // The desk hosts Ada at its address on the outside LAN.
    table::HostArgs host;
    host.addresses = std::vector<std::string>{ip_of(desk, outside) + ":" + std::to_string(PORT)};
    auto hosted = desk.ask<table::HostReply>(host);
    ASSERT_TRUE(hosted) << hosted.error();
    ASSERT_EQ(hosted->hosts.size(), 1u);
    EXPECT_EQ(hosted->hosts[0].addresses, *host.addresses);

    // It offers to keep ten envelopes a day for Bea, and she accepts.
    table::HostOfferArgs offer;
    offer.who = ref_of(bea);
    offer.envelopes = 10;
    offer.devices = std::vector<std::string>{"desk"};
    auto offered = desk.ask<table::HostOfferReply>(offer);
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_EQ(offered->devices, std::vector<std::string>{"desk"});
    ASSERT_TRUE(eventually([&] { return hosting_with(bea1, ada).has_value(); })) << "Bea sees no offer";
    EXPECT_EQ(hosting_with(bea1, ada)->envelopes, 10u);
    table::HostAcceptArgs take;
    take.who = ref_of(ada);
    auto accepted = bea1.ask<table::HostAcceptReply>(take);
    ASSERT_TRUE(accepted) << accepted.error();
    ASSERT_TRUE(eventually([&] {
        const auto h = hosting_with(desk, bea);
        return h && h->accepted && h->mine && h->waiting == 0u;
    })) << "the desk does not show the hosting accepted";

    // Once Ada's devices know where Bea is reached, Bea's devices stop, and
    // Ada's phone writes.
    ASSERT_TRUE(eventually([&] { return seen(phone, bea).reach > 0 && seen(desk, bea).reach > 0; }))
        << "phone " << seen(phone, bea).reach << ", desk " << seen(desk, bea).reach;
    ASSERT_EQ(bea1.stop(), "");
    ASSERT_EQ(bea2.stop(), "");
    ASSERT_TRUE(eventually([&] { return !seen(phone, bea).online && !seen(desk, bea).online; }))
        << "phone " << seen(phone, bea).online << ", desk " << seen(desk, bea).online;
    const std::string text = "Written while you were away";
    auto said = say(phone, bea, text);
    ASSERT_TRUE(said) << said.error();
    ASSERT_TRUE(eventually([&] { return copies_of(desk, bea, text) == 1; })) << "the desk never got the message";
    ASSERT_EQ(phone.stop(), "");

    // Bea's laptop starts first and finds the message through Ada's host.
    ASSERT_EQ(bea2.start(), "");
    EXPECT_TRUE(eventually([&] { return copies_of(bea2, ada, text) == 1; })) << "bea2 shows no message";
    EXPECT_TRUE(eventually([&] { return unread(bea2, ada) == 1u; })) << unread(bea2, ada).value_or(99);
    ASSERT_EQ(bea1.start(), "");
    EXPECT_TRUE(eventually([&] { return copies_of(bea1, ada, text) == 1; })) << "bea1 shows no message";

    // Restarts of either side bring nothing twice, and the host keeps
    // nothing for Bea.
    ASSERT_EQ(desk.restart(), "");
    ASSERT_EQ(bea2.restart(), "");
    ASSERT_EQ(phone.start(), "");
    said = say(bea2, ada, "Got it");
    ASSERT_TRUE(said) << said.error();
    ASSERT_TRUE(eventually([&] {
        return copies_of(phone, bea, "Got it") == 1 && copies_of(desk, bea, "Got it") == 1 &&
               copies_of(bea1, ada, "Got it") == 1;
    })) << "the answer did not reach every device";
    for (const Device* d : {&bea1, &bea2}) {
        EXPECT_EQ(copies_of(*d, ada, text), 1u) << d->name();
        EXPECT_EQ(messages(*d, ada).size(), 2u) << d->name();
    }
    for (const Device* d : {&desk, &phone}) {
        EXPECT_EQ(copies_of(*d, bea, text), 1u) << d->name();
        EXPECT_EQ(messages(*d, bea).size(), 2u) << d->name();
    }
    EXPECT_TRUE(eventually([&] {
        const auto h = hosting_with(desk, bea);
        return h && h->waiting == 0u;
    }));
}

}  // namespace
