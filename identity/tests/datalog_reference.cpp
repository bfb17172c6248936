// The evaluator against a plain reference: every rule of a stratum repeated over whole
// relations until nothing changes, with nested loops for joins, on random facts. Both
// must derive the same sets for every predicate.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "identity/datalog.hpp"

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_identity::datalog {
namespace {

using Bindings = std::vector<std::optional<Val>>;
using RefRel = std::set<Tuple>;

class Reference {
  public:
    Reference(const Program& program, const Facts& facts, const Symbols& symbols)
        : symbols_(symbols) {
        for (const auto& [name, set] : facts.all()) compile::pred_id(preds_, name);
        rules_ = compile::rules(program, preds_, symbols);
        rels_.resize(preds_.size());
        for (const auto& [name, set] : facts.all()) {
            for (const TupleRef t : set) rels_[preds_.at(name)].insert(t.to_tuple());
        }
        for (std::size_t s = 0; s < program.strata.size(); ++s) {
            for (bool added = true; added;) {
                std::vector<std::pair<std::uint32_t, Tuple>> out;
                for (const CRule& r : rules_) {
                    if (r.stratum != s) continue;
                    Bindings b(r.slots);
                    solve(r, b, out);
                }
                added = false;
                for (auto& [pred, tuple] : out) added |= rels_[pred].insert(tuple).second;
            }
        }
    }

    const PredMap& preds() const { return preds_; }
    const RefRel& rel(std::uint32_t pred) const { return rels_[pred]; }

  private:
    Val value(const CTerm& t, const Bindings& b) const {
        return t.is_slot() ? *b[t.slot] : t.value;
    }

    // Calls on(b) for each tuple of the atom's relation that agrees with the bindings,
    // with the atom's unbound variables bound to it.
    template <class On>
    void match(const CAtom& atom, Bindings& b, const On& on) const {
        for (const Tuple& t : rels_[atom.pred]) {
            if (t.size() != atom.args.size()) continue;
            Bindings saved = b;
            bool ok = true;
            for (std::size_t i = 0; i < t.size() && ok; ++i) {
                const CTerm& a = atom.args[i];
                if (!a.is_slot()) {
                    ok = a.value == t[i];
                } else if (b[a.slot]) {
                    ok = *b[a.slot] == t[i];
                } else {
                    b[a.slot] = t[i];
                }
            }
            if (ok) on(b);
            b = saved;
        }
    }

    template <class On>
    void join(const std::vector<const CAtom*>& atoms, std::size_t i, Bindings& b,
              const On& on) const {
        if (i == atoms.size()) {
            on(b);
            return;
        }
        match(*atoms[i], b, [&](Bindings& inner) { join(atoms, i + 1, inner, on); });
    }

    bool holds(const CRule& r, Bindings& b) const {
        for (const CLit& l : r.body) {
            if (l.kind == CLit::Kind::negated) {
                bool found = false;
                match(l.atom, b, [&](Bindings&) { found = true; });
                if (found) return false;
            } else if (l.kind == CLit::Kind::comparison) {
                if (!cmp(symbols_, value(l.left, b), l.op, value(l.right, b))) return false;
            }
        }
        for (const CLit& c : r.counts) {
            std::vector<const CAtom*> atoms;
            for (const CAtom& a : c.atoms) atoms.push_back(&a);
            std::set<std::vector<Val>> seen;
            join(atoms, 0, b, [&](Bindings& inner) {
                std::vector<Val> counted;
                for (const std::uint32_t s : c.counted) counted.push_back(*inner[s]);
                seen.insert(counted);
            });
            const Val n = Val::num(static_cast<std::int64_t>(seen.size()));
            if (!cmp(symbols_, n, c.op, value(c.right, b))) return false;
        }
        return true;
    }

    void solve(const CRule& r, Bindings& b,
               std::vector<std::pair<std::uint32_t, Tuple>>& out) const {
        std::vector<const CAtom*> atoms;
        for (const CLit& l : r.body)
            if (l.kind == CLit::Kind::positive) atoms.push_back(&l.atom);
        join(atoms, 0, b, [&](Bindings& full) {
            if (!holds(r, full)) return;
            Tuple head;
            for (const CTerm& t : r.head) head.push_back(value(t, full));
            out.emplace_back(r.pred, std::move(head));
        });
    }

    const Symbols& symbols_;
    PredMap preds_;
    std::vector<CRule> rules_;
    std::vector<RefRel> rels_;
};

std::set<Tuple> as_set(const TupleSet& set) {
    std::set<Tuple> out;
    for (const TupleRef t : set) out.insert(t.to_tuple());
    return out;
}

Program checked(std::string_view text) {
    auto parsed = parse(text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    if (!parsed || parsed->empty()) return Program{};
    Program p = parsed->begin()->second;
    EXPECT_EQ(check(p), std::vector<std::string>{});
    return p;
}

// Random facts over a few symbols and numbers, among them numbers that need the value
// table (negative and large ones) and repeats, for every input of the program.
Facts random_facts(const Program& program, Symbols& symbols, std::mt19937& rng, int values,
                   int most) {
    std::vector<Val> domain;
    for (int i = 0; i < values; ++i) domain.push_back(symbols.sym("s" + std::to_string(i)));
    for (const std::int64_t n : {1, 2, 3}) domain.push_back(Val::num(n));
    domain.push_back(Val::num(-1));
    domain.push_back(Val::num(std::int64_t{1} << 40));
    Facts facts;
    // Sorted facts come in runs of one value, which joins read in place.
    const bool sorted = rng() % 2 == 0;
    for (const auto& [name, arity] : program.inputs) {
        facts.declare(name);
        const int count = static_cast<int>(rng() % static_cast<unsigned>(most + 1));
        std::vector<Tuple> tuples;
        for (int k = 0; k < count; ++k) {
            Tuple t;
            for (std::uint64_t i = 0; i < arity; ++i) {
                // Mostly symbols, so that joins find partners.
                const std::size_t pick =
                    rng() % 4 == 0 ? rng() % domain.size() : rng() % static_cast<unsigned>(values);
                t.push_back(domain[pick]);
            }
            tuples.push_back(std::move(t));
        }
        if (sorted) std::ranges::sort(tuples);
        for (const Tuple& t : tuples) facts.add(name, t);
    }
    return facts;
}

// Compares every relation; notes the derived ones that held something.
void expect_same(const Program& program, const Facts& facts, const Symbols& symbols,
                 const std::string& what, std::set<std::string>& derived) {
    const Relations got = evaluate(program, facts, symbols);
    const Reference want(program, facts, symbols);
    for (const auto& [name, id] : want.preds()) {
        if (!program.inputs.contains(name) && !want.rel(id).empty()) derived.insert(name);
        EXPECT_EQ(as_set(got.set(name)), want.rel(id)) << what << ": " << name;
        EXPECT_EQ(got.len(name), want.rel(id).size()) << what << ": " << name;
        for (const Tuple& t : want.rel(id)) EXPECT_TRUE(got.contains(name, t)) << what;
    }
}

// Chains through two predicates of one stratum, a predicate read by a later rule of
// its own stratum without recursion, a non-linear closure, negation and counting of
// earlier strata, constants, repeated variables and comparisons.
constexpr std::string_view mixed = R"(
@program mixed
@input e/2 tag/2 n/1 w/3
@stratum first
a(X, Y) :- e(X, Y).
a(X, Z) :- b(X, Y), e(Y, Z).
b(X, Y) :- a(X, Y), tag(Y, s1).
c(X, Z) :- c(X, Y), c(Y, Z).
c(X, Y) :- e(X, Y), X != Y.
d(X) :- a(X, X).
f(X, Y) :- a(X, Y), not e(Y, X), d(X).
g(X, P) :- w(X, Y, P), a(Y, X), P >= 2.
seed.
@stratum second
h(X) :- n(X), not a(X, X), seed.
k(X, T) :- tag(X, T), count{Y : a(X, Y), n(Y)} >= 2.
m(X) :- e(X, Y), not c(Y, Y), not g(X, 3).
o(X, Y) :- w(X, Y, Y), X < Y.
z(X) :- n(X), count{Y : f(X, Y)} < 1.
)";

TEST(EvaluateReference, MixedProgramOnRandomFacts) {
    const Program program = checked(mixed);
    std::set<std::string> derived;
    for (std::uint32_t seed = 0; seed < 300; ++seed) {
        std::mt19937 rng(seed);
        Symbols symbols;
        const Facts facts = random_facts(program, symbols, rng, 3 + static_cast<int>(seed % 5),
                                         4 + static_cast<int>(seed % 12));
        expect_same(program, facts, symbols, "seed " + std::to_string(seed), derived);
    }
    // The facts reach nearly every rule.
    EXPECT_GE(derived.size(), 12u);
}

TEST(EvaluateReference, AuthorityRulesOnRandomFacts) {
    const Program& program = identity_program();
    std::set<std::string> derived;
    for (std::uint32_t seed = 0; seed < 250; ++seed) {
        std::mt19937 rng(seed + 1000);
        Symbols symbols;
        const Facts facts = random_facts(program, symbols, rng, 3 + static_cast<int>(seed % 4),
                                         3 + static_cast<int>(seed % 6));
        expect_same(program, facts, symbols, "seed " + std::to_string(seed), derived);
    }
    // Unstructured facts still reach most of the rules.
    EXPECT_GE(derived.size(), 35u);
}

}  // namespace
}  // namespace velkaron_identity::datalog
