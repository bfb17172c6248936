/*
 * Builds graphs of ids in many arrival orders and checks that order, coverage, depth and ancestry
 * follow from the parent links and not from arrival. An entry is placed once its parents are
 * placed; until then it waits, and placing the last missing parent also releases what waited on
 * it. The small tests spell out expected values, while the random ones compare with kahn, which
 * recomputes the order from the parent map alone, and with ancestor sets filled in that order.
 * Children lists are the exception, as they keep placement order.
 */
#include "identity/dag.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

namespace {

using velkaron_identity::dag::Dag;
using velkaron_identity::dag::Id;
using velkaron_identity::dag::IdSet;
using velkaron_identity::dag::Inserted;
using velkaron_identity::dag::WaitLimits;

Id id_of(std::uint8_t first, std::uint8_t second = 0) {
    Id id{};
    id[0] = first;
    id[1] = second;
    return id;
}

// Ids chosen so that the placement order differs from plain id order.
const Id G = id_of(0x50);
const Id A = id_of(0x20);
const Id B = id_of(0x30);
// C has the smallest first byte, 0x10, yet is expected last, because its parents A and B must both
// come before it.
const Id C = id_of(0x10);

struct Item {
    Id id;
    std::vector<Id> parents;
};

TEST(Dag, DiamondGivesOneOrderForEveryArrivalOrder) {
    std::vector<Item> items{{G, {}}, {A, {G}}, {B, {G}}, {C, {A, B}}};
    // next_permutation returns false once it wraps back to ascending order, so starting from
    // ascending is what makes the loop see all 24 orders.
    std::vector<int> order{0, 1, 2, 3};
    int runs = 0;
    do {
        Dag<std::string> dag;
        std::vector<Id> placed;
        for (int i : order) {
            Inserted r = dag.insert(items[i].id, items[i].parents, "e" + std::to_string(i));
            // One insert can place several entries, so the whole id list is appended. For the
            // arrival C, A, B, G the first three calls place nothing and the call for G returns
            // all four.
            if (r.is_placed()) placed.insert(placed.end(), r.ids.begin(), r.ids.end());
        }
        EXPECT_EQ(placed.size(), 4u);
        EXPECT_EQ(dag.sequence(), (std::vector<Id>{G, A, B, C}));
        // Each number is the length of the leading run of the sequence made up of the entry itself
        // and its ancestors. For B the run is G alone, as A comes next and is no ancestor of B,
        // which gives 1 even though B itself stands at index 2.
        EXPECT_EQ(dag.covered(), (std::vector<std::uint32_t>{1, 2, 1, 4}));
        EXPECT_EQ(dag.node(G)->depth, 0u);
        EXPECT_EQ(dag.node(A)->depth, 1u);
        EXPECT_EQ(dag.node(B)->depth, 1u);
        EXPECT_EQ(dag.node(C)->depth, 2u);
        EXPECT_EQ(dag.heads(), std::vector<Id>{C});
        EXPECT_TRUE(dag.reaches(G, C));
        EXPECT_FALSE(dag.reaches(A, B));
        EXPECT_FALSE(dag.reaches(C, G));
        EXPECT_TRUE(dag.waiting().empty());
        // children(G) keeps the order in which A and B were placed.
        std::vector<Id> kids = dag.children(G);
        EXPECT_EQ(kids.size(), 2u);
        // Compares places in the record of placements, not in the sequence. With the arrival G, B,
        // A, C the children of G are B then A, although the sequence has A before B.
        auto placed_before = [&](const Id& x, const Id& y) {
            return std::ranges::find(placed, x) < std::ranges::find(placed, y);
        };
        EXPECT_EQ(kids[0], placed_before(A, B) ? A : B);
        EXPECT_EQ(*dag.get(C), "e3");
        std::vector<std::string> replay(dag.iter().begin(), dag.iter().end());
        EXPECT_EQ(replay, (std::vector<std::string>{"e0", "e1", "e2", "e3"}));
        ++runs;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(runs, 24);
}

// An entry that names its parents, in the order it was given them.
struct Named {
    std::vector<Id> list;
    const std::vector<Id>& parents() const { return list; }
};

// A node's parents are the entry's own list where it names them ascending and once each, and a
// sorted copy where it does not (or names others); either way ascending, no repeats.
TEST(Dag, NodeParentsAreTheEntrysOwnWhereTheyAgree) {
    Dag<Named> dag;
    ASSERT_TRUE(dag.insert(G, {}, Named{}).is_placed());
    ASSERT_TRUE(dag.insert(C, {G}, Named{{G}}).is_placed());
    ASSERT_TRUE(dag.insert(A, {G}, Named{{G}}).is_placed());
    struct Case {
        const char* name;
        Id id;
        std::vector<Id> given;  // to the graph
        std::vector<Id> named;  // by the entry
        bool own;               // the node holds the entry's list
        // Distinct ancestors, the parents included: {C, A} gives C, A and G, so 3, while {C} gives
        // C and G, so 2.
        std::size_t ancestors;
    };
    const std::vector<Case> cases = {
        {"ascending", id_of(0x60), {C, A}, {C, A}, true, 3},
        {"out of order", id_of(0x61), {A, C}, {A, C}, false, 3},
        {"a repeat given", id_of(0x62), {C, A, C}, {C, A, C}, false, 3},
        {"other than given", id_of(0x63), {C}, {A}, false, 2},
        {"none named", id_of(0x64), {G}, {}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dag.insert(c.id, c.given, Named{c.named}).is_placed());
        const auto* node = dag.node(c.id);
        ASSERT_NE(node, nullptr);
        std::vector<Id> expected = c.given;
        std::ranges::sort(expected);
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        EXPECT_TRUE(std::ranges::equal(node->parents(), expected));
        // Equal contents would not tell a shared list from a copy, so the addresses are compared.
        EXPECT_EQ(node->parents().data() == node->entry.parents().data(), c.own);
        EXPECT_EQ(dag.ancestors(c.id).size(), c.ancestors);
    }
    // A copy of the graph gives the same parents, from its own entries.
    const Dag<Named> copy = dag;
    for (const Case& c : cases)
        EXPECT_TRUE(std::ranges::equal(copy.node(c.id)->parents(), dag.node(c.id)->parents()));
    // The first case shares the entry's list, so in the copy the node must point at the copied
    // entry. A pointer carried over unchanged would still lead into the source graph and dangle
    // once that is destroyed.
    EXPECT_TRUE(copy.node(id_of(0x60))->parents().data() == copy.node(id_of(0x60))->entry.parents().data());
    // An entry that names no parents has the graph's.
    Dag<int> plain;
    ASSERT_TRUE(plain.insert(G, {}, 0).is_placed());
    ASSERT_TRUE(plain.insert(A, {G}, 1).is_placed());
    EXPECT_TRUE(std::ranges::equal(plain.node(A)->parents(), std::vector<Id>{G}));
}

TEST(Dag, WaitingEntriesArePlacedWhenTheirParentsArrive) {
    Dag<int> dag;
    const Id P = id_of(1), Q = id_of(2), X = id_of(3), Y = id_of(4);
    EXPECT_EQ(dag.insert(G, {}, 0), Inserted::placed({G}));
    // A repeated missing parent is reported as given, stored once.
    EXPECT_EQ(dag.insert(X, {P, Q, P}, 1), Inserted::waiting({P, Q, P}));
    // X is known but not placed, so for Y it still counts as a missing parent.
    EXPECT_EQ(dag.insert(Y, {X}, 2), Inserted::waiting({X}));
    EXPECT_EQ(dag.insert(P, {G}, 3), Inserted::placed({P}));
    EXPECT_TRUE(dag.is_waiting(X));
    EXPECT_EQ(dag.get(X), nullptr);
    // Q completes X, and X in turn completes Y, so one call returns three ids in the order they
    // were placed.
    EXPECT_EQ(dag.insert(Q, {G}, 4), Inserted::placed({Q, X, Y}));
    EXPECT_TRUE(std::ranges::equal(dag.node(X)->parents(), std::vector<Id>{P, Q}));
    EXPECT_EQ(dag.children(P), std::vector<Id>{X});
    EXPECT_TRUE(dag.waiting().empty());
    EXPECT_EQ(dag.heads(), std::vector<Id>{Y});
}

TEST(Dag, KnownIdsChangeNothing) {
    Dag<int> dag;
    const Id W = id_of(9);
    dag.insert(G, {}, 1);
    dag.insert(W, {id_of(8)}, 2);
    EXPECT_EQ(dag.insert(G, {}, 100), Inserted::known());
    EXPECT_EQ(dag.insert(G, {W}, 100), Inserted::known());
    EXPECT_EQ(dag.insert(W, {G}, 100), Inserted::known());  // waiting, even with other parents
    EXPECT_EQ(*dag.get(G), 1);
    // The first payload and the first parents stay. The second insert of W named the placed G,
    // which would have let it be placed, and it is still waiting with payload 2.
    EXPECT_EQ(dag.waiting().at(W).entry, 2);
    EXPECT_EQ(dag.size(), 1u);
}

TEST(Dag, CyclesAndSelfParentsWaitForever) {
    Dag<int> dag;
    // S names itself, while X and Y name each other. None can have its parents placed first, so
    // they stay in the waiting set; the placed parent G does not help X.
    const Id S = id_of(1), X = id_of(2), Y = id_of(3);
    dag.insert(G, {}, 0);
    EXPECT_TRUE(dag.insert(S, {S}, 0).is_waiting());
    EXPECT_TRUE(dag.insert(X, {Y, G}, 0).is_waiting());
    EXPECT_TRUE(dag.insert(Y, {X}, 0).is_waiting());
    EXPECT_EQ(dag.size(), 1u);
    EXPECT_EQ(dag.waiting().size(), 3u);
}

TEST(Dag, QueriesOnUnplacedIds) {
    Dag<int> dag;
    const Id U = id_of(0xEE);
    dag.insert(G, {}, 0);
    dag.insert(A, {G}, 0);
    EXPECT_FALSE(dag.reaches(U, U));
    // Equality is enough here even for an id the graph does not hold, whereas reaches is strict:
    // an entry does not reach itself, so G to G is false.
    EXPECT_TRUE(dag.is_ancestor_or_self(U, U));
    EXPECT_FALSE(dag.reaches(G, G));
    EXPECT_FALSE(dag.reaches(G, U));
    EXPECT_FALSE(dag.reaches(U, A));
    EXPECT_TRUE(dag.ancestors_of({}).empty());
    EXPECT_TRUE(dag.ancestors_of({U}).empty());
    // Placed ids in the argument belong to the result and unknown ones are skipped, so {A, U}
    // gives A and G. ancestors(A) below leaves A itself out.
    EXPECT_EQ(dag.ancestors_of({A, U}), (IdSet{A, G}));
    EXPECT_EQ(dag.ancestors(A), IdSet{G});
    EXPECT_TRUE(dag.ancestors(G).empty());
    EXPECT_TRUE(dag.ancestors(U).empty());
    EXPECT_EQ(dag.descendants(G), IdSet{A});
    EXPECT_TRUE(dag.descendants(U).empty());
    EXPECT_TRUE(dag.children(U).empty());
    EXPECT_EQ(dag.get(U), nullptr);
}

TEST(Dag, WaitingIsBoundedByCountAndBytesOldestFirst) {
    Dag<int> dag(WaitLimits{.max_entries = 3, .max_bytes = 100});
    const Id missing = id_of(0xF0);
    dag.insert(G, {}, 0);
    // The last argument is the size counted against max_bytes. The fourth entry breaks the limit
    // of three, so the oldest, id 1, goes, and three entries of 10 leave 30 bytes.
    for (std::uint8_t i = 1; i <= 4; ++i) dag.insert(id_of(i), {missing}, i, 10);
    EXPECT_EQ(dag.waiting().size(), 3u);
    EXPECT_FALSE(dag.is_waiting(id_of(1)));
    EXPECT_EQ(dag.waiting_bytes(), 30u);
    // A heavy entry pushes out older ones until the byte bound holds.
    dag.insert(id_of(5), {missing}, 5, 95);
    // Adding 95 to the 30 held makes 125; dropping ids 2, 3 and 4 in turn gives 115, 105 and 95,
    // and the last is within 100.
    EXPECT_EQ(dag.waiting().size(), 1u);
    EXPECT_TRUE(dag.is_waiting(id_of(5)));
    EXPECT_EQ(dag.waiting_bytes(), 95u);
    // One entry larger than the whole bound is not kept.
    dag.insert(id_of(6), {missing}, 6, 101);
    // 101 is over the limit of 100 by itself, so the new entry is refused without pushing out id
    // 5.
    EXPECT_FALSE(dag.is_waiting(id_of(6)));
    EXPECT_TRUE(dag.is_waiting(id_of(5)));
    // The dropped ids are forgotten entirely: the parent places only the survivor,
    // and a dropped entry can be sent again.
    EXPECT_EQ(dag.insert(missing, {G}, 0), Inserted::placed({missing, id_of(5)}));
    EXPECT_EQ(dag.insert(id_of(1), {missing}, 1), Inserted::placed({id_of(1)}));
    EXPECT_EQ(dag.waiting_bytes(), 0u);
}

TEST(Dag, ManyPlacementsKeepTheArrivalQueueSmall) {
    // Each round has one entry waiting and then none, so a limit of two is ample unless leftovers
    // from earlier rounds are counted.
    Dag<int> dag(WaitLimits{.max_entries = 2, .max_bytes = 1000});
    dag.insert(G, {}, 0);
    // Entries waiting and then placed must not count against the bound later.
    for (std::uint16_t i = 0; i < 500; ++i) {
        Id child = id_of(static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
        child[2] = 1;
        Id parent = child;
        parent[2] = 2;
        ASSERT_TRUE(dag.insert(child, {parent}, 0, 1).is_waiting());
        // Two ids mean the parent released its child; a child lost while waiting would leave one.
        ASSERT_EQ(dag.insert(parent, {G}, 0).ids.size(), 2u);
    }
    EXPECT_TRUE(dag.waiting().empty());
    EXPECT_EQ(dag.size(), 1001u);
}

// Brute force: Kahn's algorithm taking the smallest available id each time.
std::vector<Id> kahn(const std::map<Id, std::vector<Id>>& parents) {
    std::vector<Id> out;
    std::set<Id> taken;
    // Ends once each key is taken, so the input must have no cycle and each named parent must be a
    // key itself.
    while (out.size() < parents.size()) {
        for (const auto& [id, ps] : parents) {
            if (taken.contains(id)) continue;
            if (std::ranges::all_of(ps, [&](const Id& p) { return taken.contains(p); })) {
                out.push_back(id);
                taken.insert(id);
                // Starts again from the smallest key, because the id just taken may have made a
                // smaller one available.
                break;
            }
        }
    }
    return out;
}

TEST(Dag, RandomGraphsMatchBruteForce) {
    std::mt19937_64 rng(20261215);
    for (int round = 0; round < 60; ++round) {
        const int n = 2 + static_cast<int>(rng() % 40);
        std::vector<Id> ids;
        std::set<Id> unique;
        while (static_cast<int>(ids.size()) < n) {
            Id id{};
            for (auto& b : id) b = static_cast<std::uint8_t>(rng() % 4);  // shared prefixes
            if (unique.insert(id).second) ids.push_back(id);
        }
        // Node i may only name earlier nodes, so the graph is acyclic; a few roots.
        std::map<Id, std::vector<Id>> parents;
        for (int i = 0; i < n; ++i) {
            std::vector<Id> ps;
            // The first node has nothing earlier to name, and the test also keeps rng() % i below
            // from dividing by zero. Later nodes are roots about one time in eight.
            if (i > 0 && rng() % 8 != 0) {
                const int k = 1 + static_cast<int>(rng() % 3);
                for (int j = 0; j < k; ++j) ps.push_back(ids[rng() % i]);  // repeats allowed
            }
            parents[ids[i]] = ps;
        }
        std::vector<Id> arrival = ids;
        std::shuffle(arrival.begin(), arrival.end(), rng);
        Dag<int> dag;
        for (const Id& id : arrival) dag.insert(id, parents[id], 0);
        ASSERT_TRUE(dag.waiting().empty());

        // Brute-force ancestor sets.
        std::map<Id, std::set<Id>> anc;
        // kahn lists parents before children, so anc[p] is complete when it is merged into the set
        // of a child.
        for (const Id& id : kahn(parents))
            for (const Id& p : parents[id]) {
                anc[id].insert(p);
                anc[id].insert(anc[p].begin(), anc[p].end());
            }
        const std::vector<Id> expected = kahn(parents);
        ASSERT_EQ(dag.sequence(), expected);
        const Dag<int> copy = dag;
        for (std::size_t j = 0; j < expected.size(); ++j) {
            std::uint64_t k = 0;
            while (k < expected.size() &&
                   (expected[k] == expected[j] || anc[expected[j]].contains(expected[k])))
                ++k;
            EXPECT_EQ(dag.covered()[j], k) << "round " << round << " position " << j;
            EXPECT_EQ(dag.position(expected[j]), j);
        }
        std::set<Id> heads(ids.begin(), ids.end());
        for (const auto& [id, ps] : parents)
            for (const Id& p : ps) heads.erase(p);
        EXPECT_EQ(dag.heads(), std::vector<Id>(heads.begin(), heads.end()));
        for (const Id& a : ids) {
            IdSet want_anc(anc[a].begin(), anc[a].end());
            EXPECT_EQ(dag.ancestors(a), want_anc);
            IdSet want_desc;
            for (const Id& b : ids) {
                const bool is_anc = anc[b].contains(a);
                EXPECT_EQ(dag.reaches(a, b), is_anc);
                if (is_anc) want_desc.insert(b);
            }
            EXPECT_EQ(dag.descendants(a), want_desc);
            // Its children, in the order they were placed, in the graph and in a copy of it.
            std::vector<Id> want_children;
            for (const Id& b : ids)
                if (std::ranges::find(parents[b], a) != parents[b].end()) want_children.push_back(b);
            // number rises with placement, so sorting by it turns the list into placement order.
            std::ranges::sort(want_children, {}, [&](const Id& b) { return dag.number(b); });
            EXPECT_EQ(dag.children(a), want_children);
            EXPECT_EQ(copy.children(a), want_children);
            std::uint64_t depth = 0;
            // Roots are expected at 0 and others at one more than their deepest parent. The
            // parents' depths are read from the graph, but each of them is checked by this same
            // loop.
            for (const Id& p : parents[a]) depth = std::max(depth, dag.node(p)->depth + 1);
            EXPECT_EQ(dag.node(a)->depth, depth);
        }
        // The bounded walks: forward to any of a set of targets up to a place in the order,
        // and back from several entries at once down to a depth.
        for (int probe = 0; probe < 20; ++probe) {
            std::set<Id> targets;
            for (int k = 0; k < 3; ++k) targets.insert(ids[rng() % ids.size()]);
            const std::uint64_t last = rng() % ids.size();
            for (const Id& a : ids) {
                bool want = false;
                // A target counts when a is a strict ancestor of it and its position is at most
                // last, the bound itself included. A target equal to a does not count on its own.
                for (const Id& t : targets) want = want || (anc[t].contains(a) && *dag.position(t) <= last);
                EXPECT_EQ(dag.reaches_any(a, last, [&](const Id& x) { return targets.contains(x); }), want)
                    << "round " << round;
            }
            const std::vector<Id> from(targets.begin(), targets.end());
            const std::uint64_t min_depth = rng() % 4;
            std::multiset<Id> visited;
            dag.ancestors_from(from, min_depth, [&](const Id& x) { visited.insert(x); });
            std::multiset<Id> want;
            std::set<Id> all;
            // Ancestor sets leave out the entry itself, so a starting entry is expected only when
            // it is an ancestor of another one.
            for (const Id& t : from) all.insert(anc[t].begin(), anc[t].end());
            for (const Id& x : all)
                if (dag.node(x)->depth >= min_depth) want.insert(x);
            EXPECT_EQ(visited, want) << "round " << round << ": each once, none below the depth";
        }
    }
}

}  // namespace

namespace {

// Two branches where only one names the other: the other branch's entries move far
// forward in the order, so placing a merge checks long runs of the sequence.
TEST(Dag, OneSidedBranchesMatchBruteForce) {
    std::mt19937_64 rng(99);
    auto random_id = [&] {
        Id id;
        for (auto& b : id) b = static_cast<std::uint8_t>(rng());
        return id;
    };
    std::map<Id, std::vector<Id>> parents;
    std::vector<Id> arrival;
    const Id g = random_id();
    parents[g] = {};
    arrival.push_back(g);
    Id tips[2] = {g, g};
    for (int i = 0; i < 300; ++i) {
        const int side = i % 2;
        std::vector<Id> ps{tips[side]};
        // i % 8 == 7 holds for odd i alone, so just side 1 names the other branch: at i = 7 the
        // entry gets side 0's entry from i = 6 as its second parent.
        if (i % 8 == 7) ps.push_back(tips[1 - side]);
        const Id id = random_id();
        tips[side] = id;
        parents[id] = ps;
        arrival.push_back(id);
    }
    Dag<int> dag;
    for (const Id& id : arrival) dag.insert(id, parents[id], 0);
    const std::vector<Id> expected = kahn(parents);
    ASSERT_EQ(dag.sequence(), expected);
    std::map<Id, std::set<Id>> anc;
    for (const Id& id : expected)
        for (const Id& p : parents[id]) {
            anc[id].insert(p);
            anc[id].insert(anc[p].begin(), anc[p].end());
        }
    for (std::size_t j = 0; j < expected.size(); ++j) {
        std::uint64_t k = 0;
        while (k < expected.size() &&
               (expected[k] == expected[j] || anc[expected[j]].contains(expected[k])))
            ++k;
        ASSERT_EQ(dag.covered()[j], k) << "position " << j;
    }
}

// Ids that differ in one byte, and absent ids next to them, through several growths of the table.
TEST(IdIndex, FindsEveryAddedIdAndNoOther) {
    velkaron_identity::dag::IdIndex index;
    constexpr int count = 5000;
    for (int i = 0; i < count; ++i) {
        const Id id = id_of(static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256));
        ASSERT_FALSE(index.contains(id));
        ASSERT_EQ(index.add(id), static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(index.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const Id id = id_of(static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256));
        ASSERT_EQ(index.find(id), static_cast<std::uint32_t>(i));
        EXPECT_EQ(index.id(static_cast<std::uint32_t>(i)), id);
        // Differs from a stored id in byte 31 alone, so a match that skipped that byte would be
        // caught.
        Id other = id;
        other[31] = 1;
        EXPECT_EQ(index.find(other), velkaron_identity::dag::IdIndex::NONE);
    }
    velkaron_identity::dag::IdIndex copy = index;
    EXPECT_EQ(copy.find(id_of(7, 3)), index.find(id_of(7, 3)));
}

// Entries reached by number answer as they do by id, and the placed view lists each one once.
TEST(Dag, NumbersAgreeWithIds) {
    std::mt19937_64 rng(77);
    Dag<int> dag;
    std::vector<Id> ids;
    for (int i = 0; i < 400; ++i) {
        Id id{};
        for (auto& b : id) b = static_cast<std::uint8_t>(rng());
        std::vector<Id> ps;
        if (!ids.empty()) ps.push_back(ids[rng() % ids.size()]);
        if (ids.size() > 1 && rng() % 3 == 0) ps.push_back(ids[rng() % ids.size()]);
        // Parents are drawn from ids already placed, so nothing waits and the entry inserted at
        // step i gets number i.
        ASSERT_TRUE(dag.insert(id, ps, i).is_placed());
        ids.push_back(id);
    }
    std::set<Id> listed;
    for (const auto& [id, node] : dag.nodes()) {
        // Compares addresses, so the view has to hand out the graph's own nodes and not copies.
        EXPECT_EQ(&node, dag.node(id));
        listed.insert(id);
    }
    EXPECT_EQ(listed.size(), ids.size());
    EXPECT_EQ(dag.nodes().size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::uint32_t n = dag.number(ids[i]);
        ASSERT_EQ(n, static_cast<std::uint32_t>(i));
        EXPECT_EQ(dag.id_at(n), ids[i]);
        EXPECT_EQ(dag.position(ids[i]), dag.position_at(n));
        EXPECT_EQ(dag.node_at(n).entry, static_cast<int>(i));
        const std::size_t j = rng() % ids.size();
        EXPECT_EQ(dag.reaches_at(n, dag.number(ids[j])), dag.reaches(ids[i], ids[j]));
    }
    EXPECT_EQ(dag.number(id_of(0xff, 0xff)), Dag<int>::NONE);
    EXPECT_FALSE(dag.nodes().contains(id_of(0xff, 0xff)));
}

}  // namespace
