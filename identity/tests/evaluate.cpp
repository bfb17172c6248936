// Identity facts and their evaluation over small hand-made worlds: log order, the facts
// each entry shape gives, the memo, and confirmations judged in the guardian's log.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/model_identity.hpp"

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_identity::model {
namespace {

// Names are symbol texts; ids compare like them.
struct Builder {
    World world;

    std::uint32_t s(const std::string& text) { return world.sym(text); }
    std::uint32_t put(const std::string& id, const std::string& log,
                      std::vector<std::string> parents, const std::string& signer,
                      std::vector<Op> ops) {
        Entry e;
        for (const std::string& p : parents) e.parents.push_back(s(p));
        e.ops = std::move(ops);
        e.id = s(id);
        e.log = s(log);
        e.signer = s(signer);
        EXPECT_TRUE(world.put(std::move(e)).has_value()) << id;
        return s(id);
    }
    Op add(const std::string& key, std::uint64_t power) { return Op::Add{power, s(key)}; }
    Op rem(const std::string& key) { return Op::Rem{s(key)}; }
    Op genesis_policy() { return Op::Policy{}; }
    std::vector<std::string> names(const std::vector<std::uint32_t>& syms) {
        std::vector<std::string> out;
        for (const std::uint32_t x : syms) out.emplace_back(world.name(x));
        return out;
    }
    // A genesis "g" of log "L" with root "r".
    void genesis() { put("g", "L", {}, "r", {add("r", 3), genesis_policy()}); }
};

bool fact(const Facts& f, std::string_view pred, std::initializer_list<Val> t) {
    return f.contains(pred, t);
}

TEST(LogOrder, SmallestFreeEntryFirst) {
    Builder b;
    b.genesis();
    b.put("b", "L", {"g"}, "r", {});
    b.put("a", "L", {"g"}, "r", {});
    b.put("c", "L", {"a"}, "r", {});  // free before b once a is placed
    b.put("d", "L", {"b", "c"}, "r", {});
    const IdSet all = b.world.all();
    EXPECT_EQ(b.names(log_order(b.world, all)),
              (std::vector<std::string>{"g", "a", "b", "c", "d"}));
    const Ancestry a = ancestry(b.world, all);
    EXPECT_EQ(b.names(a.ancestors(b.s("d"))), (std::vector<std::string>{"g", "a", "b", "c"}));
    EXPECT_TRUE(a.ancestors(b.s("g")).empty());
    // Parents outside the set are ignored.
    const IdSet part{b.s("b"), b.s("c"), b.s("d")};
    EXPECT_EQ(b.names(log_order(b.world, part)), (std::vector<std::string>{"b", "c", "d"}));
    Facts f;
    graph_facts(b.world, all, f);
    const Val A = Val::sym(b.s("a")), B = Val::sym(b.s("b")), C = Val::sym(b.s("c")),
              G = Val::sym(b.s("g"));
    EXPECT_TRUE(fact(f, "conc", {A, B}) && fact(f, "conc", {B, C}) && fact(f, "conc", {C, B}));
    EXPECT_FALSE(fact(f, "conc", {A, C}));
    EXPECT_TRUE(fact(f, "genesis", {G}) && fact(f, "ae", {G, G}) && fact(f, "anc", {G, C}));
    EXPECT_FALSE(fact(f, "anc", {C, C}));
}

TEST(IdentityFacts, PolicyShapes) {
    struct Case {
        std::uint64_t commitments;
        std::int64_t threshold;
        std::string expect;  // unguarded, majority or bad_policy
    };
    const std::vector<Case> cases = {{4, 2, "bad_policy"}, {4, 3, "majority"},  {4, 4, "majority"},
                                     {4, 5, "bad_policy"}, {0, 7, "unguarded"}, {1, 1, "majority"}};
    for (const Case& c : cases) {
        Builder b;
        b.genesis();
        Op::Policy p;
        p.changes = b.s("g");
        p.commitments = c.commitments;
        p.threshold = c.threshold;
        p.controller = b.s("r2");
        b.put("p", "L", {"g"}, "r", {p});
        const Facts f = identity_facts(b.world, b.s("L"), b.world.all());
        const Val P = Val::sym(b.s("p"));
        for (const char* pred : {"unguarded", "majority", "bad_policy"})
            EXPECT_EQ(fact(f, pred, {P}), c.expect == pred) << c.commitments << "/" << c.threshold;
        // A changing policy without guardians is controlled by the root it names.
        EXPECT_EQ(fact(f, "ctrl", {P, Val::sym(b.s("r2"))}), c.commitments == 0);
        EXPECT_FALSE(fact(f, "ctrl", {P, Val::sym(b.s("r"))}));
        EXPECT_TRUE(fact(f, "ctrl", {Val::sym(b.s("g")), Val::sym(b.s("r"))}));
    }
}

TEST(IdentityFacts, EntryShapes) {
    Builder b;
    b.genesis();
    b.put("a", "L", {"g"}, "r", {b.add("k", 1)});
    // Root replacement, and the near misses that are not one.
    b.put("s1", "L", {"a"}, "r", {b.add("n1", 3), b.rem("r"), Op::Protocol{}});
    b.put("s2", "L", {"a"}, "r", {b.add("n2", 3), b.rem("r"), Op::Protocol{}, Op::Protocol{}});
    b.put("s3", "L", {"a"}, "r", {b.add("n3", 3), b.rem("k")});
    b.put("ra", "L", {"a"}, "r", {b.add("k", 2)});  // the key again: a re-add
    b.put("d1", "L", {"a"}, "r",
          {Op::Recover{{}, b.s("x"), b.s("g")}, Op::Sek{}});  // decision with another op
    b.put("dv", "L", {"a"}, "k", {Op::Endorse{}});
    const Facts f = identity_facts(b.world, b.s("L"), b.world.all());
    auto e = [&](const char* n) { return Val::sym(b.s(n)); };
    EXPECT_TRUE(fact(f, "selfrep", {e("s1"), e("r"), e("n1")}) && fact(f, "is_selfrep", {e("s1")}));
    for (int p = 1; p <= 3; ++p) {
        EXPECT_FALSE(fact(f, "badops", {e("s1"), Val::num(p)}));
        for (const char* n : {"s2", "s3", "ra", "d1"})
            EXPECT_TRUE(fact(f, "badops", {e(n), Val::num(p)})) << n << p;
        EXPECT_EQ(fact(f, "badops", {e("a"), Val::num(p)}), p == 1);
        EXPECT_FALSE(fact(f, "badops", {e("dv"), Val::num(p)}));
    }
    EXPECT_FALSE(fact(f, "is_selfrep", {e("s2")}) || fact(f, "is_selfrep", {e("s3")}));
    EXPECT_TRUE(fact(f, "readd", {e("ra")}));
    EXPECT_FALSE(fact(f, "readd", {e("a")}));
    EXPECT_TRUE(fact(f, "bad_decision", {e("d1")}));
    EXPECT_FALSE(fact(f, "bad_decision", {e("g")}));  // a genesis holds its policy beside others
    EXPECT_EQ(f.len("confirm_ok"), 0u);
    EXPECT_NE(f.get("confirm_ok"), nullptr);
}

TEST(IdentityFacts, OnlyARecoverySignedByItsRootNamesIt) {
    Builder b;
    b.genesis();
    // x's recovery signed by someone else names nothing; y's own does.
    b.put("d1", "L", {"g"}, "k", {Op::Recover{{}, b.s("x"), b.s("g")}});
    b.put("d2", "L", {"g"}, "y", {Op::Recover{{}, b.s("y"), b.s("g")}});
    b.put("e1", "L", {"d1", "d2"}, "r", {b.add("x", 1)});
    b.put("e2", "L", {"d1", "d2"}, "r", {b.add("y", 1)});
    b.put("d3", "L", {"e1"}, "x", {Op::Recover{{}, b.s("x"), b.s("g")}});
    const Facts f = identity_facts(b.world, b.s("L"), b.world.all());
    auto e = [&](const char* n) { return Val::sym(b.s(n)); };
    EXPECT_FALSE(fact(f, "readd", {e("e1")}));
    EXPECT_TRUE(fact(f, "readd", {e("e2")}));
    EXPECT_TRUE(fact(f, "bad_decision", {e("d3")}));  // x was added in its past
    EXPECT_FALSE(fact(f, "bad_decision", {e("d1")}) || fact(f, "bad_decision", {e("d2")}));
}

TEST(Evaluate, ARecoveryByAnotherKeyHoldsBackNoEncryptionKey) {
    // Two concurrent root replacements after an encryption key was set contest the
    // identity; that key stays current. A device's recovery naming one contestant, beside
    // the key's entry, must not count as where that root came from.
    Builder b;
    b.put("g", "L", {}, "r", {b.add("r", 3), b.add("a", 2), b.add("k", 1), b.genesis_policy()});
    b.put("e", "L", {"g"}, "a", {Op::Sek{}});
    b.put("y1", "L", {"e"}, "r", {b.add("n1", 3), b.rem("r")});
    b.put("y2", "L", {"e"}, "r", {b.add("n2", 3), b.rem("r")});
    b.put("d", "L", {"g"}, "k", {Op::Recover{{}, b.s("n1"), b.s("g")}});
    const auto r = evaluate_identity(b.world, b.s("L"), b.world.all());
    EXPECT_TRUE(r->contested);
    EXPECT_TRUE(r->is_valid(b.s("e")));
    EXPECT_EQ(b.names(r->unary("current_key")), std::vector<std::string>{"e"});
}

TEST(Evaluate, EmptySetAndMemo) {
    Builder b;
    b.genesis();
    const auto empty = evaluate_identity(b.world, b.s("L"), {});
    EXPECT_EQ(empty->relations.size(), kept_relations.size());
    for (const std::string_view name : kept_relations) {
        ASSERT_TRUE(empty->relations.contains(name));
        EXPECT_TRUE(empty->relations.find(name)->second.empty());
    }
    EXPECT_FALSE(empty->frozen || empty->contested);
    EXPECT_TRUE(empty->rel("frozen").empty());
    EXPECT_FALSE(empty->has("nothing", {Val::sym(0)}));

    const auto one = evaluate_identity(b.world, b.s("L"), b.world.all());
    EXPECT_TRUE(one->is_valid(b.s("g")));
    EXPECT_EQ(b.names(one->unary("root_eff")), std::vector<std::string>{"r"});
    // Unknown ids mixed in give the very same result, until the next put.
    const auto again = evaluate_identity(b.world, b.s("L"), {b.s("g"), b.s("nowhere"), 9999});
    EXPECT_EQ(one.get(), again.get());
    EXPECT_EQ(empty.get(), evaluate_identity(b.world, b.s("L"), {b.s("nowhere")}).get());
    b.put("a", "L", {"g"}, "r", {b.add("k", 1)});
    const auto fresh = evaluate_identity(b.world, b.s("L"), {b.s("g")});
    EXPECT_NE(one.get(), fresh.get());
    EXPECT_TRUE(fresh->is_valid(b.s("g")));
}

// Person P's policy needs one guardian; guardian G confirms P's change of it.
TEST(Evaluate, ConfirmationsAreJudgedInTheGuardiansLogAsItStood) {
    for (const bool confirmer_valid : {true, false}) {
        Builder b;
        b.put("pg", "P", {}, "pr", {b.add("pr", 3), Op::Policy{}});
        Op::Policy guarded;
        guarded.changes = b.s("pg");
        guarded.guardians = {b.s("G")};
        guarded.commitments = 1;
        guarded.threshold = 1;
        b.put("pp", "P", {"pg"}, "pr", {guarded});
        Op::Policy next;
        next.changes = b.s("pp");
        b.put("pd", "P", {"pp"}, "pr", {next});
        b.put("gg", "G", {}, "gr", {b.add("gr", 3), b.add("gk", 2), Op::Policy{}});
        // The guardian's key confirms, and is removed afterwards: the vote still counts.
        b.put("gc", "G", {"gg"}, confirmer_valid ? "gk" : "stranger", {Op::Confirm{b.s("pd")}});
        b.put("gx", "G", {"gc"}, "gr", {b.rem("gk")});
        const auto r = evaluate_identity(b.world, b.s("P"), b.world.all());
        EXPECT_EQ(r->has("in_effect", {Val::sym(b.s("pd"))}), confirmer_valid);
        EXPECT_EQ(r->has("votes", {Val::sym(b.s("pd"))}), confirmer_valid);
        EXPECT_TRUE(r->has("in_effect", {Val::sym(b.s("pp"))}));
        // The guardian's own log, judged now, no longer trusts the removed key.
        const auto g = evaluate_identity(b.world, b.s("G"), b.world.all());
        EXPECT_FALSE(g->has("effective", {Val::sym(b.s("gk"))}));
    }
}

TEST(Evaluate, GuardiansOfEachOtherDoNotRecurse) {
    Builder b;
    for (const auto& [me, other] : {std::pair{"A", "B"}, std::pair{"B", "A"}}) {
        const std::string m(me);
        b.put(m + "g", m, {}, m + "r", {b.add(m + "r", 3), Op::Policy{}});
        Op::Policy p;
        p.changes = b.s(m + "g");
        p.guardians = {b.s(other)};
        p.commitments = 1;
        p.threshold = 1;
        b.put(m + "p", m, {m + "g"}, m + "r", {p});
        Op::Policy q;
        q.changes = b.s(m + "p");
        b.put(m + "d", m, {m + "p"}, m + "r", {q});
    }
    b.put("Ac", "A", {"Ad"}, "Ar", {Op::Confirm{b.s("Bd")}});
    b.put("Bc", "B", {"Bd"}, "Br", {Op::Confirm{b.s("Ad")}});
    const auto a = evaluate_identity(b.world, b.s("A"), b.world.all());
    const auto bb = evaluate_identity(b.world, b.s("B"), b.world.all());
    EXPECT_TRUE(a->has("in_effect", {Val::sym(b.s("Ad"))}));
    EXPECT_TRUE(bb->has("in_effect", {Val::sym(b.s("Bd"))}));
}

}  // namespace
}  // namespace velkaron_identity::model
