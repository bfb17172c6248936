/*
 * Checks which entries of a space's graph a Judge holds valid, given the states of the identities
 * that write them. An entry goes into the graph first, and each id the graph then places is handed
 * to the judge, which reports the verdicts that changed; identity states reach the judge by a
 * separate call and may come before or after the entries. The earlier tests use one helper that
 * pairs a graph with a judge and ask about single rules. The last one replays a fixed set of
 * entries in shuffled orders and compares every outcome with a reference judge.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "space/tests/member_add.hpp"
#include "space/validity.hpp"
#include "state_support.hpp"

namespace velkaron_space::testing {
namespace {

using validity::Judge;

// A graph and its judge: entries are placed, and every entry the graph places is judged.
struct Judged {
    TestSpace s;
    Judge j;

    // The ids the judge reported for the entries this insert placed.
    std::vector<Id32> put(const SpaceEntry& e) {
        // One insert can place several entries: an entry whose parents are not there yet waits,
        // and comes out with the insert that brings the last of them. Each placed id therefore
        // goes to the judge, not just e's own; an insert that places nothing returns an empty
        // list.
        auto placed = s.graph.insert(e.id(), e.parents(), e);
        std::vector<Id32> out;
        if (placed.is_placed())
            for (const Id32& id : placed.ids) {
                auto r = j.arrive(s.graph, id);
                out.insert(out.end(), r.begin(), r.end());
            }
        return out;
    }
    // Like write below, returns the id whatever the verdict, so a test can build on a refused
    // entry and ask valid() about it later.
    Id32 start(const Writer& w, std::vector<SpaceOp> ops) {
        SpaceEntry e = s.genesis(w, std::move(ops));
        put(e);
        return e.id();
    }
    Id32 write(const Writer& w, const std::vector<Id32>& parents, std::vector<SpaceOp> ops) {
        SpaceEntry e = s.make(w, parents, std::move(ops));
        put(e);
        return e.id();
    }
    bool valid(const Id32& id) const { return j.validity().is_valid(id); }
};

SpaceOp a_create() {
    return create(state::ROOT, "n");
}
SpaceOp set_own_reach(const Writer& w) {
    return SpaceOp::set(entry::reach_node_id(w.identity), 1, Value("here"));
}
// An op with a number and no other field. Numbers 0, 3, 6 and 40 used here read as no known op,
// which lets the tests tell how the judge treats unreadable ops below 32 from those above.
SpaceOp numbered(std::uint64_t n) {
    Record r;
    r.insert(0, Value(n));
    return SpaceOp::from_record(r);
}

TEST(Judge, GenesisRules) {
    Writer a = Writer::make(1);
    Writer b = Writer::make(2);
    struct Case {
        const char* what;
        std::vector<SpaceOp> ops;
        bool valid;
        bool owned;
    };
    // The two verdicts are separate: an owner can be named by a genesis that does not stand (role
    // 4 given to B), and a genesis can stand without one (two members of role 1). Two different
    // owners count as none, while the same owner written twice is still an owner but makes the
    // genesis invalid.
    std::vector<Case> cases = {
        {"its author as owner", {add(a, 3)}, true, true},
        {"two members, no owner", {add(a, 1), add(b, 1)}, true, false},
        {"two start ops", {add(a, 3), SpaceOp::start(NodeKind::uint(2))}, false, true},
        {"its author left out", {add(b, 1)}, false, false},
        {"someone else as owner", {add(a, 3), add(b, 3)}, false, false},
        {"its author twice as owner", {add(a, 3), add(a, 3)}, false, true},
        {"role 4", {add(a, 3), add(b, 4)}, false, true},
        {"role 2 without an owner", {add(a, 1), add(b, 2)}, false, false},
        {"a reader's create", {add(a, 0), a_create()}, false, false},
        {"a reader's set of its reach node", {add(a, 0), set_own_reach(a)}, true, false},
        {"a succeed", {add(a, 3), SpaceOp::succeed(id32(7))}, false, true},
        {"an unreadable op 3", {add(a, 3), numbered(3)}, false, true},
        {"an unreadable op 40 of a member", {add(a, 1), numbered(40)}, true, false},
    };
    for (const Case& c : cases) {
        Judged s;
        // The author's identity state goes in before the genesis, so a refusal comes from the ops
        // and not from a state still awaited. Each case has its own graph and judge, as the
        // genesis is what differs.
        s.j.set_state(s.s.graph, standing(a.identity, {&a}));
        Id32 g = s.start(a, c.ops);
        ASSERT_TRUE(s.j.genesis().has_value()) << c.what;
        EXPECT_EQ(s.j.genesis()->valid, c.valid) << c.what;
        EXPECT_EQ(s.valid(g), c.valid) << c.what;
        EXPECT_EQ(s.j.genesis()->owner.has_value(), c.owned) << c.what;
        // A refused genesis gives nobody a role, even where its owner is recorded, as in the case
        // with two start ops.
        EXPECT_EQ(s.j.validity().members.empty(), !c.valid) << c.what;
        // While the genesis does not stand, nothing of the space is valid.
        Id32 later = s.write(a, {g}, {});
        EXPECT_EQ(s.valid(later), c.valid) << c.what;
    }
}

// A space that A owns and where C is a reader, with role 0. B and D hold no role at the start: a
// test adds B when it needs to, and D stays a stranger.
class Rights : public ::testing::Test {
  protected:
    Writer a = Writer::make(1);
    Writer b = Writer::make(2);
    Writer c = Writer::make(3);
    Writer d = Writer::make(4);
    Judged s;
    Id32 g;

    void SetUp() override {
        // All four identities are known to the judge before any entry, D included, so whatever it
        // refuses in these tests is refused for want of a right.
        for (const Writer* w : {&a, &b, &c, &d})
            s.j.set_state(s.s.graph, standing(w->identity, {w}));
        g = s.start(a, {add(a, 3), add(c, 0)});
    }
};

TEST_F(Rights, RolesCountInTheFutureOfTheirAddOnly) {
    // B writes on the genesis alone, where it has no role yet. The add arrives later but is not in
    // this entry's past, so the entry stays refused.
    Id32 early = s.write(b, {g}, {a_create()});  // concurrent with the add
    Id32 added = s.write(a, {g}, {add(b, 2)});
    EXPECT_TRUE(s.valid(added));
    Id32 after = s.write(b, {added}, {a_create(), add(c, 1)});
    // Has the refused entry among its parents and is valid all the same: B's role comes through
    // the other parent, and an invalid parent does not spoil its children.
    Id32 merged = s.write(b, {after, early}, {a_create()});
    EXPECT_FALSE(s.valid(early));
    EXPECT_TRUE(s.valid(after));
    EXPECT_TRUE(s.valid(merged));
    // Not role 3, not a start op, not an unreadable op below 32; op 40 needs role 1.
    struct Case {
        const char* what;
        const Writer* by;
        std::vector<SpaceOp> ops;
        bool valid;
    };
    std::vector<Case> cases = {
        {"the owner gives role 3", &a, {add(c, 3)}, false},
        {"a start op", &a, {SpaceOp::start(NodeKind::uint(2))}, false},
        {"op 0", &b, {numbered(0)}, false},
        {"op 6", &b, {numbered(6)}, false},
        {"op 40 of a member", &b, {numbered(40)}, true},
        {"a reader leaves", &c, {SpaceOp::leave()}, true},
        {"a reader keeps", &c, {SpaceOp::keep(c.signer(), std::vector<Id32>{g})}, true},
        {"a reader creates", &c, {a_create()}, false},
        {"an empty entry of a reader", &c, {}, true},
        {"a stranger's empty entry", &d, {}, false},
    };
    // In the add's future, before C is given role 1.
    for (const Case& k : cases)
        EXPECT_EQ(s.valid(s.write(*k.by, {added}, k.ops)), k.valid) << k.what;
    EXPECT_EQ(s.j.validity().role_of(b.identity), 2u);
    // The owner's entry giving C role 3 was refused above, so it does not count here; otherwise
    // the highest role would be 3.
    EXPECT_EQ(s.j.validity().role_of(c.identity), 1u);  // 0 and 1: the highest
    EXPECT_EQ(s.j.validity().identities(), (std::vector<Id32>{a.identity, b.identity, c.identity}));
}

TEST_F(Rights, TheOwnersSucceedClosesWhatComesAfterIt) {
    Id32 added = s.write(a, {g}, {add(b, 2)});
    Id32 close = s.write(a, {added}, {SpaceOp::succeed(id32(0x42))});
    // Inserted after the closing entry but not built on it. What counts is the past of an entry,
    // not its time of arrival, so this one stands, while the next, with both as parents, has the
    // close in its past and does not.
    Id32 beside = s.write(b, {added}, {a_create()});
    Id32 after = s.write(b, {close, beside}, {a_create()});
    Id32 other = s.write(b, {added}, {SpaceOp::succeed(id32(0x41))});  // not the owner's
    EXPECT_TRUE(s.valid(close));
    EXPECT_TRUE(s.valid(beside));
    EXPECT_FALSE(s.valid(after));
    EXPECT_FALSE(s.valid(other));
    // Asks whether the close lies in the past of the given heads; with no heads there is no past
    // to look in.
    EXPECT_TRUE(s.j.closes(s.s.graph, {close}));
    EXPECT_FALSE(s.j.closes(s.s.graph, {}));
    // B's succeed, which names another successor and arrives last, has no effect because B is not
    // the owner.
    EXPECT_EQ(s.j.successor(s.s.graph), id32(0x42));
}

// With two members of role 1 and no owner, ordinary work such as a create still stands, but adding
// a member and naming a successor are refused to both. C's state is given too, so the refused add
// is not a matter of an unknown identity.
TEST(JudgeOwnerless, NobodyAddsClosesOrNamesASuccessor) {
    Writer a = Writer::make(1);
    Writer b = Writer::make(2);
    Writer c = Writer::make(3);
    Judged s;
    for (const Writer* w : {&a, &b, &c}) s.j.set_state(s.s.graph, standing(w->identity, {w}));
    Id32 g = s.start(a, {add(a, 1), add(b, 1)});
    EXPECT_FALSE(s.valid(s.write(b, {g}, {add(c, 1)})));
    EXPECT_FALSE(s.valid(s.write(a, {g}, {SpaceOp::succeed(id32(9))})));
    EXPECT_TRUE(s.valid(s.write(b, {g}, {a_create()})));
    EXPECT_EQ(s.j.successor(s.s.graph), std::nullopt);
    EXPECT_EQ(s.j.owner(), std::nullopt);
}

// The same entries and identity states, in any order of arrival, give the same verdicts; and
// every call reports exactly the entries whose verdict it flipped.
TEST(JudgeOrder, VerdictsDoNotDependOnArrivalOrder) {
    // Two devices of one identity: the first number is shared, the second tells them apart. Device
    // 1 later appears twice, citing A's log before and after the removal of device 0.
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
    // Keeps every entry in order of creation, parents before children, next to the graph. The
    // checks below pick entries by position: the last is B's create, the one before it A's
    // succeed.
    auto put = [&](SpaceEntry e) {
        t.put(e);
        entries.push_back(e);
        return e.id();
    };
    Id32 g = put(t.genesis(a0, {add(a0, 3)}));
    Id32 e1 = put(t.make(a0, {g}, {add(b, 2), a_create()}));
    Id32 e2 = put(t.make(b, {e1}, {add(c, 1)}));
    Id32 e3 = put(t.make(c, {e2}, {a_create()}));
    Id32 e4 = put(t.make(c, {e3}, {SpaceOp::leave()}));
    // Built on e2, so it knows nothing of e3 and e4. e6 joins the two branches, after which both
    // the leave and the repeated add lie in the past of everything later.
    Id32 e5 = put(t.make(b, {e2}, {add(c, 0)}));  // concurrent with the leave
    Id32 e6 = put(t.make(a0, {e4, e5}, {a_create()}));
    Id32 e7 = put(t.make(a0, {e6}, {a_create()}));
    // Device 1, citing the log after the removal, keeps device 0's work up to e6. v and e8 are
    // written beside it on e7, and the last two entries have all three as parents.
    Id32 k = put(t.make(a1_late, {e7}, {SpaceOp::keep(a0.signer(), std::vector<Id32>{e6})}));
    Id32 v = put(t.make(a1_early, {e7}, {a_create()}));
    Id32 e8 = put(t.make(c, {e7}, {a_create()}));
    put(t.make(a0, {k, v, e8}, {SpaceOp::succeed(id32(0x55))}));
    put(t.make(b, {k, v, e8}, {a_create()}));

    std::vector<validity::StateRef> states = {
        standing(b.identity, {&b}),
        standing(c.identity, {&c}),
        standing(a0.identity, {&a0, &a1_early, &a1_late}, {{&a0, {late}}}),
    };
    // Earlier views of A in which device 0 is not yet removed. Feeding one first makes the judge
    // take back verdicts it has already given when the full state arrives.
    std::vector<validity::StateRef> older = {
        standing(a0.identity, {&a0}),
        standing(a0.identity, {&a0, &a1_early}, {}),
    };

    // Sorted, so that equal sets compare equal and the set difference below, which needs sorted
    // ranges, can work on them.
    auto snapshot = [](const Judge& j) {
        std::vector<Id32> out(j.validity().valid.begin(), j.validity().valid.end());
        std::sort(out.begin(), out.end());
        return out;
    };
    // The ids found in just one of the two snapshots, so entries turned valid and entries turned
    // invalid both count: {1, 2} before and {2, 3} after give {1, 3}.
    auto flipped = [](std::vector<Id32> before, std::vector<Id32> after) {
        std::vector<Id32> out;
        std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                      std::back_inserter(out));
        return out;
    };

    // Reference: states first, entries in graph order.
    Judge ref;
    for (const auto& s : states) ref.set_state(t.graph, s);
    for (const Id32& id : t.graph.sequence()) ref.arrive(t.graph, id);
    const auto want = snapshot(ref);
    EXPECT_TRUE(ref.validity().is_valid(e6));  // device 0's work kept by device 1
    EXPECT_TRUE(ref.validity().is_valid(e1));  // vouched for
    EXPECT_TRUE(ref.validity().is_valid(entries.back().id()));
    EXPECT_FALSE(ref.validity().is_valid(entries[entries.size() - 2].id()));
    // C left, and the concurrent add does not undo the leave; C keeps its roles all the same.
    EXPECT_TRUE(ref.has_left(t.graph, c.identity));
    EXPECT_TRUE(ref.validity().is_valid(e8));
    // Device 0's last entry comes after the keep, which does not cover it; it is not valid and is
    // listed as pending.
    EXPECT_TRUE(ref.validity().pending.contains(entries[entries.size() - 2].id()));

    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::size_t> order(entries.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        // Identity states come at random points; some identities see an older state first.
        std::vector<std::pair<std::size_t, validity::StateRef>> given;
        // A position n means before the nth entry of the shuffled order. The draw includes
        // entries.size() itself, for a state that comes after all entries and is handed over by
        // the final give_due.
        for (const auto& s : states) given.emplace_back(rng() % (entries.size() + 1), s);
        std::stable_sort(given.begin(), given.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        // Goes in at the very front with position 0, so the older state of A precedes the full one
        // even when that is due at 0 too. Both candidates are A's.
        if (round % 2) given.insert(given.begin(), {0, older[rng() % older.size()]});

        Graph graph;
        Judge j;
        std::size_t next = 0;
        // `next` only moves forward, so each state is given once. The reported ids are sorted
        // before comparing, which leaves the order of the report open but not its content: a
        // missing, extra or repeated id fails.
        auto give_due = [&](std::size_t at) {
            for (; next < given.size() && given[next].first <= at; ++next) {
                auto before = snapshot(j);
                auto r = j.set_state(graph, given[next].second);
                std::sort(r.begin(), r.end());
                ASSERT_EQ(r, flipped(before, snapshot(j))) << "round " << round;
            }
        };
        for (std::size_t n = 0; n < order.size(); ++n) {
            give_due(n);
            const SpaceEntry& e = entries[order[n]];
            auto placed = graph.insert(e.id(), e.parents(), e);
            // An entry still waiting for a parent is not judged now; it appears in placed.ids of a
            // later insert.
            if (!placed.is_placed()) continue;
            for (const Id32& id : placed.ids) {
                auto before = snapshot(j);
                auto r = j.arrive(graph, id);
                std::sort(r.begin(), r.end());
                ASSERT_EQ(r, flipped(before, snapshot(j))) << "round " << round;
            }
        }
        give_due(entries.size());
        EXPECT_EQ(snapshot(j), want) << "round " << round;
        // Equal valid sets are not enough: the roles, the pending entries and what counts must not
        // depend on the order either.
        EXPECT_EQ(j.validity().members, ref.validity().members) << "round " << round;
        EXPECT_EQ(j.validity().pending, ref.validity().pending) << "round " << round;
        for (const SpaceEntry& e : entries) EXPECT_EQ(j.counts(e.id()), ref.counts(e.id())) << "round " << round;
    }
}

}  // namespace
}  // namespace velkaron_space::testing
