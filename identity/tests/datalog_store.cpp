// Tuple sets under every mix of appends, inserts, reads and membership tests, against a
// plain ordered set: repeats are dropped whichever way they are found, the first of
// equal tuples keeps its place, and membership holds exactly for what was added.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "identity/datalog.hpp"

// In the namespace under test, its names come before those other files of a batch bring in.
namespace velkaron_identity::datalog {
namespace {

// Values of one kind per seed: small symbols (codes that sort), symbols and numbers mixed
// (codes too far apart to sort), or numbers that need the value table.
std::vector<Val> domain_for(std::uint32_t seed) {
    std::vector<Val> out;
    for (std::uint32_t i = 0; i < 6; ++i) {
        switch (seed % 3) {
            case 0:
                out.push_back(Val::sym(i * 1000));
                break;
            case 1:
                out.push_back(i % 2 ? Val::num(i) : Val::sym(i));
                break;
            default:
                out.push_back(Val::num(-static_cast<std::int64_t>(i) - 1));
                break;
        }
    }
    return out;
}

TEST(TupleSetRandom, MatchesOrderedSet) {
    for (std::uint32_t seed = 0; seed < 90; ++seed) {
        std::mt19937 rng(seed);
        const std::size_t arity = seed % 4;
        const std::vector<Val> domain = domain_for(seed);
        TupleSet set;
        std::set<Tuple> want;
        std::vector<Tuple> first_order;  // each tuple where it was first added
        auto random_tuple = [&] {
            Tuple t;
            for (std::size_t i = 0; i < arity; ++i) t.push_back(domain[rng() % 4]);
            return t;
        };
        for (int step = 0; step < 400; ++step) {
            const Tuple t = random_tuple();
            const unsigned what = rng() % 10;
            if (what < 6) {
                set.append(t);
                if (want.insert(t).second) first_order.push_back(t);
            } else if (what < 8) {
                const bool fresh = want.insert(t).second;
                if (fresh) first_order.push_back(t);
                EXPECT_EQ(set.insert(t), fresh);
            } else {
                EXPECT_EQ(set.contains(t), want.contains(t)) << "seed " << seed;
            }
            if (rng() % 50 == 0) {
                // A copy shares the tuples until either side changes.
                TupleSet copy = set;
                copy.append(random_tuple());
                EXPECT_EQ(set.size(), want.size());
            }
        }
        ASSERT_EQ(set.size(), want.size()) << "seed " << seed;
        std::vector<Tuple> got = set.tuples();
        EXPECT_EQ(got, first_order) << "seed " << seed;
        for (const Tuple& t : want) EXPECT_TRUE(set.contains(t));
        Tuple absent(arity, Val::num(999));
        EXPECT_EQ(set.contains(absent), arity == 0 && !want.empty());
    }
}

// Large sets sealed in one pass: already in order, in reverse with repeats, and after a
// first membership test that reads instead of indexing.
TEST(TupleSetRandom, LargeSealsAndLateIndexing) {
    for (const bool reverse : {false, true}) {
        TupleSet set;
        const std::uint32_t n = 300;
        for (std::uint32_t i = 0; i < n; ++i) {
            for (std::uint32_t j = 0; j < n; ++j) {
                const std::uint32_t a = reverse ? n - 1 - i : i;
                const Val pair[2] = {Val::sym(a), Val::sym(j)};
                set.append(pair);
                if (reverse && j % 7 == 0) set.append(pair);
            }
        }
        EXPECT_EQ(set.size(), std::size_t{n} * n);
        const Val first[2] = {Val::sym(reverse ? n - 1 : 0), Val::sym(0)};
        EXPECT_EQ(set.tuples().front(), Tuple(first, first + 2));
        for (std::uint32_t k = 0; k < 50; ++k) {
            const Val in[2] = {Val::sym(k * 5), Val::sym(k)};
            const Val out[2] = {Val::sym(k), Val::sym(n + k)};
            EXPECT_TRUE(set.contains(in));
            EXPECT_FALSE(set.contains(out));
        }
        const Val more[2] = {Val::sym(n), Val::sym(n)};
        EXPECT_TRUE(set.insert(more));
        EXPECT_FALSE(set.insert(more));
        EXPECT_EQ(set.size(), std::size_t{n} * n + 1);
    }
}

// Rows of symbols appended at once read as the same tuples appended one by one, also
// for symbol numbers that have no direct code.
TEST(TupleSetRandom, AppendSymbolsMatchesAppend) {
    for (const std::uint32_t big : {0u, 0x90000000u}) {
        TupleSet bulk, single;
        std::vector<std::uint32_t> row;
        for (std::uint32_t i = 0; i < 40; ++i) {
            row.insert(row.end(), {big + i % 7, big + i % 5});
            const Val pair[2] = {Val::sym(big + i % 7), Val::sym(big + i % 5)};
            single.append(pair);
        }
        bulk.append_symbols(2, row);
        bulk.append_symbols(2, {});
        EXPECT_EQ(bulk.size(), 35u);
        EXPECT_EQ(bulk.tuples(), single.tuples());
        EXPECT_TRUE(bulk == single);
    }
}

}  // namespace
}  // namespace velkaron_identity::datalog
