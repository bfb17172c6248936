// Arrivals refold only what lies after them: in every arrival order, one by one or in batches of
// any size, the state equals a fresh fold of the valid entries, and all replicas agree. A long
// history keeps the changes of its last entries only and rebuilds for an arrival before them.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "space/tests/space_people.hpp"

namespace {

using namespace velkaron_space::testing;
using velkaron_space::state::NodeId;
using velkaron_space::state::Refold;
using velkaron_space::state::ROOT;
using velkaron_encoding::value::Value;

constexpr std::uint64_t FIELD = 20;

// Every node of the state, ascending, so that a seed picks the same ones on every run.
std::vector<NodeId> nodes_of(const Space& s) {
    std::vector<NodeId> out;
    for (const auto& [id, n] : s.state().nodes()) out.push_back(id);
    std::ranges::sort(out);
    return out;
}

// A files space of Ada, an admin, and Bob, with one folder its genesis makes: "shared".
Space with_shared_folder(const Person& a, const Person& b, const std::vector<IdentityRef>& states) {
    Ops genesis;
    genesis.push_back(SpaceOp::add_member(a.id(), 3));
    genesis.push_back(SpaceOp::add_member(b.id(), 1));
    genesis.push_back(SpaceOp::create(NodeKind::uint(1), ROOT, "shared", {}));
    auto made = Space::create_with(FILES, a.log(), a.key(), std::array{a.pub(), b.pub()},
                                   std::move(genesis), 1);
    if (!made) ADD_FAILURE() << made.error();
    Space s = std::move(made->space);
    s.set_identities(states);
    return s;
}

struct Writer {
    Person* who;
    Space* space;
};

// A history of three writers on their own replicas who meet now and then: folders made, moved
// and deleted, one node set by everyone, rotations, a member added and one who leaves.
struct History {
    Person a, b, c;
    std::vector<IdentityRef> states{a.state(), b.state(), c.state()};
    std::vector<SealedEntry> sealed;
    Outcome want;

    History(unsigned seed, bool deletes) {
        std::mt19937 rng(seed);
        auto pick = [&](std::size_t n) {
            return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
        };
        Space sa = with_shared_folder(a, b, states);
        Space sb = replica_of(sealed_of(sa), b, states);
        std::optional<Space> sc;
        NodeId shared{};
        for (const auto& [id, n] : sa.state().nodes())
            if (n.name == "shared") shared = id;
        EXPECT_NE(shared, ROOT);
        std::uint64_t t = 10;
        bool left = false;

        for (int step = 0; step < 60; ++step) {
            std::vector<Writer> writers{{&a, &sa}};
            if (!left) writers.push_back({&b, &sb});
            if (sc) writers.push_back({&c, &*sc});
            Writer w = writers[pick(writers.size())];
            const std::vector<NodeId> nodes = nodes_of(*w.space);
            const std::size_t what = pick(deletes ? 10 : 8);
            Ops ops;
            if (what < 3 || nodes.empty()) {
                const NodeId parent = nodes.empty() || what == 0 ? ROOT : nodes[pick(nodes.size())];
                ops.push_back(SpaceOp::create(NodeKind::uint(1), parent, std::to_string(step), {}));
            } else if (what < 6) {
                // Concurrent sets of one node.
                ops.push_back(SpaceOp::set(shared, FIELD, Value(static_cast<std::uint64_t>(step))));
            } else if (what < 8) {
                ops.push_back(SpaceOp::mv(nodes[pick(nodes.size())], nodes[pick(nodes.size())],
                                          "moved" + std::to_string(step)));
            } else {
                ops.push_back(SpaceOp::delete_(nodes[pick(nodes.size())]));
            }
            // A move under its own subtree is refused; the history goes on without it.
            (void)w.space->write_entry(w.who->log(), w.who->key(), std::move(ops), ++t);

            if (step == 15) {
                (void)sa.add_members(a.log(), a.key(), std::array{c.as(1)}, {}, ++t);
                sc = replica_of(sealed_of(sa), c, states);
            }
            if (step % 17 == 8) {
                std::vector<HybridPublicKey> keys{a.pub(), c.pub()};
                if (!left) keys.push_back(b.pub());
                (void)sa.rotate_entry(a.log(), a.key(), keys, {}, ++t);
            }
            if (step == 45) {
                (void)sb.write_entry(b.log(), b.key(), ops_of(SpaceOp::leave()), ++t);
                left = true;
            }
            if (step < 50 && pick(5) == 0) {
                deliver(sa, sb, a.pairs());
                if (sc) deliver(sa, *sc, a.pairs());
                if (!left) deliver(sb, sa, b.pairs());
                if (sc) deliver(*sc, sa, c.pairs());
            }
        }
        deliver(sa, sb, a.pairs());
        if (sc) deliver(sa, *sc, a.pairs());
        sealed = sealed_of(sa);
        want = Outcome::of(sa);
        EXPECT_EQ(sa.state(), fresh_fold(sa));
    }

    Space opened() const {
        Keyring ring = Space::keys_in(sealed, a.pairs());
        Space s = *Space::open_genesis_with(sealed.front(), std::move(ring), nullptr);
        s.set_identities(states);
        return s;
    }
};

std::vector<SealedEntry> shuffled(const std::vector<SealedEntry>& sealed, unsigned seed) {
    std::vector<SealedEntry> order = sealed;
    std::mt19937 rng(seed);
    std::shuffle(order.begin() + 1, order.end(), rng);
    return order;
}

// Every entry after the genesis, to be received as opened ahead (here: not opened).
std::vector<Opening> openings_of(const std::vector<SealedEntry>& order) {
    std::vector<Opening> out;
    for (std::size_t i = 1; i < order.size(); ++i) out.push_back({order[i], std::nullopt, Opening::Key::None});
    return out;
}

// Receives `order` after its genesis all at once, folded as each is taken.
void take_as_taken(Space& s, const std::vector<SealedEntry>& order, std::span<const HybridKeyPair> pairs) {
    std::vector<Opening> openings = openings_of(order);
    (void)s.receive_all(
        openings.size(), [&](std::size_t i) -> Opening& { return openings[i]; }, pairs, false,
        Space::Folding::AsTaken);
}

void expect_agrees(const Space& s, const History& h, const std::string& how) {
    EXPECT_EQ(s.graph().size(), h.sealed.size()) << how;
    EXPECT_EQ(Outcome::of(s), h.want) << how;
    EXPECT_EQ(s.state(), fresh_fold(s)) << how;
}

class SpaceRefold : public ::testing::TestWithParam<bool> {};

TEST_P(SpaceRefold, EveryOrderAndBatchingGivesTheFreshFold) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        const History h(seed, GetParam());
        ASSERT_GT(h.sealed.size(), 40u);
        for (unsigned order_seed = 0; order_seed < 4; ++order_seed) {
            const auto order = order_seed == 0 ? h.sealed : shuffled(h.sealed, order_seed);
            const std::string how =
                "history " + std::to_string(seed) + ", order " + std::to_string(order_seed);

            Space one = h.opened();
            for (std::size_t i = 1; i < order.size(); ++i) {
                (void)one.receive(order[i], h.a.pairs());
                // The state is a fresh fold after every arrival, not only at the end.
                if (i % 7 == 0) {
                    ASSERT_EQ(one.state(), fresh_fold(one)) << how << ", at " << i;
                }
            }
            expect_agrees(one, h, how + ", one by one");

            Space all = h.opened();
            (void)all.receive_all(std::vector<SealedEntry>(order.begin() + 1, order.end()),
                                  h.a.pairs());
            expect_agrees(all, h, how + ", all at once");

            // All at once, folded as each is taken (a start, beside its openings).
            Space as_taken = h.opened();
            take_as_taken(as_taken, order, h.a.pairs());
            expect_agrees(as_taken, h, how + ", all at once, folded as taken");

            // Batches of any size into a space that already holds entries.
            std::mt19937 rng(order_seed + 100);
            Space batched = h.opened();
            for (std::size_t at = 1; at < order.size();) {
                const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
                const std::size_t end = std::min(order.size(), at + n);
                (void)batched.receive_all(
                    std::vector<SealedEntry>(order.begin() + static_cast<std::ptrdiff_t>(at),
                                             order.begin() + static_cast<std::ptrdiff_t>(end)),
                    h.a.pairs());
                at = end;
            }
            expect_agrees(batched, h, how + ", in batches");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutDeletes, SpaceRefold, ::testing::Bool());

// Two writers with a fork every few entries and no deletes: concurrent arrivals refold the
// entries after them and never rebuild the whole state.
TEST(SpaceRefoldCost, ConcurrentArrivalsDoNotRebuild) {
    Person a, b;
    Ops genesis;
    genesis.push_back(SpaceOp::add_member(a.id(), 3));
    genesis.push_back(SpaceOp::add_member(b.id(), 1));
    auto made = Space::create_with(FILES, a.log(), a.key(), std::array{a.pub(), b.pub()},
                                   std::move(genesis), 1);
    ASSERT_TRUE(made);
    Space sa = std::move(made->space);
    const std::vector<IdentityRef> states{a.state(), b.state()};
    sa.set_identities(states);
    Space sb = replica_of(sealed_of(sa), b, states);
    std::uint64_t t = 10;
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(sa.write_entry(a.log(), a.key(),
                                   ops_of(SpaceOp::create(NodeKind::uint(1), ROOT,
                                                          "a" + std::to_string(i), {})),
                                   ++t));
        ASSERT_TRUE(sb.write_entry(b.log(), b.key(),
                                   ops_of(SpaceOp::create(NodeKind::uint(1), ROOT,
                                                          "b" + std::to_string(i), {})),
                                   ++t));
        if (i % 3 == 2) {
            deliver(sa, sb, a.pairs());
            deliver(sb, sa, b.pairs());
        }
    }
    deliver(sa, sb, a.pairs());
    const std::vector<SealedEntry> stored = sealed_of(sa);
    for (unsigned seed = 0; seed < 3; ++seed) {
        const auto order = seed == 0 ? stored : shuffled(stored, seed);
        Keyring ring = Space::keys_in(order, b.pairs());
        Space s = *Space::open_genesis_with(order.front(), std::move(ring), nullptr);
        s.set_identities(states);
        const std::uint64_t rebuilds = s.rebuilds();
        for (std::size_t i = 1; i < order.size(); ++i) ASSERT_TRUE(s.receive(order[i], b.pairs()));
        EXPECT_EQ(s.rebuilds(), rebuilds) << "order " << seed;
        EXPECT_EQ(Outcome::of(s), Outcome::of(sa)) << "order " << seed;
        EXPECT_EQ(s.state(), fresh_fold(s));

        // All at once, folded as taken: in the stored order, without a rebuild either.
        Space t = *Space::open_genesis_with(order.front(), Space::keys_in(order, b.pairs()), nullptr);
        t.set_identities(states);
        const std::uint64_t before = t.rebuilds();
        take_as_taken(t, order, b.pairs());
        if (seed == 0) EXPECT_EQ(t.rebuilds(), before);
        EXPECT_EQ(Outcome::of(t), Outcome::of(sa)) << "order " << seed;
        EXPECT_EQ(t.state(), fresh_fold(t));
    }
}

// A long history keeps the fold's changes for its last entries only. An arrival among them
// refolds as before; one placed before every kept entry rebuilds the state once. Either way the
// state is a fresh fold of the valid entries.

NodeId named(const Space& s, const std::string& name) {
    for (const auto& [id, n] : s.state().nodes())
        if (n.name == name) return id;
    ADD_FAILURE() << "no node " << name;
    return ROOT;
}

// Past twice the kept number of folded entries the oldest changes are let go.
constexpr int LONG = 2 * static_cast<int>(Refold::KEPT_AT_LEAST) + 80;

struct Pair {
    Person a, b;
    std::vector<IdentityRef> states{a.state(), b.state()};
    Space sa = with_shared_folder(a, b, states);
    std::uint64_t t = 10;

    // Entry i of Ada's long run: mostly folders, a set of the shared node now and then, and a
    // move of her latest folder under it.
    std::vector<std::string> folders;
    void write_a(int i) {
        Ops ops;
        if (i % 5 == 3) {
            ops.push_back(SpaceOp::set(named(sa, "shared"), 20, Value(static_cast<std::uint64_t>(i))));
        } else if (i % 7 == 6 && !folders.empty()) {
            ops.push_back(SpaceOp::mv(named(sa, folders.back()), named(sa, "shared"), folders.back()));
        } else {
            folders.push_back("a" + std::to_string(i));
            ops.push_back(SpaceOp::create(NodeKind::uint(1), ROOT, folders.back(), {}));
        }
        ASSERT_TRUE(sa.write_entry(a.log(), a.key(), std::move(ops), ++t));
    }
};

TEST(SpaceRefoldWindow, AnArrivalBeforeTheKeptChangesRebuildsToTheFreshFold) {
    Pair p;
    std::optional<Space> sb;
    for (int i = 0; i < LONG; ++i) {
        p.write_a(i);
        // Bob's replica stops early: what he writes is concurrent with nearly all of Ada's run.
        if (i == 12) sb = replica_of(sealed_of(p.sa), p.b, p.states);
    }
    ASSERT_TRUE(sb);
    EXPECT_GT(p.sa.refold().forgotten(), 0u);
    EXPECT_LE(p.sa.refold().steps(), 2 * Refold::KEPT_AT_LEAST);
    EXPECT_EQ(p.sa.state(), fresh_fold(p.sa));

    const std::uint64_t rebuilds = p.sa.rebuilds();
    // Bob sets the shared node and moves an early folder, both concurrent with Ada's run.
    const NodeId shared = named(*sb, "shared");
    ASSERT_TRUE(sb->write_entry(p.b.log(), p.b.key(), ops_of(SpaceOp::set(shared, 20, Value("bob"))),
                                ++p.t));
    ASSERT_TRUE(sb->write_entry(p.b.log(), p.b.key(),
                                ops_of(SpaceOp::mv(named(*sb, p.folders[2]), named(*sb, p.folders[4]), "under")),
                                ++p.t));
    for (const SealedEntry& s : sealed_of(*sb)) (void)p.sa.receive(s, p.a.pairs());
    EXPECT_GT(p.sa.rebuilds(), rebuilds);
    EXPECT_EQ(p.sa.state(), fresh_fold(p.sa));
    EXPECT_LE(p.sa.refold().steps(), 2 * Refold::KEPT_AT_LEAST);

    // Both replicas agree once each holds everything.
    (void)sb->receive_all(sealed_of(p.sa), p.b.pairs());
    EXPECT_EQ(Outcome::of(*sb), Outcome::of(p.sa));
    EXPECT_EQ(sb->state(), p.sa.state());
}

// An entry that stays a head beside a long run: no entry of the run has the whole order in its
// past, yet each lands at the end and folds on from there without a rebuild.
TEST(SpaceRefoldWindow, ArrivalsBesideALastingHeadFoldOnWithoutARebuild) {
    Pair p;
    for (int i = 0; i < 12; ++i) p.write_a(i);
    Space sb = replica_of(sealed_of(p.sa), p.b, p.states);
    ASSERT_TRUE(sb.write_entry(p.b.log(), p.b.key(), ops_of(SpaceOp::set(named(sb, "shared"), 20, Value("bob"))),
                               ++p.t));
    // Ada never takes Bob's entry in, so her run never names it.
    const std::uint64_t rebuilds = sb.rebuilds();
    for (int i = 12; i < LONG; ++i) {
        p.write_a(i);
        const auto heads = p.sa.heads();
        ASSERT_EQ(heads.size(), 1u);
        ASSERT_TRUE(sb.receive(*p.sa.sealed(heads.front()), p.b.pairs()));
    }
    EXPECT_GT(sb.refold().forgotten(), 0u);
    EXPECT_EQ(sb.heads().size(), 2u);
    EXPECT_EQ(sb.rebuilds(), rebuilds);
    EXPECT_EQ(sb.state(), fresh_fold(sb));
}

// A stored history folded as it is taken: Ada's run alone folds on to the end. Bob's entries,
// written beside nearly all of her run and stored after it, each land early in the graph's
// order, and rather than refold her run after each of them the state is rebuilt once at the
// end. Each of his is written on the entry his replica stopped at: where one lands among
// Ada's entries depends on its id alone, so none can carry the rest past her run.
TEST(SpaceRefoldWindow, AHistoryFoldedAsTakenRebuildsOncePastTheRefoldsBound) {
    struct Case {
        const char* name;
        int run;
        int bobs;
        std::uint64_t rebuilds;
    };
    const Case cases[] = {
        {"Ada's run alone", LONG, 0, 0},
        // Each refolds about all of her run: forty pass sixteen times what the space holds
        // more than twice over.
        {"forty of Bob's after a run of 600", 600, 40, 1},
    };
    for (const Case& c : cases) {
        Pair p;
        std::optional<Space> sb;
        for (int i = 0; i < c.run; ++i) {
            p.write_a(i);
            if (i == 12) sb = replica_of(sealed_of(p.sa), p.b, p.states);
        }
        std::vector<SealedEntry> stored = sealed_of(p.sa);
        const std::vector<Id32> fork = sb->heads();
        for (int i = 0; i < c.bobs; ++i) {
            auto written = sb->write_on(p.b.log(), p.b.key(), fork,
                                        ops_of(SpaceOp::create(NodeKind::uint(1), ROOT, "b" + std::to_string(i), {})),
                                        ++p.t);
            ASSERT_TRUE(written) << written.error();
            stored.push_back(written->sealed);
        }
        Space s = *Space::open_genesis_with(stored.front(), Space::keys_in(stored, p.b.pairs()), nullptr);
        s.set_identities(p.states);
        const std::uint64_t rebuilds = s.rebuilds();
        take_as_taken(s, stored, p.b.pairs());
        EXPECT_EQ(s.rebuilds() - rebuilds, c.rebuilds) << c.name;
        EXPECT_EQ(s.heads().size(), 1u + c.bobs) << c.name;
        EXPECT_EQ(s.graph().size(), stored.size()) << c.name;
        EXPECT_EQ(s.state(), fresh_fold(s)) << c.name;
        // It keeps as much of the fold's changes as one rebuild at the end would have.
        Space rebuilt = *Space::open_genesis_with(stored.front(), Space::keys_in(stored, p.b.pairs()), nullptr);
        rebuilt.set_identities(p.states);
        (void)rebuilt.receive_all(std::vector<SealedEntry>(stored.begin() + 1, stored.end()), p.b.pairs());
        EXPECT_EQ(s.refold().steps(), rebuilt.refold().steps()) << c.name;
        EXPECT_EQ(s.refold().changes(), rebuilt.refold().changes()) << c.name;
        EXPECT_EQ(s.refold().forgotten(), rebuilt.refold().forgotten()) << c.name;
    }
}

TEST(SpaceRefoldWindow, AStoredHistoryTakenInAtOnceKeepsFewChangesAndFoldsOnAtTheEnd) {
    Pair p;
    for (int i = 0; i < LONG; ++i) {
        p.write_a(i);
        // A delete among the changes let go.
        if (i == 20)
            ASSERT_TRUE(p.sa.write_entry(p.a.log(), p.a.key(),
                                         ops_of(SpaceOp::delete_(named(p.sa, p.folders[0]))), ++p.t));
    }
    const std::vector<SealedEntry> stored = sealed_of(p.sa);
    Keyring ring = Space::keys_in(stored, p.b.pairs());
    Space s = *Space::open_genesis_with(stored.front(), std::move(ring), nullptr);
    s.set_identities(p.states);
    (void)s.receive_all(std::vector<SealedEntry>(stored.begin() + 1, stored.end()), p.b.pairs());
    EXPECT_GT(s.refold().forgotten(), 0u);
    EXPECT_EQ(s.state(), p.sa.state());

    // Ada's next entries, a delete of an early folder among them, fold on at the end.
    const std::uint64_t rebuilds = s.rebuilds();
    p.write_a(LONG);
    ASSERT_TRUE(p.sa.write_entry(p.a.log(), p.a.key(), ops_of(SpaceOp::delete_(named(p.sa, p.folders[1]))),
                                 ++p.t));
    p.write_a(LONG + 1);
    for (const SealedEntry& e : sealed_of(p.sa)) (void)s.receive(e, p.b.pairs());
    EXPECT_EQ(s.rebuilds(), rebuilds);
    EXPECT_EQ(s.state(), fresh_fold(s));
    EXPECT_EQ(s.state(), p.sa.state());
}

}  // namespace
