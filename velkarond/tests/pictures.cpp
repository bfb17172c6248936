// Picture routing on a fake clock: the viewer window, replay and flood
// guards, the level rule, routes learnt from frames, key-picture requests and
// the asks said to each link peer.

#include <gtest/gtest.h>

#include <functional>

#include "velkarond/calls/pictures.hpp"
#include "velkarond/tests/mesh_names.hpp"

namespace pictures_tests {

using namespace velkarond::pictures;
// Runs a table of small scenarios against the picture router, each on its own Bed. A scenario sets
// what the local viewer wants and what link peers ask for, feeds in pictures or key requests with
// an explicit time, and checks who gets them and which asks go out. The router is passed the time
// on each timed call, so a scenario moves time by changing now or by adding an offset. Steps
// within a scenario build on each other and cannot be reordered.
MESH_TEST_NAMES;
using namespace std::chrono_literals;
using velkarond::pictures::Levels;

LinkKey peer_of(std::uint8_t b) { return link_of(b); }
const LinkKey P = peer_of(1), Q = peer_of(2), R = peer_of(3);
const Id S = id_of(0x10), T = id_of(0x20), me = id_of(0xee);

struct Bed {
    Pictures pictures;
    Instant now = Clock::time_point(1000s);
    // Rises with each picture sent through the helper below, so the replay guard stays out of
    // scenarios that test other rules.
    std::uint32_t counter = 100;
    std::optional<Delivery> picture(const LinkKey& from, const Id& source, std::uint8_t level) {
        return pictures.on_picture(from, source, level, counter++, now);
    }
    static std::vector<LinkKey> keys(std::initializer_list<LinkKey> k) { return k; }
};

struct Case {
    const char* what;
    std::function<void(Bed&)> run;
};

using Said = std::vector<std::pair<LinkKey, Ask>>;

const Case cases[] = {
    {"the viewer window holds 64 sources; the 65th is left out; level 0 removes",
     [](Bed& b) {
         // Ids 0 to 63 fill the window, so id 64 finds no room and is left out without evicting
         // anyone.
         for (std::uint8_t i = 0; i < 64; ++i) b.pictures.set_window(id_of(i), 1);
         b.pictures.set_window(id_of(64), 2);
         EXPECT_EQ(b.pictures.window.size(), 64u);
         EXPECT_FALSE(b.pictures.window.contains(id_of(64)));
         // A source already in a full window can still change its level, and 7 is stored as 2.
         b.pictures.set_window(id_of(3), 7);
         EXPECT_EQ(b.pictures.window.at(id_of(3)), 2);
         b.pictures.set_window(id_of(64), 0);
         EXPECT_EQ(b.pictures.window.size(), 64u);
         // Removing one source frees the place that id 64 was refused before.
         b.pictures.set_window(id_of(3), 0);
         b.pictures.set_window(id_of(64), 1);
         EXPECT_TRUE(b.pictures.window.contains(id_of(64)));
         b.pictures.clear_window();
         EXPECT_TRUE(b.pictures.window.empty());
     }},
    {"a counter taken twice is dropped; highest - 511 is taken, highest - 512 is not",
     [](Bed& b) {
         // Sets the highest counter to 1000, so the oldest one still taken is 489 and 488 is too
         // old. The jump to 101000 later moves the range on, which leaves 1000 itself behind it.
         ASSERT_TRUE(b.pictures.on_picture(P, S, 1, 1000, b.now));
         EXPECT_FALSE(b.pictures.on_picture(P, S, 1, 1000, b.now));
         EXPECT_TRUE(b.pictures.on_picture(P, S, 2, 1000, b.now));  // another level, another window
         EXPECT_FALSE(b.pictures.is_new(S, 1, 1000 - 512));
         EXPECT_FALSE(b.pictures.on_picture(P, S, 1, 1000 - 512, b.now));
         EXPECT_TRUE(b.pictures.on_picture(P, S, 1, 1000 - 511, b.now));
         EXPECT_FALSE(b.pictures.on_picture(P, S, 1, 1000 - 511, b.now));
         EXPECT_TRUE(b.pictures.on_picture(P, S, 1, 1000 + 100000, b.now));
         EXPECT_FALSE(b.pictures.is_new(S, 1, 1000));
     }},
    {"level 2 is shown while it flows and level 1 again a second after it stops",
     [](Bed& b) {
         b.pictures.set_window(S, 2);
         // Level 2 last comes at 100 ms. Level 1 is still held back at 1099 ms and shown again at
         // 1100 ms, a full second later. A held-back picture still returns a Delivery; only its
         // deliver flag is false.
         EXPECT_TRUE(b.picture(P, S, 1)->deliver);
         b.now += 100ms;
         EXPECT_TRUE(b.picture(P, S, 2)->deliver);
         EXPECT_FALSE(b.picture(P, S, 1)->deliver);
         b.now += 999ms;
         EXPECT_FALSE(b.picture(P, S, 1)->deliver);
         b.now += 1ms;
         EXPECT_TRUE(b.picture(P, S, 1)->deliver);
         EXPECT_FALSE(b.picture(P, T, 1)->deliver);  // not in the window
     }},
    {"pictures go on to the link peers that ask for them, by the level rule",
     [](Bed& b) {
         b.pictures.on_levels(Q, {{S, 1}}, b.now);
         // A zero entry inside a longer list does not cancel the others: R still asks for level 2.
         b.pictures.on_levels(R, {{S, 2}, {S, 0}}, b.now);
         b.pictures.on_levels(P, {{S, 3}}, b.now);
         // R asked for level 2 but gets level 1 as well, since no level 2 picture of S has come
         // yet.
         EXPECT_EQ(b.picture(P, S, 1)->targets, b.keys({Q, R}));  // not back to P
         // P also asks for level 2, its 3 being taken as 2, but is left out because the picture
         // came from it.
         EXPECT_EQ(b.picture(P, S, 2)->targets, b.keys({R}));
         EXPECT_EQ(b.pictures.sent_own(me, 1, b.now), std::vector<LinkKey>{});
         // A new list replaces the peer's earlier one, so Q now asks for the local source and no
         // longer for S.
         b.pictures.on_levels(Q, {{me, 1}}, b.now);
         EXPECT_EQ(b.pictures.sent_own(me, 1, b.now), b.keys({Q}));
         EXPECT_EQ(b.pictures.wanted(me), (std::pair{true, false}));
         EXPECT_EQ(b.pictures.wanted(std::nullopt), (std::pair{false, false}));
         b.pictures.on_levels(Q, {{S, 0}}, b.now);  // withdraws every earlier ask
         EXPECT_FALSE(b.pictures.asks.contains(Q));
     }},
    {"the 1001st picture of a link peer in a second is refused; a new second opens a window of one",
     [](Bed& b) {
         // Spreads 1000 pictures over 899.1 ms, all inside the second that the first one opened.
         // The window is fixed rather than sliding: at 1 s the count starts again at one, although
         // most of these are less than a second old.
         for (int i = 0; i < 1000; ++i) ASSERT_TRUE(b.pictures.admit(P, b.now + std::chrono::microseconds(i * 900)));
         EXPECT_FALSE(b.pictures.admit(P, b.now + 999ms));
         EXPECT_TRUE(b.pictures.admit(Q, b.now + 999ms));
         EXPECT_TRUE(b.pictures.admit(P, b.now + 1s));
         EXPECT_EQ(b.pictures.rates.at(P).count, 1u);
     }},
    {"key requests are let through once a second per source and level",
     [](Bed& b) {
         const Routes direct{{S, P}};
         using K = KeyTurn::Kind;
         EXPECT_EQ(b.pictures.on_key(std::nullopt, S, 1, me, direct, b.now), (KeyTurn{K::Pass, P}));
         EXPECT_EQ(b.pictures.on_key(std::nullopt, S, 1, me, direct, b.now + 999ms), KeyTurn{});
         EXPECT_EQ(b.pictures.on_key(std::nullopt, S, 2, me, direct, b.now + 999ms), (KeyTurn{K::Pass, P}));
         // The request turned away at 999 ms did not restart the wait, so one second after the
         // first that passed is enough.
         EXPECT_EQ(b.pictures.on_key(std::nullopt, S, 1, me, direct, b.now + 1s), (KeyTurn{K::Pass, P}));
         EXPECT_EQ(b.pictures.on_key(std::nullopt, me, 1, me, direct, b.now), (KeyTurn{K::Client, {}}));
         EXPECT_EQ(b.pictures.on_key(std::nullopt, T, 1, me, direct, b.now), KeyTurn{});  // no route
         // An asker must ask for that source.
         EXPECT_EQ(b.pictures.on_key(Q, me, 2, me, direct, b.now), KeyTurn{});
         // The refusal just above used up no turn: once Q asks for this source, the same request
         // passes at the same instant.
         b.pictures.on_levels(Q, {{me, 2}}, b.now);
         EXPECT_EQ(b.pictures.on_key(Q, me, 2, me, direct, b.now), (KeyTurn{K::Client, {}}));
     }},
    {"a source heard through a link peer is asked of it, unless it asks for it or 12 s passed",
     [](Bed& b) {
         const Routes none;
         b.pictures.came(S, P, b.now);
         EXPECT_EQ(b.pictures.source(S, none, b.now + 11999ms), P);
         EXPECT_EQ(b.pictures.source(S, none, b.now + 12s), std::nullopt);
         // Once P asks here for S, P is no longer a way to reach it; asking P back would only send
         // the request in a circle.
         b.pictures.on_levels(P, {{S, 1}}, b.now);
         EXPECT_EQ(b.pictures.source(S, none, b.now), std::nullopt);
         EXPECT_EQ(b.pictures.source(S, {{S, Q}}, b.now), Q);  // a direct route wins
         b.pictures.remove_link(P);
         EXPECT_FALSE(b.pictures.came_through.contains(S));
         EXPECT_FALSE(b.pictures.asks.contains(P));
     }},
    {"asks are said when they change, sorted, and all again with force",
     [](Bed& b) {
         const Routes direct{{S, P}, {T, Q}};
         b.pictures.set_window(S, 2);
         // P is asked for both levels of S: level 2 for the local window and level 1 for R. They
         // stay separate entries, so clearing the window later leaves just level 1. R's ask for
         // the local source is sent to nobody.
         b.pictures.on_levels(R, {{T, 1}, {S, 1}, {me, 2}}, b.now);
         const Said first{{P, Ask::levels({{S, 1}, {S, 2}})}, {Q, Ask::levels({{T, 1}})}};
         EXPECT_EQ(b.pictures.to_say(me, direct, false, b.now), first);
         EXPECT_EQ(b.pictures.to_say(me, direct, false, b.now), Said{});
         EXPECT_EQ(b.pictures.to_say(me, direct, true, b.now), first);
         b.pictures.set_window(S, 0);
         EXPECT_EQ(b.pictures.to_say(me, direct, false, b.now), (Said{{P, Ask::levels({{S, 1}})}}));
     }},
    {"a peer's ask lapses after 6 s, and a route wanted no more gets one empty ask",
     [](Bed& b) {
         const Routes direct{{S, P}};
         b.pictures.on_levels(R, {{S, 2}}, b.now);
         EXPECT_EQ(b.pictures.to_say(me, direct, false, b.now + 5999ms),
                   (Said{{P, Ask::levels({{S, 2}})}}));
         // The empty list tells P to stop sending. It goes out once; after that even force has
         // nothing to say to P.
         EXPECT_EQ(b.pictures.to_say(me, direct, false, b.now + 6s), (Said{{P, Ask::levels({})}}));
         EXPECT_FALSE(b.pictures.asks.contains(R));
         EXPECT_EQ(b.pictures.to_say(me, direct, true, b.now + 6s), Said{});
     }},
    {"a level byte above 2 asks for level 2 only",
     [](Bed& b) {
         b.pictures.on_levels(R, {{S, 3}, {T, 7}, {T, 1}}, b.now);
         // Wants are bits, 1 for level 1 and 2 for level 2. The 7 for T counts as level 2, and
         // with the separate entry for level 1 that makes 1 + 2 = 3.
         EXPECT_EQ(b.pictures.asks.at(R).wants, (std::map<Id, Levels>{{S, 2}, {T, 3}}));
     }},
    {"an ask lists at most 64 entries for a route",
     [](Bed& b) {
         std::vector<Entry> many;
         Routes direct;
         // Gives 80 entries, two for each of 40 sources. Sorted by source and then level, the
         // first 64 cover sources 0 to 31, so the last one kept is level 2 of source 31.
         for (std::uint8_t i = 0; i < 40; ++i) {
             many.push_back({id_of(i), 1});
             many.push_back({id_of(i), 2});
             direct[id_of(i)] = P;
         }
         b.pictures.on_levels(R, many, b.now);
         const auto said = b.pictures.to_say(std::nullopt, direct, false, b.now);
         ASSERT_EQ(said.size(), 1u);
         EXPECT_EQ(said[0].second.entries.size(), 64u);
         EXPECT_EQ(said[0].second.entries.back(), (Entry{id_of(31), 2}));
     }},
};

TEST(Pictures, EdgeCasesOnAFakeClock) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Bed for each row, so no window, ask, route or counter carries over from the row
        // before.
        Bed bed;
        c.run(bed);
    }
}

}  // namespace pictures_tests
