// Arrivals that change the standing of entries already held (a keep confirming a removed
// device's work, a leave, concurrent adds): in every order the heads, the valid set and the
// state are those of the graph taken in its own order, and the state is a fresh fold.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "space/space.hpp"
#include "space/tests/member_add.hpp"
#include "space/tests/space_people.hpp"
#include "state_support.hpp"

namespace velkaron_space::testing {
namespace {

using space::Space;

struct Seen {
    std::vector<Id32> heads;
    std::vector<Id32> valid;
    state::State state;
    friend bool operator==(const Seen&, const Seen&) = default;

    static Seen of(const Space& s) {
        std::vector<Id32> valid(s.validity().valid.begin(), s.validity().valid.end());
        std::ranges::sort(valid);
        return Seen{s.heads(), std::move(valid), s.state()};
    }
};

TEST(SpaceRefoldStanding, EveryOrderGivesTheGraphOrdersOutcome) {
    Writer a0 = Writer::make(1, 0);
    Writer a1 = Writer::make(1, 1);
    Writer b = Writer::make(2);
    Writer c = Writer::make(3);
    const Id32 early = id32(1, 0x10);  // A's log before device 0 was removed
    const Id32 late = id32(1, 0x20);   // and after
    Writer a1_early = a1.citing(early);
    Writer a1_late = a1.citing(late);

    TestSpace t;
    std::vector<SpaceEntry> entries;
    auto put = [&](SpaceEntry e) {
        t.put(e);
        entries.push_back(e);
        return e.id();
    };
    const Id32 g = put(t.genesis(a0, {add(a0, 3)}));
    const Id32 e1 = put(t.make(a0, {g}, {add(b, 2), create(state::ROOT, "one")}));
    const Id32 e2 = put(t.make(b, {e1}, {add(c, 1)}));
    const Id32 e3 = put(t.make(c, {e2}, {create(state::ROOT, "three")}));
    const Id32 e4 = put(t.make(c, {e3}, {SpaceOp::leave()}));
    const Id32 e5 = put(t.make(b, {e2}, {add(c, 0)}));  // concurrent with the leave
    const Id32 e6 = put(t.make(a0, {e4, e5}, {create(state::ROOT, "six")}));
    const Id32 e7 = put(t.make(a0, {e6}, {create(state::ROOT, "seven")}));
    // Device 0's work on a branch of its own, kept by device 1 from beside it.
    const Id32 side = put(t.make(a0, {e6}, {create(state::ROOT, "side")}));
    const Id32 k =
        put(t.make(a1_late, {e7}, {SpaceOp::keep(a0.signer(), std::vector<Id32>{e6, side})}));
    const Id32 v = put(t.make(a1_early, {e7}, {create(state::ROOT, "v")}));
    const Id32 e8 = put(t.make(c, {e7}, {create(state::ROOT, "eight")}));
    put(t.make(a0, {k, v, e8}, {create(state::ROOT, "last a")}));
    put(t.make(b, {k, v, e8}, {create(state::ROOT, "last b")}));
    (void)e3;

    const std::vector<space::IdentityRef> states = {
        standing(b.identity, {&b}),
        standing(c.identity, {&c}),
        standing(a0.identity, {&a0, &a1_early, &a1_late}, {{&a0, {late}}}),
    };
    auto space_of = [&](const std::vector<SpaceEntry>& order, bool all_at_once) {
        Space s = *Space::from_genesis(entries.front(), {}, nullptr, nullptr);
        s.set_identities(states);
        for (std::size_t i = 0; i < order.size(); ++i) {
            (void)s.insert_entry(order[i]);
            if (!all_at_once) {
                EXPECT_EQ(s.state(), fresh_fold(s)) << "after " << i;
            }
        }
        return s;
    };

    std::vector<SpaceEntry> in_graph_order;
    for (const Id32& id : t.graph.sequence())
        if (id != g) in_graph_order.push_back(*t.graph.get(id));
    const Seen want = Seen::of(space_of(in_graph_order, true));
    EXPECT_EQ(want.state, fresh_fold(space_of(in_graph_order, true)));
    EXPECT_TRUE(std::ranges::binary_search(want.valid, e6));  // device 0's work kept
    EXPECT_TRUE(std::ranges::binary_search(want.valid, side));

    std::vector<SpaceEntry> order(entries.begin() + 1, entries.end());
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        std::shuffle(order.begin(), order.end(), rng);
        EXPECT_EQ(Seen::of(space_of(order, false)), want) << "round " << round;
    }
}

}  // namespace
}  // namespace velkaron_space::testing
