// The rule language: lexing, parsing, checking and evaluation.

#include "identity/datalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_identity::datalog {
namespace {

// A failed parse is reported and turned into an empty map, so the caller goes on instead of
// reading a missing value. The streamed error() is evaluated just when the check fails.
Programs parse_ok(std::string_view text) {
    auto parsed = parse(text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    return parsed.value_or(Programs{});
}

// Meant for texts with exactly one program; with none, an empty Program is returned, as begin() of
// an empty map cannot be read. The text is parsed but not checked, which the death test relies on.
Program program_of(std::string_view text) {
    Programs programs = parse_ok(text);
    EXPECT_EQ(programs.size(), 1u);
    return programs.empty() ? Program{} : programs.begin()->second;
}

TEST(Symbols, InternGetName) {
    Symbols s;
    EXPECT_EQ(s.intern("a"), 0u);
    EXPECT_EQ(s.intern("b"), 1u);
    EXPECT_EQ(s.intern("a"), 0u);
    EXPECT_EQ(s.sym("b"), Val::sym(1));
    EXPECT_EQ(s.get("b"), 1u);
    EXPECT_EQ(s.get("zz"), std::nullopt);
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(s.name(1), "b");
    EXPECT_EQ(s.name(2), "");
    EXPECT_EQ(s.name(0xFFFFFFFFu), "");
    Symbols copy = s;  // the copy's index points into its own texts
    // Resetting the source makes a copy whose index still referred to it fail the lookups below.
    s = Symbols();
    EXPECT_EQ(copy.get("a"), 0u);
    EXPECT_EQ(copy.intern("c"), 2u);
}

TEST(Blocks, JoinsFencedBlocksAndDropsAnUnclosedOne) {
    const std::string doc =
        "# Title\n```datalog\none\n```\ntext ```datalog\n\n```\n"
        "```datalog two\n```\n```datalog\nthree\n```\n```datalog\nunclosed\n";
    // The four newlines after "one" are the end of its own line, a separator, the second block's
    // blank line and another separator. The fence followed by "two" adds nothing.
    EXPECT_EQ(datalog_blocks(doc), "one\n\n\n\nthree\n");
    EXPECT_EQ(datalog_blocks("no blocks"), "");
}

TEST(Parse, ErrorMessages) {
    const std::string head = "@program p @stratum s ";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {head + "a :- b", "unexpected end of program"},
        {head + "\na :- b\nc :- d.", "line 3: expected \".\", got \"c\""},
        {"@program", "unexpected end of program"},
        {"@program p\n@input a/1 b/\nx", "line 3: bad arity"},
        {"@program p @input a/-1", "line 1: bad arity"},
        {"@program p @input a/", "unexpected end of program"},
        {head + "@stratum s", "line 1: stratum s declared twice"},
        {"@stratum s", "line 1: @stratum outside a @program"},
        {"\n@input a/1", "line 2: @input outside a @program"},
        {"@program p @frob x", "line 1: unknown directive @frob"},
        {"a.", "line 1: rule outside a @program/@stratum"},
        {"@program p\na.", "line 2: rule outside a @program/@stratum"},
        {head + "a. @program q @program p b.", "line 1: rule outside a @program/@stratum"},
        {head + "a :- b(X) - c.", "line 1: cannot read \"- c.\""},
        {head + "a :- b ! c.", "line 1: cannot read \"! c.\""},
        {"#123456789012345678901234", "line 1: cannot read \"#1234567890123456789\""},
        {"#123456789012345678\xc3\xa9", "line 1: cannot read \"\""},
        {"\n\xc3\xa9", "line 2: cannot read \"\xc3\xa9\""},
        {"\x01", "line 1: cannot read \"\\u{1}\""},
        {"+", "line 1: cannot read \"+\""},
        {"a\n\n\"abc\n", "line 3: unterminated string"},
        {head + "a(9223372036854775808).", "line 1: bad number"},
        {head + "p().", "line 1: expected a term, got \")\""},
        {head + "1(X).", "line 1: expected a predicate, got \"1\""},
        {head + "a :- 1 foo.", "line 1: expected a comparison, got \"foo\""},
        {head + "a :- count{X : p(X)} 3.", "line 1: expected a comparison, got \"3\""},
        {head + "a :- count{X p(X)} > 3.", "line 1: expected \":\", got \"p\""},
        {head + "a :- , b.", "line 1: expected a term, got \",\""},
        {head + "a :- not 1.", "line 1: expected a predicate, got \"1\""},
        {head + "a(X Y).", "line 1: expected \")\", got \"Y\""},
        {head + "\na(\"1\n2\n3\").\n!", "line 5: cannot read \"!\""},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.message) << c.text;
    }
}

TEST(Parse, ProgramsStrataInputsAndRules) {
    EXPECT_TRUE(parse_ok("").empty());
    EXPECT_TRUE(parse_ok("% only a comment\n\n   % and another").empty());

    const Programs programs = parse_ok(
        "@program q @stratum s x.\n"
        "@program p\n"
        "@input e/1 f/2\n"
        "  g/3 @input\n"
        "@input f/4\n"
        "@stratum s\n"
        "a(X, -9223372036854775808, \"two words\", c) :- e(X),\n"
        "   not f(X, X), X != c, count{Y, Z : g(X, Y, Z)} >= 2, count(X), _ = _.\n"
        "@program q\n@stratum t b.\n");
    ASSERT_EQ(programs.size(), 2u);
    EXPECT_EQ(programs.begin()->first, "p");  // ordered by name
    const Program& p = programs.at("p");
    EXPECT_EQ(p.name, "p");
    EXPECT_EQ(p.strata, std::vector<std::string>{"s"});
    // A later declaration replaces an earlier one, so f ends with 4 and not 2. g belongs to the
    // list that began on the line before, and an @input with nothing after it is accepted.
    EXPECT_EQ(p.inputs, (std::map<std::string, std::uint64_t>{{"e", 1}, {"f", 4}, {"g", 3}}));
    ASSERT_EQ(p.rules.size(), 1u);
    const Rule& r = p.rules[0];
    EXPECT_EQ(r.line, 7u);
    EXPECT_EQ(r.stratum, "s");
    // The sign is read together with the digits: 9223372036854775808 alone does not fit in 64
    // signed bits, but with the minus it is the smallest value.
    EXPECT_EQ(r.head.args, (std::vector<Term>{Term::variable("X"), Term::num(INT64_MIN),
                                              Term::constant("two words"), Term::constant("c")}));
    ASSERT_EQ(r.body.size(), 6u);
    EXPECT_TRUE(std::holds_alternative<Positive>(r.body[0]));
    EXPECT_TRUE(std::holds_alternative<Negated>(r.body[1]));
    EXPECT_EQ(std::get<Comparison>(r.body[2]),
              (Comparison{Term::variable("X"), CmpOp::ne, Term::constant("c")}));
    const Count& count = std::get<Count>(r.body[3]);
    EXPECT_EQ(count.terms, (std::vector<Term>{Term::variable("Y"), Term::variable("Z")}));
    EXPECT_EQ(count.op, CmpOp::ge);
    EXPECT_EQ(count.threshold, Term::num(2));
    // "count" without a brace is an ordinary atom.
    EXPECT_EQ(std::get<Positive>(r.body[4]).atom, (Atom{"count", {Term::variable("X")}}));
    EXPECT_EQ(std::get<Comparison>(r.body[5]),
              (Comparison{Term::variable("_"), CmpOp::eq, Term::variable("_")}));

    const Program& q = programs.at("q");  // reopened; a new stratum was needed
    EXPECT_EQ(q.strata, (std::vector<std::string>{"s", "t"}));
    ASSERT_EQ(q.rules.size(), 2u);
    EXPECT_EQ(q.rules[1].stratum, "t");
    EXPECT_EQ(q.rules[1].line, 10u);

    // A string and a word with the same text are the same constant.
    const Program s = program_of("@program p @stratum s a(\"b\") :- c(b).");
    EXPECT_EQ(s.rules[0].head.args[0], std::get<Positive>(s.rules[0].body[0]).atom.args[0]);

    EXPECT_EQ(display(Term::num(-12)), "-12");
    EXPECT_EQ(display(Term::constant("a b")), "a b");
    EXPECT_EQ(display(Term::variable("X")), "X");
}

TEST(Check, ProblemMessages) {
    const std::string pre = "@program p @input e/1 f/2 g/1 @stratum a\n";
    // An arity is fixed by the declaration or first use, and the message gives the new arity
    // before the known one: p(X, Y) after p(X) is "arity 2 and 1". Rules may use predicates of
    // their own stratum positively, but what they negate or count must be an input or come from an
    // earlier stratum.
    const struct {
        std::string text;
        // The problems are compared as a list, so their order matters too. Variables under one
        // "not" come sorted and in one message, while each unbound variable of a comparison has a
        // message of its own. An equality binds nothing: Y = X leaves Y unbound.
        std::vector<std::string> problems;
    } cases[] = {
        {pre + "p(X) :- e(X), not g(X), count{Y : f(X, Y)} >= 1, X != 3.", {}},
        {pre + "e(X) :- g(X).", {"line 2: e is an input and cannot be derived"}},
        {pre + "p(X) :- e(X).\n@stratum b\np(X) :- g(X).",
         {"line 4: p is defined in strata a and b"}},
        {pre + "p(X) :- e(X).\np(X, Y) :- f(X, Y).\nq(X) :- e(X, X), p(X, X).",
         {"line 3: p used with arity 2 and 1", "line 4: e used with arity 2 and 1",
          "line 4: p used with arity 2 and 1"}},
        {pre + "p(X) :- e(X), z(X), not y(X).",
         {"line 2: z is neither an input nor derived",
          "line 2: y is neither an input nor derived"}},
        {pre + "p(X) :- e(X), q(X).\n@stratum b\nq(X) :- e(X).",
         {"line 2: p uses q from a later stratum"}},
        {pre + "p(X) :- e(X), not q(X).\nq(X) :- e(X).",
         {"line 2: p negates q, which is not from an earlier stratum"}},
        {pre + "p(X) :- e(X), not f(Z, Y), not f(X, Z).",
         {"line 2: unbound [\"Y\", \"Z\"] under 'not'", "line 2: unbound [\"Z\"] under 'not'"}},
        {pre + "p(X) :- e(X), Y < Z, X = 1.",
         {"line 2: unbound Y in comparison", "line 2: unbound Z in comparison"}},
        {pre + "p(X) :- e(X), not g(Y), Y = X.",
         {"line 2: unbound [\"Y\"] under 'not'", "line 2: unbound Y in comparison"}},
        {pre + "p(X) :- e(X), count{Y : f(X, Y), p(Y)} >= 1.",
         {"line 2: p counts p, which is not from an earlier stratum"}},
        {pre + "p(X) :- e(X), count{X, c, 3, W : f(Y, Y)} >= T.",
         {"line 2: counted X does not occur in the count",
          "line 2: counted c does not occur in the count",
          "line 2: counted 3 does not occur in the count",
          "line 2: counted W does not occur in the count", "line 2: unbound T in count"}},
        {pre + "p(X, Y, A, 1, Y) :- e(X).",
         {"line 2: head variables [\"A\", \"Y\"] are not bound"}},
        // Only positive atoms bind, wherever they stand.
        {pre + "p(X) :- not g(X), X = X, e(X).", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(program_of(c.text)), c.problems) << c.text;
    }
}

// Facts in a fresh order each time from a list of (predicate, tuple).
using FactList = std::vector<std::pair<std::string, Tuple>>;

Facts facts_from(FactList list, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::shuffle(list.begin(), list.end(), rng);
    Facts facts;
    for (const auto& [pred, tuple] : list) facts.add(pred, tuple);
    return facts;
}

// evaluate can end the process on a program that check rejects, so the problems are reported
// first. With the default empty table no word in a rule has a number, so the texts run that way
// use variables and numbers alone.
Relations run(std::string_view text, const Facts& facts, const Symbols& symbols = Symbols()) {
    const Program program = program_of(text);
    EXPECT_EQ(check(program), std::vector<std::string>{});
    return evaluate(program, facts, symbols);
}

// A predicate the result does not know gives the same empty set as one without tuples; tests that
// care about the difference ask get.
std::set<Tuple> as_set(const Relations& r, std::string_view pred) {
    std::set<Tuple> out;
    for (const Tuple& t : r.get(pred).value_or(std::vector<Tuple>{})) {
        out.insert(t);
    }
    return out;
}

// Recursion through two rules of one stratum, then negation and counting over the
// result, checked against a direct computation on random graphs whose facts arrive
// in random orders.
TEST(Evaluate, MatchesDirectComputationInAnyFactOrder) {
    // The stratum closure must be finished before outside runs, since apart and hub read path
    // through "not" and a count, where a tuple still missing would change the answer.
    const std::string text =
        "@program g @input node/1 edge/2\n"
        "@stratum closure\n"
        "path(X, Y) :- edge(X, Y).\n"
        "path(X, Z) :- path(X, Y), path(Y, Z).\n"
        "back(X, Y) :- path(Y, X), edge(X, Y).\n"
        "@stratum outside\n"
        "apart(X, Y) :- node(X), node(Y), X != Y, not path(X, Y).\n"
        "hub(X, N) :- node(X), node(N), count{Y : path(X, Y), node(Y)} >= N.\n";
    for (std::uint32_t graph = 0; graph < 6; ++graph) {
        std::mt19937 rng(graph);
        const int n = 4 + static_cast<int>(graph) * 3;
        std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
        FactList list;
        for (int i = 0; i < n; ++i) list.push_back({"node", {Val::num(i)}});
        std::vector<std::pair<int, int>> edges;
        for (int k = 0; k < n + n / 2; ++k) {
            const int a = static_cast<int>(rng() % n), b = static_cast<int>(rng() % n);
            edges.push_back({a, b});
            reach[a][b] = true;
            list.push_back({"edge", {Val::num(a), Val::num(b)}});
        }
        // Warshall's closure: the middle node k has to be the outermost loop, as each pass relies
        // on paths through all smaller k being known. A node reaches itself just when a loop or
        // cycle leads back to it, which matches path.
        for (int k = 0; k < n; ++k)
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    if (reach[i][k] && reach[k][j]) reach[i][j] = true;
        std::set<Tuple> path, back, apart, hub;
        for (int i = 0; i < n; ++i) {
            int out = 0;
            for (int j = 0; j < n; ++j) {
                if (reach[i][j]) {
                    path.insert({Val::num(i), Val::num(j)});
                    ++out;
                }
                if (i != j && !reach[i][j]) apart.insert({Val::num(i), Val::num(j)});
            }
            // hub takes its N from the node values 0 to n - 1, so m stops below n. A node that
            // reaches 3 nodes in a graph of 10 gets 0, 1, 2 and 3; one that reaches none still
            // gets 0, because a count of 0 is >= 0.
            for (int m = 0; m < n && m <= out; ++m) hub.insert({Val::num(i), Val::num(m)});
        }
        for (const auto& [a, b] : edges) {
            if (reach[b][a]) back.insert({Val::num(a), Val::num(b)});
        }
        std::optional<Relations> first;
        for (std::uint32_t order = 0; order < 3; ++order) {
            const Relations r = run(text, facts_from(list, order * 7 + graph));
            EXPECT_EQ(as_set(r, "path"), path);
            EXPECT_EQ(as_set(r, "back"), back);
            EXPECT_EQ(as_set(r, "apart"), apart);
            EXPECT_EQ(as_set(r, "hub"), hub);
            if (!first) {
                first = r;
            } else {
                for (const std::string& pred : first->preds()) {
                    EXPECT_EQ(first->set(pred), r.set(pred)) << pred;
                }
            }
        }
    }
}

TEST(Evaluate, EdgeCases) {
    Symbols symbols;
    const Val a = symbols.sym("a"), b = symbols.sym("b"), c = symbols.sym("c");
    Facts facts;
    facts.add("pair", {a, a});
    facts.add("pair", {a, b});
    facts.add("pair", {b, b});
    facts.add("pair", {a, b});  // held once
    facts.add("tag", {a, Val::num(1)});
    facts.add("tag", {a, Val::num(2)});
    facts.add("tag", {b, Val::num(1)});
    facts.add("unused", {c});
    facts.declare("empty");
    EXPECT_EQ(facts.len("pair"), 3u);

    const Relations r =
        run("@program t @input pair/2 tag/2 empty/1 unused/1\n"
            "@stratum one\n"
            "fact(c).\n"
            "same(X) :- pair(X, X).\n"
            "same_anon(X) :- pair(X, _), pair(_, X).\n"
            "lone(X) :- pair(X, Y), not empty(X).\n"
            "named(X) :- pair(X, Y), X = a.\n"
            "ghost(X) :- pair(X, ghost).\n"
            "ghost_head(nowhere) :- pair(a, a).\n"
            "big(X) :- pair(X, Y), 100000000000 > 2.\n"
            "@stratum two\n"
            "none_ok(X) :- fact(X), count{Y : empty(Y)} >= 0.\n"
            "none_bad(X) :- fact(X), count{Y : empty(Y)} >= 1.\n"
            "once(X) :- pair(X, X), count{P : tag(X, P), pair(X, Z)} = 2.\n"
            "bysym(X) :- pair(X, Y), count{X : tag(X, P)} = 1.\n",
            facts, symbols);
    EXPECT_EQ(as_set(r, "fact"), (std::set<Tuple>{{c}}));
    EXPECT_EQ(as_set(r, "same"), (std::set<Tuple>{{a}, {b}}));
    EXPECT_EQ(as_set(r, "same_anon"), (std::set<Tuple>{{a}, {b}}));
    EXPECT_EQ(as_set(r, "lone"), (std::set<Tuple>{{a}, {b}}));
    EXPECT_EQ(as_set(r, "named"), (std::set<Tuple>{{a}}));
    EXPECT_FALSE(r.any("ghost"));  // "ghost" is not in the symbol table
    // A head word without a number is derived as absent_symbol, so the tuple exists, while the
    // same kind of word in the body of ghost matches nothing.
    EXPECT_TRUE(r.contains("ghost_head", {Val::sym(absent_symbol)}));
    EXPECT_EQ(r.len("big"), 2u);
    EXPECT_EQ(as_set(r, "none_ok"), (std::set<Tuple>{{c}}));
    EXPECT_FALSE(r.any("none_bad"));
    // Distinct values of P are counted. For a the body matches four times, tags 1 and 2 with Z as
    // a and b, but P has two values; b has one tag and fails = 2.
    EXPECT_EQ(as_set(r, "once"), (std::set<Tuple>{{a}}));  // a's two tags, over two pairs
    // X is bound by pair outside the count, so the count sees X itself: a has two tags but one
    // distinct X, which gives 1.
    EXPECT_EQ(as_set(r, "bysym"), (std::set<Tuple>{{a}, {b}}));

    // Predicates of the facts stay known, with their tuples.
    EXPECT_EQ(as_set(r, "unused"), (std::set<Tuple>{{c}}));
    ASSERT_TRUE(r.get("empty").has_value());
    EXPECT_TRUE(r.get("empty")->empty());
    EXPECT_FALSE(r.any("empty"));
    EXPECT_FALSE(r.get("nothing").has_value());
    EXPECT_TRUE(r.set("nothing").empty());
    EXPECT_FALSE(r.contains("nothing", {a}));
    EXPECT_FALSE(r.contains("pair", {a}));  // wrong length
    EXPECT_EQ(r.set("tag").size(), 3u);
    EXPECT_TRUE(r.set("tag").contains({a, Val::num(2)}));
}

TEST(Evaluate, NumbersOfEveryRangeJoinAndCompare) {
    const Val big = Val::num(INT64_MIN), neg = Val::num(-1), top = Val::num(INT64_MAX);
    Facts facts;
    for (const Val v : {big, neg, top, Val::num(0), Val::sym(0x80000001u)}) facts.add("v", {v});
    const Relations r =
        run("@program t @input v/1 @stratum s\n"
            "low(X) :- v(X), X < 0.\n"
            "is_min(X) :- v(X), X = -9223372036854775808.\n"
            "pos(X) :- v(X), X >= 0.\n",
            facts);
    // The symbol is in neither low nor pos, since an ordering between a symbol and a number does
    // not hold in either direction.
    EXPECT_EQ(as_set(r, "low"), (std::set<Tuple>{{big}, {neg}}));
    EXPECT_EQ(as_set(r, "is_min"), (std::set<Tuple>{{big}}));
    EXPECT_EQ(as_set(r, "pos"), (std::set<Tuple>{{Val::num(0)}, {top}}));
    EXPECT_TRUE(r.set("v").contains({Val::sym(0x80000001u)}));
}

TEST(Evaluate, Comparisons) {
    Symbols symbols;
    // Interned as b, a, ab, so their numbers 0, 1, 2 run against the order of their texts; a
    // comparison by number would say b < a.
    const Val b = symbols.sym("b"), a = symbols.sym("a"), ab = symbols.sym("ab");
    const Val far = Val::sym(1000);  // outside the table: the empty text
    // In the mixed cases just "not equal" holds: number 0 and symbol 0 are unequal, and a < 5 and
    // a >= 5 are both false, so there one is not the negation of the other.
    const struct {
        Val left;
        CmpOp op;
        Val right;
        bool holds;
    } cases[] = {
        {Val::num(-2), CmpOp::lt, Val::num(1), true},
        {Val::num(3), CmpOp::ge, Val::num(3), true},
        {Val::num(3), CmpOp::gt, Val::num(3), false},
        {a, CmpOp::lt, b, true},  // by text, whatever the numbers
        {b, CmpOp::lt, a, false},
        {a, CmpOp::lt, ab, true},  // a prefix is smaller
        {a, CmpOp::le, a, true},
        {a, CmpOp::lt, a, false},
        {a, CmpOp::ne, b, true},
        {far, CmpOp::lt, a, true},
        {Val::num(0), CmpOp::ne, a, true},
        {Val::num(0), CmpOp::eq, Val::sym(0), false},
        {a, CmpOp::lt, Val::num(5), false},
        {a, CmpOp::ge, Val::num(5), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmp(symbols, c.left, c.op, c.right), c.holds)
            << static_cast<int>(c.op) << " " << c.left.number() << " " << c.right.number();
    }
}

TEST(Facts, SetsShareUntilChangedAndDropRepeats) {
    Facts facts;
    for (int round = 0; round < 3; ++round) {
        // Values repeat after 700 within a round and again in each round, so 3000 adds leave 700
        // tuples. The tuple added after the loop makes 701.
        for (int i = 0; i < 1000; ++i) facts.add("n", {Val::num(i % 700), Val::sym(5)});
    }
    facts.add("n", {Val::num(-7), Val::sym(0xFFFFFFF0u)});  // coded through the value table
    EXPECT_EQ(facts.len("n"), 701u);
    EXPECT_TRUE(facts.contains("n", {Val::num(699), Val::sym(5)}));
    EXPECT_FALSE(facts.contains("n", {Val::num(700), Val::sym(5)}));
    EXPECT_TRUE(facts.contains("n", {Val::num(-7), Val::sym(0xFFFFFFF0u)}));

    Facts copy = facts;
    copy.add("n", {Val::num(1000), Val::sym(5)});
    EXPECT_EQ(copy.len("n"), 702u);
    EXPECT_EQ(facts.len("n"), 701u);
    EXPECT_EQ(facts.preds(), std::vector<std::string>{"n"});
    EXPECT_EQ(copy.take("n").size(), 702u);
    EXPECT_TRUE(copy.is_empty("n"));
    EXPECT_TRUE(copy.take("n").empty());

    TupleSet set;
    // There is no arity until the first tuple fixes it. append drops a repeat just as insert does,
    // so the size stays 1.
    EXPECT_EQ(set.arity(), std::nullopt);
    EXPECT_TRUE(set.insert({Val::num(1)}));
    EXPECT_FALSE(set.insert({Val::num(1)}));
    set.append(std::vector<Val>{Val::num(1)});
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(set.arity(), 1u);
    EXPECT_FALSE(set.contains({Val::num(1), Val::num(1)}));
    facts.set("one", set);
    EXPECT_EQ(facts.get("one")->tuples(), std::vector<Tuple>{{Val::num(1)}});
}

// Facts may seed a derived predicate; the rules add to it without touching the facts.
TEST(Evaluate, SeededDerivedPredicateLeavesTheFactsAlone) {
    Facts facts;
    facts.add("edge", {Val::num(1), Val::num(2)});
    facts.add("edge", {Val::num(2), Val::num(3)});
    facts.add("path", {Val::num(3), Val::num(4)});
    const Relations r =
        run("@program t @input edge/2 @stratum s\n"
            "path(X, Y) :- edge(X, Y).\n"
            "path(X, Z) :- path(X, Y), path(Y, Z).\n",
            facts);
    // The seed 3-4 takes part in the recursion: 1-2, 2-3 and 3-4 give 1-3, 2-4 and 1-4, six tuples
    // in all.
    EXPECT_EQ(r.len("path"), 6u);
    EXPECT_TRUE(r.contains("path", {Val::num(1), Val::num(4)}));
    EXPECT_EQ(facts.len("path"), 1u);
    const Relations again =
        run("@program t @input edge/2 @stratum s\n"
            "path(X, Y) :- edge(X, Y).\n"
            "path(X, Z) :- path(X, Y), path(Y, Z).\n",
            facts);
    EXPECT_EQ(again.set("path"), r.set("path"));
}

TEST(Evaluate, LongChainReachesItsFixpoint) {
    Facts facts;
    // Each derivation needs the one before it, so the fixpoint is 3000 steps deep and holds 0 to
    // 3000, which is 3001 values.
    const int n = 3000;
    for (int i = 0; i < n; ++i) facts.add("next", {Val::num(i), Val::num(i + 1)});
    facts.add("start", {Val::num(0)});
    const Relations r =
        run("@program t @input next/2 start/1 @stratum s\n"
            "reached(X) :- start(X).\n"
            "reached(Y) :- reached(X), next(X, Y).\n",
            facts);
    EXPECT_EQ(r.len("reached"), static_cast<std::size_t>(n + 1));
    EXPECT_TRUE(r.contains("reached", {Val::num(n)}));
}

TEST(EvaluateDeath, UncheckedProgramsStop) {
    Facts facts;
    facts.add("e", {Val::num(1)});
    // Y stands just under "not" and so is not bound. The text goes straight from program_of to
    // evaluate, since run would report the problems first. EXPECT_DEATH runs the call in a child
    // process and matches its error output with the pattern.
    const Program unsafe = program_of("@program t @stratum s p(X) :- e(X), not q(Y).");
    EXPECT_DEATH(evaluate(unsafe, facts, Symbols()), "unsafe rule body");
    const Program unbound = program_of("@program t @stratum s p(Y) :- e(X).");
    EXPECT_DEATH(evaluate(unbound, facts, Symbols()), "bound variable");
}

TEST(Compile, NumbersPredicatesAndSlots) {
    Symbols symbols;
    symbols.intern("k");
    const Program p = program_of(
        "@program t @input e/2 @stratum s\n"
        "h(X, k, 7) :- not n(Y), e(X, Y), count{Z : c(Z, X)} >= W, e(W, z), X < Y.\n");
    PredMap preds;
    // Giving e its number beforehand shows that rules adds to a map that already has entries: e
    // stays 0, and h, n and c follow in the order the rule names them.
    compile::pred_id(preds, "e");
    const std::vector<CRule> rules = compile::rules(p, preds, symbols);
    EXPECT_EQ(preds.at("e"), 0u);
    EXPECT_EQ(preds.at("h"), 1u);
    EXPECT_EQ(preds.at("n"), 2u);
    EXPECT_EQ(preds.at("c"), 3u);
    ASSERT_EQ(rules.size(), 1u);
    const CRule& r = rules[0];
    EXPECT_EQ(r.head, (std::vector<CTerm>{CTerm::variable(0), CTerm::constant(Val::sym(0)),
                                          CTerm::constant(Val::num(7))}));
    // Positive atoms are what binds variables, so with them in front the negation finds Y bound,
    // although the text has "not n(Y)" before e(X, Y). The count is kept in a list of its own, so
    // five literals leave four here.
    ASSERT_EQ(r.body.size(), 4u);  // positives first
    EXPECT_EQ(r.body[0].kind, CLit::Kind::positive);
    EXPECT_EQ(r.body[1].atom.args,
              (std::vector<CTerm>{CTerm::variable(2), CTerm::constant(Val::sym(absent_symbol))}));
    EXPECT_EQ(r.body[2].kind, CLit::Kind::negated);
    EXPECT_EQ(r.body[3].kind, CLit::Kind::comparison);
    ASSERT_EQ(r.counts.size(), 1u);
    // Slots go by the reordered body: X is 0 from the head, Y 1 and W 2 from the two e atoms, and
    // Z, used just in the count, comes last with 3 although the text names it before W.
    EXPECT_EQ(r.counts[0].counted, std::vector<std::uint32_t>{3});
    EXPECT_EQ(r.counts[0].right, CTerm::variable(2));
    EXPECT_EQ(r.slots, 4u);
}

}  // namespace
}  // namespace velkaron_identity::datalog
