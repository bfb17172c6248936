// The built-in authority rules: loading, and their results on small identity logs.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "identity/datalog.hpp"

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_identity::datalog {
namespace {

TEST(Rules, DocumentLoadsBothPrograms) {
    const Programs& all = rules();
    ASSERT_EQ(all.size(), 2u);
    const Program& id = identity_program();
    EXPECT_EQ(id.name, "identity");
    EXPECT_EQ(id.strata.size(), 13u);
    EXPECT_EQ(id.inputs.size(), 26u);
    EXPECT_EQ(id.rules.size(), 91u);
    EXPECT_TRUE(check(id).empty());
    const Program& space = space_program();
    EXPECT_EQ(space.strata.size(), 5u);
    EXPECT_EQ(space.inputs.size(), 17u);
    EXPECT_EQ(space.rules.size(), 17u);
    EXPECT_TRUE(check(space).empty());
    EXPECT_TRUE(rules_document().starts_with("# Authority rules\n"));
}

TEST(Rules, LoadedOnceAcrossThreads) {
    std::vector<const Program*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &identity_program(); });
    }
    for (std::thread& t : threads) t.join();
    for (const Program* p : seen) EXPECT_EQ(p, &identity_program());
}

TEST(Rules, LoaderMessages) {
    EXPECT_EQ(load_rules("```datalog\n@program p @stratum s a :- .\n```").error(),
              "the built-in rules.md failed to parse: \"line 1: expected a term, got \\\".\\\"\"");
    EXPECT_EQ(load_rules("```datalog\n@program a @stratum s x.\n```\n```datalog\n"
                         "@program b @stratum s p(X, Y) :- q(X).\n```")
                  .error(),
              "rules.md b: [\"line 3: q is neither an input nor derived\", "
              "\"line 3: head variables [\\\"Y\\\"] are not bound\"]");
}

// A small identity log described as the identity facts would describe it. Entry
// names are their symbol texts; the log order takes the smallest free name first.
class Log {
  public:
    Log() {
        for (const auto& [name, arity] : identity_program().inputs) facts_.declare(name);
    }

    Val sym(const std::string& text) { return symbols_.sym(text); }

    void entry(const std::string& name, std::vector<std::string> parents,
               const std::string& signer) {
        names_.push_back(name);
        parents_[name] = std::move(parents);
        fact("signer", {name, signer});
    }
    void fact(const std::string& pred, std::vector<std::string> args) {
        Tuple t;
        for (const std::string& a : args) t.push_back(sym(a));
        facts_.add(pred, t);
    }
    void fact(const std::string& pred, std::vector<std::string> args, std::int64_t n) {
        Tuple t;
        for (const std::string& a : args) t.push_back(sym(a));
        t.push_back(Val::num(n));
        facts_.add(pred, t);
    }
    // The badops facts of an entry that no power may sign, such as a decision.
    void beyond_every_power(const std::string& name) {
        for (int p = 1; p <= 3; ++p) fact("badops", {name}, p);
    }

    Facts facts() {
        Facts f = facts_;
        std::map<std::string, std::set<std::string>> anc;
        std::set<std::string> placed;
        std::vector<std::string> order;
        while (order.size() < names_.size()) {
            std::string next;
            for (const std::string& n : names_) {
                if (placed.contains(n)) continue;
                const auto& ps = parents_[n];
                if (!std::all_of(ps.begin(), ps.end(), [&](auto& p) { return placed.contains(p); }))
                    continue;
                if (next.empty() || n < next) next = n;
            }
            for (const std::string& p : parents_[next]) {
                anc[next].insert(p);
                anc[next].insert(anc[p].begin(), anc[p].end());
            }
            placed.insert(next);
            order.push_back(next);
        }
        auto add = [&](const char* pred, const std::string& a, const std::string& b) {
            f.add(pred, {symbols_.sym(a), symbols_.sym(b)});
        };
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::string& e = order[i];
            f.add("entry", {symbols_.sym(e)});
            if (parents_[e].empty()) f.add("genesis", {symbols_.sym(e)});
            add("ae", e, e);
            for (const std::string& a : anc[e]) {
                add("anc", a, e);
                add("ae", a, e);
            }
            for (std::size_t j = 0; j < order.size(); ++j) {
                const std::string& o = order[j];
                if (j > i) add("later", e, o);
                if (o != e && !anc[e].contains(o) && !anc[o].contains(e)) add("conc", e, o);
            }
        }
        return f;
    }

    Relations run(const Program& program, const Facts& facts) {
        return evaluate(program, facts, symbols_);
    }
    Relations run(const Program& program) { return run(program, facts()); }
    Relations run() { return run(identity_program()); }

    bool has(const Relations& r, const std::string& pred, std::vector<std::string> args) {
        Tuple t;
        for (const std::string& a : args) t.push_back(symbols_.sym(a));
        return r.contains(pred, t);
    }

  private:
    Symbols symbols_;
    Facts facts_;
    std::vector<std::string> names_;
    std::map<std::string, std::vector<std::string>> parents_;
};

// Genesis g by root r with a policy without guardians; a, by r, adds admin k and device v.
void base_log(Log& log) {
    log.entry("g", {}, "r");
    log.fact("add", {"g", "r"}, 3);
    log.fact("policy", {"g"});
    log.fact("threshold", {"g"}, 0);
    log.fact("unguarded", {"g"});
    log.fact("ctrl", {"g", "r"});
    log.beyond_every_power("g");
    log.entry("a", {"g"}, "r");
    log.fact("add", {"a", "k"}, 2);
    log.fact("add", {"a", "v"}, 1);
    log.fact("badops", {"a"}, 1);
}

TEST(Rules, NoEntriesDeriveNothing) {
    Log log;
    const Relations r = log.run();
    for (const std::string& pred : r.preds()) EXPECT_FALSE(r.any(pred)) << pred;
}

TEST(Rules, BaseLogGivesItsKeys) {
    Log log;
    base_log(log);
    log.entry("c", {"a"}, "k");
    log.fact("sek", {"c"});
    const Relations r = log.run();
    for (const char* e : {"g", "a", "c"}) EXPECT_TRUE(log.has(r, "valid", {e})) << e;
    for (const char* k : {"k", "v"}) EXPECT_TRUE(log.has(r, "effective", {k})) << k;
    EXPECT_TRUE(log.has(r, "root_eff", {"r"}));
    EXPECT_TRUE(log.has(r, "current_key", {"c"}));
    EXPECT_TRUE(log.has(r, "current_policy", {"g"}));
    EXPECT_FALSE(r.any("frozen"));
    EXPECT_FALSE(r.any("contested"));
}

// The rules as first written counted every recovery as a naming of its root at root
// power, whoever signed it, so a device could make an admin key ambiguous and void.
TEST(Rules, RecoveryByAnotherKeyDoesNotVoidTheKeyItNames) {
    const std::string mended = "power0(N,3) :- recover(D,N,P), signer(D,N), not bad_decision(D).";
    std::string original_text(rules_document());
    const std::size_t at = original_text.find(mended);
    ASSERT_NE(at, std::string::npos);
    original_text.replace(at, mended.size(), "power0(N,3) :- recover(D,N,P).");
    const Program original = read_rules(original_text).value().at("identity");

    for (const bool after : {true, false}) {
        SCOPED_TRACE(after ? "recovery after the admin's addition" : "concurrent recovery");
        Log log;
        base_log(log);
        // Device v writes a recovery naming admin key k as the new root.
        log.entry("b", {after ? "a" : "g"}, "v");
        log.fact("recover", {"b", "k", "g"});
        log.beyond_every_power("b");
        if (after) log.fact("bad_decision", {"b"});  // k is already named in b's past
        log.entry("c", {"a", "b"}, "k");
        log.fact("sek", {"c"});

        const Relations r = log.run();
        EXPECT_TRUE(r.contains("kpow", {log.sym("k"), Val::num(2)}));
        EXPECT_TRUE(log.has(r, "effective", {"k"}));
        EXPECT_TRUE(log.has(r, "valid", {"c"}));
        EXPECT_TRUE(log.has(r, "current_key", {"c"}));
        EXPECT_FALSE(log.has(r, "valid", {"b"}));
        EXPECT_FALSE(r.any("in_effect"));

        const Relations before = log.run(original);
        EXPECT_FALSE(log.has(before, "effective", {"k"}));
        EXPECT_FALSE(log.has(before, "valid", {"c"}));
    }
}

// A recovery signed by its new root and confirmed by the guardian installs that root.
void recovered_log(Log& log) {
    log.entry("g", {}, "r");
    log.fact("add", {"g", "r"}, 3);
    log.fact("policy", {"g"});
    log.fact("threshold", {"g"}, 1);
    log.fact("guardian", {"g", "gd"});
    log.fact("majority", {"g"});
    log.beyond_every_power("g");
    log.entry("a", {"g"}, "r");
    log.fact("add", {"a", "k"}, 2);
    log.fact("add", {"a", "v"}, 1);
    log.fact("badops", {"a"}, 1);
    log.entry("d", {"a"}, "n");
    log.fact("recover", {"d", "n", "g"});
    log.fact("keeps", {"d", "v"});
    log.beyond_every_power("d");
    log.fact("confirm_ok", {"gd", "d"});
    log.entry("e", {"d"}, "n");
    log.fact("sek", {"e"});
    log.entry("f", {"d"}, "k");
    log.fact("sek", {"f"});
}

TEST(Rules, AcceptedRecoveryInstallsItsRoot) {
    Log log;
    recovered_log(log);
    const Relations r = log.run();
    EXPECT_TRUE(log.has(r, "applied", {"d"}));
    EXPECT_TRUE(r.contains("votes", {log.sym("d")}));
    EXPECT_TRUE(r.contains("kpow", {log.sym("n"), Val::num(3)}));
    EXPECT_TRUE(log.has(r, "root_eff", {"n"}));
    EXPECT_FALSE(log.has(r, "root_eff", {"r"}));
    EXPECT_TRUE(log.has(r, "rec_removes", {"d", "r"}));
    EXPECT_TRUE(log.has(r, "rec_removes", {"d", "k"}));
    EXPECT_FALSE(log.has(r, "rec_removes", {"d", "v"}));  // kept
    EXPECT_TRUE(log.has(r, "effective", {"v"}));
    EXPECT_FALSE(log.has(r, "effective", {"k"}));
    EXPECT_TRUE(log.has(r, "valid", {"e"}));
    EXPECT_FALSE(log.has(r, "valid", {"f"}));
    EXPECT_TRUE(log.has(r, "current_key", {"e"}));
    EXPECT_FALSE(r.any("frozen"));

    // Without the guardian's confirmation nothing changes hands.
    Log unconfirmed;
    recovered_log(unconfirmed);
    Facts facts = unconfirmed.facts();
    facts.take("confirm_ok");
    facts.declare("confirm_ok");
    const Relations none = unconfirmed.run(identity_program(), facts);
    EXPECT_FALSE(none.any("applied"));
}

// Reordering the rules, which renumbers predicates and slots, changes no result.
TEST(Rules, RuleOrderDoesNotMatter) {
    Log log;
    recovered_log(log);
    const Relations expected = log.run();
    std::mt19937 rng(5);
    for (int round = 0; round < 3; ++round) {
        Program shuffled = identity_program();
        std::shuffle(shuffled.rules.begin(), shuffled.rules.end(), rng);
        const Relations r = log.run(shuffled);
        for (const std::string& pred : expected.preds()) {
            EXPECT_EQ(expected.set(pred), r.set(pred)) << pred;
        }
    }
}

}  // namespace
}  // namespace velkaron_identity::datalog
