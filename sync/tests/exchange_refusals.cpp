// Every refusal of the two state machines, each with the shortest sequence that gives it.

#include <gtest/gtest.h>

#include <functional>

#include "sync/exchange.hpp"
#include "sync/tests/support.hpp"

namespace velkaron_sync::exchange {
namespace {

using namespace velkaron_sync::testing;
using message::Answer;
using message::PackedSymbols;
using message::Turn;

const Id LABEL = filled(0x44);
// Labels a message for a set that neither machine was started with, to trigger the refusals for
// another set.
const Id OTHER = filled(0x45);

// The defaults make a complete answer in one message. Pass last as false to keep a list open for
// the next step, and number when the status is More.
Message ans(Status status, std::vector<Id> ids = {}, bool last = true, std::uint64_t number = 0) {
    return Message{LABEL, Answer{status, number, std::move(ids), last}};
}

// The stated number of symbols is taken from s itself, so it cannot disagree with the packed data.
// The count and first index are free, as those are what the refusals vary.
Message sym_turn(std::uint64_t count, std::uint64_t first, const std::vector<riblt::Symbol>& s,
                 bool last, std::optional<Stripe> stripe = std::nullopt) {
    return Message{LABEL, Turn{count, PackedSymbols{first, riblt::pack(s), s.size()}, {}, last, stripe}};
}

Message ids_turn(std::uint64_t count, std::vector<Id> ids, bool last) {
    return Message{LABEL, Turn{count, std::nullopt, std::move(ids), last, std::nullopt}};
}

// 1000 ids whose first byte is even, and one held id with an odd first byte.
MemSet local_set() {
    // Clearing the lowest bit of the first byte keeps these ids apart from A, B and C and outside
    // stripe 1 of 2. The odd id added afterwards is the one held id inside that stripe.
    auto ids = ids_from(0, 1000);
    for (Id& id : ids) id[0] &= 0xfe;
    ids.push_back(filled(0x01));
    return MemSet::from_unsorted(ids);
}
// Initialised before HELD, which is why local_set spells out filled(0x01) instead of using that
// constant.
const MemSet LOCAL = local_set();
const Id HELD = filled(0x01);
// A < B < C, and all three are above HELD. The ordering cases rely on this, so changing a value
// can change which refusal comes first.
const Id A = filled(0x11), B = filled(0x13), C = filled(0x15);  // not held, odd first bytes

using Step = std::function<error::Result<void>(Opener&)>;

// Plays the caller as well as the sender. The message is captured by value because the step runs
// later, from the table.
Step hear(Message m) {
    return [m](Opener& o) -> error::Result<void> {
        auto a = o.on_message(m);
        if (!a) return std::unexpected(a.error());
        // A full list of the responder's ids ends in Compared, and the opener then waits for
        // found. Calling it here with A means that a step after MyIds meets an opener that has
        // asked for A and nothing else.
        if (std::holds_alternative<Compared>(*a)) o.found(std::vector<Id>{A});
        return {};
    };
}
Step objects(std::vector<Pushed> items) {
    return [items](Opener& o) { return o.on_objects(items); };
}

TEST(SyncExchangeRefusals, Opener) {
    // symbols selects how the opener starts: true sends symbols of LOCAL, false a list of ids from
    // a set that holds only HELD. Some answers are wrong only after one of the two.
    struct Case {
        bool symbols;
        std::optional<Stripe> stripe;
        std::vector<Step> steps;
        std::string_view text;
    };
    // Takes ids with an odd first byte and at most 50 bytes of pushed objects.
    const Stripe odd{1, 2, 50};
    // Two rows rest on sums. Pushes of 30 and 21 bytes make 51, one past the 50 of odd. The
    // request for 1,048,576 more symbols comes on top of the 128 already sent, while symbol_limit
    // gives 1,048,576 in total for a set of 1001 ids.
    const Case cases[] = {
        {true, {}, {hear(ids_turn(0, {}, true))}, "a message the responder does not send"},
        {true, {}, {hear(Message{OTHER, Answer{Status::Decoded, 0, {}, true}})}, "an answer for another set"},
        {false, {}, {hear(ans(Status::More, {}, true, 5))}, "more after a list"},
        {true, {}, {hear(ans(Status::More, {}, true, 1'048'576))}, "more symbols than it sends"},
        {false, {}, {hear(ans(Status::MyIds))}, "my ids after a list"},
        {false, {}, {hear(ans(Status::YourIds))}, "your ids after a list"},
        {true, {}, {hear(ans(Status::MyIds, {A}, false)), hear(ans(Status::Decoded))}, "an answer within my ids"},
        {true, {}, {hear(ans(Status::MyIds, {B}, false)), hear(ans(Status::MyIds, {A}))}, "ids that are not ascending"},
        {true, {}, {hear(ans(Status::MyIds)), hear(ans(Status::Decoded))}, "an answer after my ids"},
        {true, {}, {hear(ans(Status::Decoded)), hear(ans(Status::Decoded))}, "an answer after decoded"},
        {true, {}, {hear(ans(Status::Decoded, {}, false)), hear(ans(Status::PushMe, {HELD}))}, "push me out of order"},
        {true, odd, {objects({Pushed::of(A, 1)}), hear(ans(Status::PushMe, {HELD}))}, "push me out of order"},
        {true, {}, {hear(ans(Status::PushMe, {A}))}, "push me names an id its receiver did not hold"},
        {true, {}, {hear(ans(Status::PushMe, {HELD}, false)), hear(ans(Status::Decoded))}, "decoded within push me"},
        {true, {}, {hear(ans(Status::Decoded, {HELD}))}, "decoded lists an id its receiver held, or one pushed"},
        {true, odd, {objects({Pushed::of(A, 1)}), hear(ans(Status::Decoded, {A}))},
         "decoded lists an id its receiver held, or one pushed"},
        {true, {}, {hear(ans(Status::Decoded, {}, false)), hear(ans(Status::More, {}, true, 3))},
         "a status its sender may not send at that point"},
        {true, {}, {objects({})}, "objects nothing asked for"},
        {true, odd, {hear(ans(Status::Decoded, {}, false)), objects({})}, "objects out of order"},
        {true, odd, {objects({Pushed::not_object()})}, "a pushed object that is not one"},
        {true, odd, {objects({Pushed::of(filled(0x20), 1)})}, "a pushed object outside the stripe"},
        {true, odd, {objects({Pushed::of(HELD, 1)})}, "a pushed object its receiver held"},
        {true, odd, {objects({Pushed::of(B, 1), Pushed::of(A, 1)})}, "pushed objects out of ascending order"},
        {true, odd, {objects({Pushed::of(A, 30), Pushed::of(B, 21)})}, "pushed objects past push at most"},
        {true, {}, {hear(ans(Status::MyIds)), objects({Pushed::of(B, 1)})}, "a pushed object push me did not name"},
        {true, {}, {hear(ans(Status::MyIds)), objects({Pushed::not_object()})}, "a pushed object that is not one"},
        {true, {}, {hear(ans(Status::MyIds)), objects({Pushed::of(A, 1), Pushed::of(A, 1)})},
         "pushed objects out of ascending order"},
        {true, {}, {hear(ans(Status::MyIds)), hear(ans(Status::PushMe, {HELD}))}, "an answer after my ids"},
        // A decoded list after 128 symbols can name 128 ids at most.
        {true, {}, {hear(ans(Status::Decoded, sorted(ids_from(5000, 129, 9))))},
         "decoded names more ids than symbols were sent"},
    };
    for (const Case& c : cases) {
        auto started = c.symbols ? Opener::symbols(LABEL, LOCAL, std::nullopt, 128, c.stripe)
                                 : Opener::make(LABEL, MemSet::from_sorted(std::vector<Id>{HELD}), std::nullopt, 128, c.stripe);
        Opener& o = started.opener;
        // Starts out as success, so a row whose steps are all accepted fails at the assertion
        // below.
        error::Result<void> r;
        for (const Step& step : c.steps) {
            r = step(o);
            // Stopping at the first refusal keeps its text. If an earlier step is refused by
            // mistake, the comparison shows that other text.
            if (!r) break;
        }
        // The assertion must come before error() is read, which is only valid on a failed result.
        // It also ends the test at the first row that is not refused.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), "malformed exchange: " + std::string(c.text));
    }
}

TEST(SyncExchangeRefusals, OpenerBoundsWhatItKeeps) {
    // A listing longer than any honest responder sends.
    auto started = Opener::symbols(LABEL, LOCAL, std::nullopt, 128, std::nullopt);
    auto& o = started.opener;
    error::Result<Action> r = Wait{};
    // The limit has a floor for small sets and grows with large ones: 1001 ids get 1,048,576 and
    // 300,000 ids get 1,204,096.
    EXPECT_EQ(symbol_limit(1001), 1'048'576u);
    EXPECT_EQ(symbol_limit(300'000), 1'204'096u);
    Answer huge{Status::MyIds, 0, {}, false};
    // One id more than 1,048,576. The answer is not marked last, so the refusal cannot wait for
    // the end of the list.
    huge.ids.resize(1'048'577);
    // Writes i + 1 big-endian into the last four bytes, so the ids strictly ascend and the order
    // check has nothing to refuse. For i = 255 the value 256 puts 1 in byte 30 and 0 in byte 31.
    for (std::size_t i = 0; i < huge.ids.size(); ++i)
        for (int b = 0; b < 4; ++b) huge.ids[i][31 - b] = static_cast<std::uint8_t>((i + 1) >> (8 * b));
    r = o.on_message(Message{LABEL, huge});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "a list of ids longer than a responder sends");

    // After an id turn, decoded ids past the cap are checked, then dropped.
    auto capped = Opener::make(LABEL, MemSet::from_sorted(std::vector<Id>{HELD}), std::nullopt, 128, std::nullopt, 2);
    // The final argument of make sets the cap to 2, so A and B fill it.
    ASSERT_TRUE(capped.opener.on_message(ans(Status::Decoded, {A, B}, false)));
    // The cap is already full, yet a list with HELD in it is still refused.
    auto bad = capped.opener.on_message(ans(Status::Decoded, {C, HELD}, false));
    EXPECT_FALSE(bad);
    // Starts again with a new opener, since the one above has already refused a message.
    auto capped2 = Opener::make(LABEL, MemSet::from_sorted(std::vector<Id>{HELD}), std::nullopt, 128, std::nullopt, 2);
    ASSERT_TRUE(capped2.opener.on_message(ans(Status::Decoded, {A, B}, false)));
    // C is valid and completes the list, but it is past the cap. It is accepted without an error
    // and is missing from the ids to fetch.
    auto done = capped2.opener.on_message(ans(Status::Decoded, {C}));
    ASSERT_TRUE(done);
    EXPECT_EQ(std::get<ToFetch>(*done).ids, (std::vector<Id>{A, B}));
}

TEST(SyncExchangeRefusals, OpenerAcceptsEarlyPushesAndReportsUnanswered) {
    auto started = Opener::symbols(LABEL, LOCAL, std::nullopt, 128, Stripe{1, 2, std::nullopt});
    // With a stripe, objects may arrive before any answer. Without one, the same call is refused
    // because nothing asked for them.
    ASSERT_TRUE(started.opener.on_objects(std::vector<Pushed>{Pushed::of(A, 10)}));
    ASSERT_TRUE(started.opener.on_objects({}));
    EXPECT_EQ(started.opener.pushed(), std::vector<Id>{A});

    auto listed = Opener::symbols(LABEL, LOCAL, std::nullopt, 128, std::nullopt);
    auto c = listed.opener.on_message(ans(Status::MyIds, {A, B, C}));
    ASSERT_TRUE(c);
    // LOCAL holds none of the three, so they are all the responder's alone, and all of LOCAL is
    // the opener's alone.
    EXPECT_EQ(std::get<Compared>(*c).responder_only, (std::vector<Id>{A, B, C}));
    EXPECT_EQ(std::get<Compared>(*c).opener_only.size(), LOCAL.size());
    const auto msgs = listed.opener.found(std::vector<Id>{A, B, C});
    EXPECT_EQ(msgs.front().answer()->status, Status::PushMe);
    EXPECT_EQ(msgs.back().answer()->status, Status::Decoded);
    // Only B arrives of the three asked for. Passing over A is allowed, and both A and C stay
    // unanswered.
    ASSERT_TRUE(listed.opener.on_objects(std::vector<Pushed>{Pushed::of(B, 3)}));
    EXPECT_EQ(listed.opener.unanswered(), (std::vector<Id>{A, C}));
    auto fresh = Opener::symbols(LABEL, LOCAL, std::nullopt, 128, std::nullopt);
    // Calling found before a Compared is a mistake of the caller, not of the peer, so it ends the
    // process instead of returning an error. The pattern is a regular expression, hence the
    // escaped brackets.
    EXPECT_DEATH((void)fresh.opener.found({}), "found\\(\\) before the difference was found");
}

// Symbols of the local set with y taken out: they peel y as held only here, which it is not.
std::vector<riblt::Symbol> wrong_side(std::size_t n) {
    riblt::Kept k(LABEL, n);
    for (std::uint64_t i = 0; i < LOCAL.size(); ++i) k.insert(LOCAL.at(i));
    // Taking out an id that was never put in leaves it with a count of -1. The responder's
    // comparison with LOCAL then leaves just that id, on its own side, though LOCAL does not hold
    // it. Symbol 0 counts 1001 - 1 = 1000, so the turn must state s - 1 to get past the count
    // check.
    k.remove(filled(0x77));
    return std::vector<riblt::Symbol>(k.symbols().begin(), k.symbols().end());
}

// An encoder produces symbols in order from index 0, so the first from symbols are made and thrown
// away to reach the wanted range.
std::vector<riblt::Symbol> encoded(const MemSet& s, std::uint64_t from, std::uint64_t n) {
    riblt::Encoder e(LABEL, s);
    if (from) (void)e.produce_n(from);
    return e.produce_n(n);
}

using RStep = std::function<error::Result<Action>(Responder&)>;
// Unlike hear, this calls nothing after the message: a Difference is left unanswered, and the next
// step meets the responder in that state.
RStep rhear(Message m) {
    return [m](Responder& r) { return r.on_message(m); };
}

TEST(SyncExchangeRefusals, Responder) {
    const std::uint64_t s = LOCAL.size();
    // Another set of the same size: its first 128 symbols do not decode against LOCAL.
    const MemSet other = MemSet::from_unsorted(ids_from(50'000, s));
    const auto first = encoded(other, 0, 128);
    // Continues first at index 128, so these are symbols 128 to 327.
    const auto next = encoded(other, 128, 200);
    // Symbols of LOCAL itself decode at once. Rows use same when the difference must already be
    // found, and first when the responder must ask for more.
    const auto same = encoded(LOCAL, 0, 128);
    struct Case {
        double round;
        std::vector<RStep> steps;
        std::string_view text;
    };
    // After 128 symbols that do not decode, the responder asks for a number of further ones: 150
    // marked last are too few, and 200 + 200 are too many. In the list rows, {A, B} and then two
    // more ids make 4 against a count of 3.
    const Case cases[] = {
        {0, {rhear(Message{OTHER, Answer{Status::Decoded, 0, {}, true}})}, "a message for another set"},
        {0, {rhear(Message{OTHER, Turn{0, std::nullopt, {}, true, std::nullopt}})}, "a message for another set"},
        {0, {rhear(ans(Status::Decoded))}, "an answer the opener may not send"},
        {0, {rhear(Message{LABEL, message::Want{}})}, "a message the opener does not send"},
        {0, {rhear(sym_turn(s, 0, {first[0]}, false)), rhear(sym_turn(s + 1, 1, {first[1]}, true))}, "a count that changes"},
        {0, {rhear(sym_turn(s, 0, {first[0]}, false)), rhear(sym_turn(s, 1, {first[1]}, true, Stripe{0, 1, {}}))},
         "a stripe named after the first message"},
        {0, {rhear(sym_turn(s, 0, same, false)), rhear(ids_turn(s, {A}, true))}, "ids nothing asked for"},
        {0, {rhear(sym_turn(s, 0, same, true)), rhear(sym_turn(s, 128, same, true))}, "a turn after the exchange was answered"},
        {0, {rhear(sym_turn(s, 0, first, true)), rhear(ans(Status::Decoded))}, "an answer the opener may not send"},
        {0, {rhear(sym_turn(s, 0, first, true)), rhear(ids_turn(s, {A}, true))}, "a turn nothing asked for"},
        {0, {rhear(sym_turn(s, 0, {first[0]}, false)), rhear(ids_turn(s, {A}, true))}, "a turn of both symbols and ids"},
        {0, {rhear(ids_turn(3, {B}, false)), rhear(ids_turn(3, {A}, true))}, "ids that are not ascending"},
        {0, {rhear(ids_turn(3, {A, B}, false)), rhear(ids_turn(3, {C, filled(0x90)}, true))}, "more ids than the count"},
        {0, {rhear(ids_turn(3, {A, B}, true))}, "fewer ids than the count"},
        {0, {rhear(ids_turn(1, {}, true))}, "a message of a list with no ids"},
        {0, {rhear(ids_turn(0, {}, false))}, "a message of a list with no ids"},
        {0, {rhear(sym_turn(s, 1, {first[1]}, true))}, "a first index that does not go on from the symbols before"},
        {0, {rhear(sym_turn(s, 0, first, true)), rhear(sym_turn(s, 128, std::vector(next.begin(), next.begin() + 150), true))},
         "fewer symbols than were asked for"},
        {0, {rhear(sym_turn(s, 0, first, true)), rhear(sym_turn(s, 128, next, false)), rhear(sym_turn(s, 328, next, false))},
         "more symbols than were asked for"},
        {0, {rhear(sym_turn(s + 1, 0, first, true))}, "a count that differs from symbol 0's"},
        {0, {rhear(sym_turn(s - 1, 0, wrong_side(16), true))}, "an id peeled on the wrong side"},
        {0, {rhear(ids_turn(82'884, {A}, false))}, "a first turn of more ids than an opener sends"},
    };
    for (const Case& c : cases) {
        // A new responder for each row, so no state carries over from the row before.
        Responder r(LABEL, LOCAL, c.round);
        error::Result<Action> got = Wait{};
        for (const RStep& step : c.steps) {
            got = step(r);
            if (!got) break;
        }
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), "malformed exchange: " + std::string(c.text));
    }
}

TEST(SyncExchangeRefusals, ResponderFirstTurnHasAnEnd) {
    // Symbols that never decode and never carry the last mark: refused past 65,536.
    const MemSet small = MemSet::from_unsorted(ids_from(0, 10));
    // 1557 symbols is what symbol_turn puts in one full message.
    std::vector<riblt::Symbol> noise(1557);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i].sum = id_of(i, 8);
        noise[i].count = 5;
    }
    // Symbol 0 must agree with the count of 10 that each turn states, or the first message would
    // be refused for that instead.
    noise[0].count = 10;
    Responder r(LABEL, small, 0);
    error::Result<Action> got = Wait{};
    std::uint64_t sent = 0;
    // The bound on sent ends the loop if the responder never refuses, so the assertion below fails
    // instead of the test running on.
    while (got && sent <= 70'000) {
        auto batch = noise;
        // Only the first batch starts at symbol 0. Later ones put the ordinary count of 5 back in
        // that place.
        if (sent) batch[0].count = 5;
        got = r.on_message(sym_turn(10, sent, batch, false));
        // Also counts the refused batch. 42 batches make 65,394 symbols and the 43rd makes 66,951,
        // the first total past 65,536.
        sent += batch.size();
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "a first turn of more symbols than an opener sends");
    EXPECT_GT(sent, 65'536u);
    // Allows one batch past the limit at most, so the refusal has to come with the message that
    // crosses it.
    EXPECT_LE(sent, 65'536u + 1557u);
}

TEST(SyncExchangeRespond, EdgeCases) {
    const MemSet thousand = MemSet::from_unsorted(ids_from(0, 1000));
    const auto symbols = encoded(thousand, 0, 128);
    {
        // Identical sets decode on the first message; the rest of the turn is dropped.
        Responder r(LABEL, thousand, 65536);
        // Half of the 128 symbols are enough here, and the difference comes back although the turn
        // is not marked last.
        auto d = r.on_message(sym_turn(1000, 0, std::vector(symbols.begin(), symbols.begin() + 64), false));
        ASSERT_TRUE(d);
        const auto& diff = std::get<Difference>(*d);
        EXPECT_TRUE(diff.opener_only.empty() && diff.responder_only.empty());
        // The other half belongs to a turn that is already decided, so it gives Wait and not a
        // refusal.
        EXPECT_TRUE(std::holds_alternative<Wait>(*r.on_message(sym_turn(1000, 64, std::vector(symbols.begin() + 64, symbols.end()), true))));
        auto msgs = r.answer({}, {});
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].answer()->status, Status::Decoded);
        // The answer asked for no objects, so even an empty delivery is refused.
        EXPECT_EQ(r.on_objects({}).error().text(), "objects nothing asked for");
    }
    {
        // An empty local set lists its ids at once: one message without ids, marked last.
        Responder r(LABEL, MemSet{}, 65536);
        auto d = r.on_message(sym_turn(1000, 0, symbols, true));
        ASSERT_TRUE(d);
        const auto& send = std::get<Send>(*d).messages;
        ASSERT_EQ(send.size(), 1u);
        EXPECT_EQ(send[0].answer()->status, Status::MyIds);
        EXPECT_TRUE(send[0].answer()->ids.empty() && send[0].answer()->last);
    }
    {
        // The decoded answer leaves out what was pushed; push me is received in order.
        Responder r(LABEL, MemSet::from_sorted(std::vector<Id>{A, B}), 65536);
        // The opener holds only C and the responder A and B, so each side lacks all that the other
        // has.
        auto d = r.on_message(ids_turn(1, {C}, true));
        ASSERT_TRUE(d);
        EXPECT_EQ(std::get<Difference>(*d).opener_only, std::vector<Id>{C});
        // Asks the opener for C and states that B was already pushed. The first message is the
        // request and the second the decoded list, which is left with A.
        auto msgs = r.answer(std::vector<Id>{C}, std::vector<Id>{B});
        ASSERT_EQ(msgs.size(), 2u);
        EXPECT_EQ(msgs[1].answer()->ids, std::vector<Id>{A});
        EXPECT_EQ(r.unanswered(), std::vector<Id>{C});
        EXPECT_EQ(r.on_objects(std::vector<Pushed>{Pushed::of(A, 1)}).error().text(), "a pushed object push me did not name");
        // The refused delivery of A did not use up the request, so C is still accepted and settles
        // it.
        ASSERT_TRUE(r.on_objects(std::vector<Pushed>{Pushed::of(C, 1)}));
        EXPECT_TRUE(r.unanswered().empty());
    }
    Responder fresh(LABEL, MemSet{}, 0);
    // As with found on the opener, answering before there is a difference ends the process.
    EXPECT_DEATH((void)fresh.answer({}, {}), "answer\\(\\) before the difference was found");
}

}  // namespace
}  // namespace velkaron_sync::exchange
