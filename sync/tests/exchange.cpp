/*
 * Runs whole exchanges between two sets and checks that each side ends with exactly the ids it
 * lacked. Further tests pin down how the opener picks its first turn, how symbols and ids are
 * split into messages, and which objects are pushed ahead of an answer. The sets come from one
 * builder that also returns the expected differences, so the outcomes can be compared directly.
 */
#include "sync/exchange.hpp"

#include <gtest/gtest.h>

#include "sync/tests/exchange_support.hpp"

namespace velkaron_sync::exchange {
namespace {

using namespace testing_support;

const Id EXCHANGE_LABEL = filled(0x33);

// only_a and only_b are the expected results: the ids in a but not in b, and the reverse.
struct Sets {
    MemSet a, b;
    std::vector<Id> only_a, only_b;
};

// The starting points lie far apart, so with the counts used here the three groups of ids do not
// overlap. Both differences are sorted because the outcomes are compared with them element by
// element.
Sets sets(std::size_t common, std::size_t only_a, std::size_t only_b, std::uint8_t salt) {
    Sets s;
    auto shared = ids_from(0, common, salt);
    s.only_a = sorted(ids_from(10'000'000, only_a, salt));
    s.only_b = sorted(ids_from(20'000'000, only_b, salt));
    auto a = shared, b = shared;
    a.insert(a.end(), s.only_a.begin(), s.only_a.end());
    b.insert(b.end(), s.only_b.begin(), s.only_b.end());
    s.a = MemSet::from_unsorted(a);
    s.b = MemSet::from_unsorted(b);
    return s;
}

TEST(SyncExchangeRun, BothSidesEndWithTheDifference) {
    struct Case {
        std::size_t common, only_a, only_b;
        std::optional<Stripe> stripe;
        std::uint64_t first_n;
        double round;
    };
    const Case cases[] = {
        {0, 0, 0, std::nullopt, 128, 65536},
        {1000, 0, 0, std::nullopt, 128, 65536},
        {1000, 10, 0, std::nullopt, 128, 65536},
        {1000, 0, 10, Stripe{0, 1, std::nullopt}, 128, 65536},
        {3000, 200, 150, Stripe{1, 3, 400}, 128, 16384},
        {3000, 1000, 1000, Stripe{0, 2, std::nullopt}, 128, 65536},
        {100, 0, 2000, std::nullopt, 128, 65536},   // the responder is much larger
        {1000, 0, 2000, std::nullopt, 128, 65536},  // the responder asks for the opener's ids
        {100, 2000, 0, std::nullopt, 128, 65536},   // the opener is much larger
        {0, 300, 0, std::nullopt, 128, 65536},      // an empty responder lists nothing
        {150, 5, 5, std::nullopt, 128, 65536},      // opens with ids
        {20000, 3, 4, std::nullopt, 762, 262144},
        {10000, 5000, 5000, std::nullopt, 190, 65536},  // a difference of 10^4
    };
    // A new salt per case gives each one different ids, so the cases do not all rest on one lucky
    // set.
    std::uint8_t salt = 1;
    for (const Case& c : cases) {
        const Sets s = sets(c.common, c.only_a, c.only_b, salt++);
        const Outcome o = converse(EXCHANGE_LABEL, s.a, s.b, c.stripe, c.first_n, c.round);
        // What the opener gets is what only the responder had, hence only_b here and only_a below.
        EXPECT_EQ(o.opener_got, s.only_b) << c.common << " " << c.only_a << " " << c.only_b;
        EXPECT_EQ(o.responder_got, s.only_a) << c.common << " " << c.only_a << " " << c.only_b;
    }
}

TEST(SyncExchangeRun, LargeSetSmallDifference) {
    // The sets hold 100,040 and 100,060 ids and differ in only 100 of them.
    const Sets s = sets(100'000, 40, 60, 99);
    const Outcome o = converse(EXCHANGE_LABEL, s.a, s.b, Stripe{0, 4, std::nullopt}, 762, 262144);
    EXPECT_EQ(o.opener_got, s.only_b);
    EXPECT_EQ(o.responder_got, s.only_a);
    EXPECT_FALSE(o.listed);
}

TEST(SyncExchangeOpen, FirstTurnSizes) {
    // The result is held between 128 and 65,536, whatever the argument.
    EXPECT_EQ(first_symbols(0), 128u);
    EXPECT_EQ(first_symbols(262144), 762u);
    EXPECT_EQ(first_symbols(1e12), 65536u);

    auto empty = Opener::make(EXCHANGE_LABEL, MemSet{}, std::nullopt, 128, std::nullopt);
    ASSERT_EQ(empty.messages.size(), 1u);
    const auto* t = empty.messages[0].turn();
    EXPECT_TRUE(t->ids.empty() && !t->symbols && t->last && t->count == 0);

    // With 128 first symbols, 161 ids are still sent as ids and 162 switch the turn to symbols.
    auto ids161 = Opener::make(EXCHANGE_LABEL, MemSet::from_unsorted(ids_from(0, 161)), std::nullopt, 128, std::nullopt);
    EXPECT_FALSE(ids161.messages[0].turn()->symbols);
    auto sym162 = Opener::make(EXCHANGE_LABEL, MemSet::from_unsorted(ids_from(0, 162)), std::nullopt, 128, std::nullopt);
    EXPECT_TRUE(sym162.messages[0].turn()->symbols);
    EXPECT_EQ(sym162.opener.produced(), 128u);
    // The choice depends on the number of first symbols too: with 0 asked for, even two ids go as
    // symbols, and the turn still carries one symbol, not none.
    auto one = Opener::make(EXCHANGE_LABEL, MemSet::from_unsorted(ids_from(0, 2)), std::nullopt, 0, std::nullopt);
    ASSERT_TRUE(one.messages[0].turn()->symbols);
    EXPECT_EQ(one.messages[0].turn()->symbols->number, 1u);

    std::vector<riblt::Symbol> symbols(5000);
    for (auto& s : symbols) s.count = 1;
    const auto turn = symbol_turn(EXCHANGE_LABEL, 9, 0, symbols, Stripe{0, 2, std::nullopt});
    ASSERT_EQ(turn.size(), 4u);
    // Each full message takes 1557 symbols, so 5000 leave 5000 - 4671 = 329 for the fourth. The
    // stripe goes with the first message only and the last mark with the final one.
    const std::uint64_t firsts[] = {0, 1557, 3114, 4671};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(turn[i].turn()->symbols->first, firsts[i]);
        EXPECT_EQ(turn[i].turn()->last, i == 3);
        EXPECT_EQ(turn[i].turn()->stripe.has_value(), i == 0);
        EXPECT_LE(turn[i].encode().size(), 65536u);
    }
    // The last message has 100 ids, which leaves 3800 for the first two. At 1900 each that is
    // 60,800 bytes of ids, within the 65,536 allowed for a message.
    const auto ids = sorted(ids_from(0, 3900));
    const auto list = id_turn(EXCHANGE_LABEL, 3900, ids, std::nullopt);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].turn()->ids.size(), 100u);
    EXPECT_LE(list[0].encode().size(), 65536u);
}

TEST(SyncExchangePush, ChoosePushStopsAtTheBudget) {
    // Stripe 1 of 2 takes a, b and c, whose first bytes are odd, and leaves out other.
    Id a = filled(1), b = filled(3), c = filled(5), other = filled(2);
    std::map<Id, std::size_t> sizes{{a, 60}, {b, 30}, {c, 20}, {other, 1}};
    auto lookup = [&](const Id& id) -> std::optional<message::Bytes> {
        auto it = sizes.find(id);
        if (it == sizes.end()) return std::nullopt;
        return message::Bytes(it->second);
    };
    const std::vector<Id> candidates{a, other, b, c};
    // 60 + 30 = 90 fits the budget of 100, while c would make 110. The one byte of other would
    // have fitted, so it is the stripe that excludes it.
    EXPECT_EQ(choose_push(candidates, Stripe{1, 2, 100}, lookup), (std::vector<Id>{a, b}));
    EXPECT_EQ(choose_push(candidates, Stripe{1, 2, std::nullopt}, lookup), (std::vector<Id>{a, b, c}));
    // filled(7) has no entry in sizes, so its lookup finds nothing and it is passed over without
    // an error.
    EXPECT_EQ(choose_push(std::vector<Id>{filled(7), a}, Stripe{0, 1, std::nullopt}, lookup), (std::vector<Id>{a}));
}

}  // namespace
}  // namespace velkaron_sync::exchange
