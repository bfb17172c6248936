// Public addresses, the outside step, outside.json and the dead-entry test.

#include <gtest/gtest.h>

#include "velkarond/environment/outside.hpp"
#include "velkarond/hub/socket_addr.hpp"

namespace {

using namespace velkarond::outside;
using velkarond::parse_socket_addr;

// Checks which addresses count as outside, how the list of named addresses changes over time, how
// it is stored as text, and when an entry is taken for dead. The step function gets the old state
// and the time as arguments and returns a new state with a changed flag, so the tests play through
// days without a clock. Several checks pass the state returned by one step into the next, so their
// order matters.
TEST(EnvironmentOutsideAddresses, PublicOrNot) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"100.64.0.1", false}, {"198.19.255.255", false}, {"192.0.0.8", false}, {"169.254.1.1", false},
        {"255.255.255.255", false}, {"10.1.1.1", false}, {"172.31.0.1", false}, {"0.1.2.3", false},
        {"224.0.0.251", false}, {"240.0.0.1", false}, {"127.0.0.1", false}, {"192.168.9.9", false},
        {"192.0.2.1", true}, {"100.128.0.1", true}, {"8.8.8.8", true}, {"172.32.0.1", true},
        {"198.20.0.1", true}, {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"fe80::1", false},
        {"fd00::1", false}, {"ff02::1", false}, {"2001:db8::1", false}, {"64:ff9b::1", false},
        {"::", false}, {"::1", false}, {"2001:4860::1", true}, {"4000::1", true},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(is_outside(asio::ip::make_address(text)), want) << text;
}

// Dereferences the parse result without a check, so the text must be a valid address with a port,
// and an IPv6 address needs brackets.
SocketAddr at(const char* t) { return *parse_socket_addr(t); }

TEST(EnvironmentOutsideStep, HoldDayAndPruning) {
    const std::uint64_t noon = 1'700'000'000;
    Outside s;
    // Held for less than the hold: pending only.
    auto step = next(s, true, at("93.184.216.5:7171"), noon, 600);
    EXPECT_FALSE(step.changed);
    ASSERT_TRUE(step.state.pending);
    EXPECT_TRUE(step.state.named.empty());
    // Seeing the address again must not restart the hold. It still counts from noon, or the next
    // step at noon + 600 would come only one second into a new hold.
    step = next(step.state, true, at("93.184.216.5:7171"), noon + 599, 600);
    EXPECT_TRUE(step.state.named.empty());
    // The hold ends exactly at 600 seconds, not one second later.
    step = next(step.state, true, at("93.184.216.5:7171"), noon + 600, 600);
    EXPECT_TRUE(step.changed);
    ASSERT_EQ(step.state.named.size(), 1u);
    // The entry carries the time it was named, not the time it was first seen.
    EXPECT_EQ(step.state.named[0], (Named{at("93.184.216.5:7171"), noon + 600, std::nullopt}));
    EXPECT_EQ(step.state.last_new, noon + 600);
    EXPECT_FALSE(step.state.pending);

    // Seen again: only own_at moves.
    auto again = next(step.state, true, at("93.184.216.5:7171"), noon + 700, 600);
    // The flag stays false although own_at moved, so a false flag does not mean that the returned
    // state equals the old one.
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(again.state.named[0].own_at, noon + 700);

    // Another address within a day waits for the day to pass.
    auto other = next(again.state, true, at("93.184.216.6:7171"), noon + 2000, 0);
    // With a hold of 0 only the day's wait is left. Just 1,400 seconds have passed since last_new
    // at noon + 600, so the address stays pending.
    EXPECT_TRUE(other.state.named.size() == 1 && other.state.pending);
    other = next(other.state, true, at("93.184.216.6:7171"), noon + 600 + day, 0);
    ASSERT_EQ(other.state.named.size(), 2u);
    // A newly named address goes to the front of the list.
    EXPECT_EQ(other.state.named[0].addr, at("93.184.216.6:7171"));

    // A private address drops the pending one.
    auto priv = next(other.state, true, at("192.168.1.2:7171"), noon + 2 * day, 0);
    EXPECT_FALSE(priv.state.pending);
    EXPECT_EQ(priv.state.named.size(), 2u);

    // Asking off empties the list.
    auto off = next(other.state, false, std::nullopt, noon + 2 * day, 0);
    EXPECT_TRUE(off.changed);
    EXPECT_TRUE(off.state.named.empty());
    // last_new outlives the emptied list, so the time of the last new name is still known after
    // asking was off.
    EXPECT_EQ(off.state.last_new, other.state.last_new);
    EXPECT_FALSE(next(off.state, false, std::nullopt, noon, 0).changed);
}

TEST(EnvironmentOutsideStep, AtMostThreeAndAllOldGoTogether) {
    const std::uint64_t now = 1'700'000'000;
    Outside s;
    s.named = {{at("93.184.216.1:1"), now - 31 * day, {}}, {at("93.184.216.2:1"), now - 40 * day, {}},
               {at("93.184.216.3:1"), now - 5 * day, {}}};
    s.last_new = now - 5 * day;
    // Two entries are older than 30 days, but the one seen 5 days ago keeps all three in the list.
    EXPECT_EQ(next(s, true, std::nullopt, now, 600).state.named.size(), 3u);
    // An age of exactly 30 days already counts as old. Now no entry is recent, and the whole list
    // goes at once.
    s.named[2].own_at = now - 30 * day;
    const auto pruned = next(s, true, std::nullopt, now, 600);
    EXPECT_TRUE(pruned.changed);
    EXPECT_TRUE(pruned.state.named.empty());

    s.named[2].own_at = now;
    // Both waits are over, with a hold of 0 and last_new 5 days back, so the address is named on
    // first sight without having been pending.
    const auto fourth = next(s, true, at("93.184.216.4:1"), now, 0);
    ASSERT_EQ(fourth.state.named.size(), 3u);
    EXPECT_EQ(fourth.state.named[0].addr, at("93.184.216.4:1"));
    // The list is cut from the back: 4, 1, 2 remain. Entry 3 falls out although its own_at is the
    // latest, because position decides and not age.
    EXPECT_EQ(fourth.state.named[2].addr, at("93.184.216.2:1"));
}

TEST(EnvironmentOutsideStep, HoldVariable) {
    using velkarond::Env;
    EXPECT_EQ(hold(Env::with({})), 600u);
    EXPECT_EQ(hold(Env::with({{"VELKARON_TEST_HOLD_SECS", "+5"}})), 5u);
    EXPECT_EQ(hold(Env::with({{"VELKARON_TEST_HOLD_SECS", "0"}})), 0u);
    // Trailing letters and a number too large for 64 bits give the default of 600, while 0 above
    // is a real value and not taken as unset.
    EXPECT_EQ(hold(Env::with({{"VELKARON_TEST_HOLD_SECS", "5s"}})), 600u);
    EXPECT_EQ(hold(Env::with({{"VELKARON_TEST_HOLD_SECS", "99999999999999999999999"}})), 600u);
}

TEST(EnvironmentOutsideFile, JsonRoundTripAndRefusals) {
    Outside s;
    s.named = {{at("93.184.216.1:7171"), 5, std::string("02:00:00:00:00:01")}, {at("[2001:4860::1]:9"), 6, {}}};
    s.last_new = 6;
    s.pending = Pending{at("93.184.216.9:1"), 3};
    const auto text = to_json(s);
    EXPECT_EQ(text,
              "{\n  \"named\": [\n    {\n      \"addr\": \"93.184.216.1:7171\",\n      \"own_at\": 5,\n"
              "      \"network\": \"02:00:00:00:00:01\"\n    },\n    {\n      \"addr\": \"[2001:4860::1]:9\",\n"
              "      \"own_at\": 6\n    }\n  ],\n  \"last_new\": 6\n}\n");
    auto back = from_json(text);
    ASSERT_TRUE(back);
    // The pending address is not written to the text, so it must be cleared here before the two
    // states can be equal.
    s.pending.reset();
    EXPECT_EQ(*back, s);
    // Wrong types, a negative time and an unreadable address are all refused. One bad entry makes
    // the whole text fail instead of being left out.
    for (const char* bad : {"", "[]", "{\"named\": [], \"last_new\": -1}", "{\"named\": {}, \"last_new\": 1}",
                            "{\"named\": [{\"addr\": \"x\", \"own_at\": 1}], \"last_new\": 1}",
                            "{\"named\": [{\"addr\": \"1.2.3.4:5\", \"own_at\": 1, \"network\": 3}], \"last_new\": 1}"})
        EXPECT_FALSE(from_json(bad)) << bad;
}

TEST(EnvironmentOutsideDead, TwoPeopleElsewhere) {
    const Named entry{at("93.184.216.1:7171"), 1, std::string("02:00:00:00:00:01")};
    const std::optional<std::string> net = "02:00:00:00:00:01";
    velkarond::core::Id alice{}, bob{};
    alice[0] = 1;
    bob[0] = 2;
    // Two sightings of one person are not enough; different people are counted, not addresses.
    const std::vector<Sighting> same_person = {{alice, at("94.130.1.1:1")}, {alice, at("94.130.1.2:1")}};
    EXPECT_FALSE(shown_dead(entry, net, std::nullopt, same_person));
    const std::vector<Sighting> two = {{alice, at("94.130.1.1:1")}, {bob, at("94.130.1.2:1")}};
    EXPECT_TRUE(shown_dead(entry, net, std::nullopt, two));
    auto seen_here = two;
    seen_here.push_back({bob, at("93.184.216.1:9999")});  // ports are not compared
    EXPECT_FALSE(shown_dead(entry, net, std::nullopt, seen_here));
    // The sightings count only on the network stored in the entry. Another network, or none known,
    // leaves the entry alone.
    EXPECT_FALSE(shown_dead(entry, std::string("02:00:00:00:00:02"), std::nullopt, two));
    EXPECT_FALSE(shown_dead(entry, std::nullopt, std::nullopt, two));
    // When this device's own address is the entry's address, the entry stays, whatever others saw.
    EXPECT_FALSE(shown_dead(entry, net, at("93.184.216.1:7171"), two));
    // Sightings over IPv6 say nothing about an IPv4 entry, even from two people.
    const std::vector<Sighting> v6 = {{alice, at("[2001:4860::1]:1")}, {bob, at("[2001:4860::2]:1")}};
    EXPECT_FALSE(shown_dead(entry, net, std::nullopt, v6));
}

TEST(EnvironmentOutsideDead, Endpoints) {
    const auto e = endpoints({{at("93.184.216.1:7171"), 1, {}}, {at("[2001:4860::1]:9"), 1, {}}});
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].to_string(), "93.184.216.1:7171");
    EXPECT_EQ(e[1].to_string(), "[2001:4860::1]:9");
    // With no address in the first argument the answer depends on the list: empty gives true,
    // filled gives false.
    EXPECT_TRUE(is_self_named(std::nullopt, {}));
    EXPECT_FALSE(is_self_named(std::nullopt, e));
}

}  // namespace
