// The service loop's rules without a network: the pull period read from
// the environment, what take_in answers for each kind of envelope, and the
// bounds that hold against a member who writes a hostile reach list.

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "velkarond/mailbox/deliver.hpp"
#include "velkarond/mailbox/going.hpp"
#include "velkarond/mailbox/own_hosts.hpp"
#include "velkarond/mailbox/pulls.hpp"
#include "velkarond/mailbox/service_loop.hpp"
#include "velkarond/tests/mailbox_intake.hpp"

namespace mailbox_loop_tables_test {

using namespace std::chrono_literals;
namespace mb = velkarond::mailbox;
using velkarond::tests::mailbox_intake::filled;
using velkarond::tests::mailbox_intake::Intake;
using velkaron_encoding::value::Record;

// One row of the pull period table: the variable's text, the period expected from it, and the main
// tick expected from that period. In these rows the tick is the shorter of the period and 30 s, so
// 10 s gives 10 s and 45 s gives 30 s.
struct PullCase {
    // Unset and empty are two cases: nullopt leaves the variable out of the environment, while ""
    // sets it to an empty text. Both end at 300 s.
    std::optional<std::string> value;
    std::chrono::seconds every;
    std::chrono::seconds tick;
};

TEST(MailboxLoopTables, PullEveryReadsWholeSecondsAndFallsBackOnAnythingElse) {
    // The cast cuts to whole seconds, so this value still converts back to the clock's own
    // duration without overflow. With a 64-bit nanosecond clock it is 9223372036 s.
    constexpr auto most = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max());
    const PullCase cases[] = {
        {std::nullopt, 300s, 30s},
        {"10", 10s, 10s},
        {"+20", 20s, 20s},
        {"45", 45s, 30s},
        {"30", 30s, 30s},
        {"29", 29s, 29s},
        {"0", 300s, 30s},  // no ticker runs at a period of zero: as unset
        {"+0", 300s, 30s},
        {"-5", 300s, 30s},
        {"ten", 300s, 30s},
        {"", 300s, 30s},
        {"+", 300s, 30s},
        {"++5", 300s, 30s},
        {" 5", 300s, 30s},
        {"5s", 300s, 30s},
        {"18446744073709551615", most, 30s},  // saturates at what the clock holds
        {"18446744073709551616", 300s, 30s},  // above 2^64 - 1
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> vars;
        if (c.value) vars["VELKARON_TEST_PULL_SECS"] = *c.value;
        // The environment is built from the map, so no row changes the process's own variables or
        // leaks into the next one.
        const auto env = velkarond::Env::with(vars);
        const auto every = mb::pull_every(env);
        EXPECT_EQ(every, c.every) << c.value.value_or("unset");
        // The tick is computed from the period just read, not from the row's expected one, so a
        // wrong period can fail both checks.
        EXPECT_EQ(mb::main_tick(every), c.tick) << c.value.value_or("unset");
    }
}

TEST(MailboxLoopTables, TheTickerMakesUpMissedTicksOneAfterAnother) {
    // A clock that stands still unless the test moves it. The ticker is only asked when its next
    // tick is due, so nothing here really sleeps.
    struct Fixed final : velkarond::daemon::PeerClock {
        Mono mono() const override { return now; }
        Wall wall() const override { return {}; }
        asio::awaitable<void> sleep_until(Mono) override { co_return; }
        // One hour is 120 whole periods of 30 s, so the first tick falls on a beat. The ticker
        // started 7 s later relies on that when it expects first + 30 s.
        Mono now{std::chrono::hours(1)};
    } clock;
    mb::Ticker ticker(clock, 30s);
    const auto first = clock.now;
    EXPECT_EQ(ticker.next(), first) << "the first tick comes at once";
    ticker.ticked();
    // The clock stands at first + 95 s, so the ticks at 30, 60 and 90 s are overdue and the one at
    // 120 s is the first still ahead.
    clock.now += 95s;  // a long pass
    EXPECT_EQ(ticker.next(), first + 30s);
    ticker.ticked();
    EXPECT_EQ(ticker.next(), first + 60s) << "still due: the next wait ends at once";
    // These two calls use up the ticks at 60 and 90 s. The schedule moves by one period for each
    // call of ticked, with no need to ask next in between.
    ticker.ticked();
    ticker.ticked();
    EXPECT_EQ(ticker.next(), first + 120s) << "caught up: it waits again";
    // Started between beats, the second tick comes on the period's beat.
    clock.now = first + 7s;
    // Started at first + 7 s, its second tick comes after 23 s rather than a full period; from
    // then on the steps are 30 s again.
    mb::Ticker between(clock, 30s);
    between.ticked();
    EXPECT_EQ(between.next(), first + 30s) << "on the beat the other loops keep";
    between.ticked();
    EXPECT_EQ(between.next(), first + 60s);
    // Adding this period to the current time would overflow, so the due time must stop at the
    // largest instant the clock can name.
    mb::Ticker never(clock, velkarond::daemon::PeerClock::Duration::max());
    never.ticked();
    EXPECT_EQ(never.next(), velkarond::daemon::PeerClock::Mono::max()) << "a huge period saturates";
}

// The pause after a pass holds only a pass that comes within it: a task
// with nothing to do sleeps for its next wake-up alone, where it slept
// 500 ms after every pass, and woke for it, whatever came next.
TEST(MailboxLoopTables, ThePauseAfterAPassHoldsOnlyTheNextPassThatComesWithinIt) {
    // Sleeping on this clock records the requested instant and jumps there at once, so the test
    // can tell both whether the pause slept and until when.
    struct Stepping final : velkarond::daemon::PeerClock {
        Mono mono() const override { return now; }
        Wall wall() const override { return {}; }
        asio::awaitable<void> sleep_until(Mono when) override {
            slept.push_back(when);
            // The clock never runs backwards: a sleep until an instant already past is recorded
            // but moves nothing.
            if (when > now) now = when;
            co_return;
        }
        Mono now{std::chrono::hours(1)};
        std::vector<Mono> slept;
    } clock;
    velkaron_platform::runtime::Runtime rt(1);
    auto h = rt.handle();
    mb::Pause pause(clock, 500ms);
    h.block_on(pause.kept());
    EXPECT_TRUE(clock.slept.empty()) << "no pass yet: nothing to keep";
    pause.passed();
    const auto ended = clock.now;
    EXPECT_TRUE(clock.slept.empty()) << "a pass ending sleeps nothing by itself";
    clock.now += 100ms;  // a change 100 ms later
    h.block_on(pause.kept());
    ASSERT_EQ(clock.slept.size(), 1u);
    // The wait is measured from the end of the pass, not from the change: with 100 ms gone, only
    // 400 ms of the 500 are slept.
    EXPECT_EQ(clock.slept[0], ended + 500ms) << "held until the pause after the last pass is over";
    // The clock now stands at ended + 500 ms, so this pass starts a new pause that runs to ended +
    // 1000 ms, which the 30 s step below leaves far behind.
    pause.passed();
    clock.now += 30s;  // the next tick
    h.block_on(pause.kept());
    // The count stays at one because no sleep is asked for at all, not even one until an instant
    // already past.
    EXPECT_EQ(clock.slept.size(), 1u) << "a wake-up after the pause starts its pass at once";
}

// What take_in answers and what it asked of the hub.
struct TakeInCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* what;
    // Called after setup, so it seals with the epoch and key the intake has by then.
    std::function<mb::Bytes(Intake&)> envelope;
    // May be empty; the test then runs on the intake as constructed.
    std::function<void(Intake&)> setup;
    // The expected answer of take_in: true keeps the envelope at the host for another try, false
    // lets it be removed.
    bool keep;
    // Counts attempts, failed ones too: the row whose ingest fails expects one ingest and no news.
    std::size_t ingests;
    std::size_t pulls;
    std::size_t news;
};

// The payload is 40 equal bytes, so a row can work out the entry's id from the same bytes and mark
// it as already held.
mb::Bytes sealed_entry(Intake& in, std::uint8_t fill) {
    return mb::seal(in.epoch, in.key, mb::Bytes(40, fill));
}

mb::Bytes sealed_heads(Intake& in, std::vector<mb::Id32> heads) {
    return mb::heads_notice(in.epoch, in.key, in.space, std::move(heads));
}

class MailboxLoopTakeIn : public ::testing::TestWithParam<TakeInCase> {
  protected:
    velkaron_platform::runtime::Runtime runtime{1, "take-in-table"};
};

TEST_P(MailboxLoopTakeIn, AnswersAndAsksAsItsEnvelopeDeserves) {
    const auto& c = GetParam();
    Intake in;
    mb::Held held;
    // The token is copied before setup runs. A row that then changes the intake's token leaves the
    // envelope with one that leads to no space.
    held.token = in.token;
    if (c.setup) c.setup(in);
    held.seq = 7;
    held.envelope = c.envelope(in);
    const bool keep = runtime.handle().block_on(mb::take_in(in, held));
    EXPECT_EQ(keep, c.keep);
    EXPECT_EQ(in.ingested.size(), c.ingests);
    EXPECT_EQ(in.pulls, c.pulls);
    EXPECT_EQ(in.passed_on, c.news);
}

const mb::Id32 head_a = filled<32>(0xa1);
const mb::Id32 head_b = filled<32>(0xb2);

// An envelope is dropped once it is dealt with or when it cannot be read: no record, no epoch, or
// a key that does not open it. It is kept while a later try may do better: the token leads nowhere
// yet, the epoch's key is not held, a head is still missing, the ingest failed or the entry does
// not count yet.
INSTANTIATE_TEST_SUITE_P(
    Table, MailboxLoopTakeIn,
    ::testing::Values(
        TakeInCase{"no_record", [](Intake&) { return mb::Bytes{1, 2, 3}; }, {}, false, 0, 0, 0},
        TakeInCase{"no_epoch", [](Intake&) { return Record().with(0, std::uint64_t{11}).encode(); }, {}, false, 0, 0, 0},
        TakeInCase{"token_leads_nowhere", [](Intake& in) { return sealed_entry(in, 5); },
                   [](Intake& in) { in.token = filled<16>(9); }, true, 0, 0, 0},
        TakeInCase{"epoch_not_held", [](Intake& in) { return sealed_entry(in, 5); },
                   [](Intake& in) { in.key_held = false; }, true, 0, 1, 0},
        TakeInCase{"does_not_open",
                   [](Intake& in) { return mb::seal(in.epoch, filled<32>(0x77), mb::Bytes(40, 5)); }, {}, false, 0, 0,
                   0},
        TakeInCase{"heads_all_held", [](Intake& in) { return sealed_heads(in, {head_a, head_b}); },
                   [](Intake& in) { in.held = {head_a, head_b}; }, false, 0, 0, 0},
        TakeInCase{"head_missing_then_pulled", [](Intake& in) { return sealed_heads(in, {head_a, head_b}); },
                   [](Intake& in) {
                       in.held = {head_a};
                       // The second head arrives only through the pull, so the heads must be
                       // checked again after it. Without this line the row is head_still_missing,
                       // which keeps the envelope.
                       in.pulled_in = {head_b};
                   },
                   false, 0, 1, 0},
        TakeInCase{"head_still_missing", [](Intake& in) { return sealed_heads(in, {head_a, head_b}); },
                   [](Intake& in) { in.held = {head_a}; }, true, 0, 1, 0},
        TakeInCase{"entry_taken_in", [](Intake& in) { return sealed_entry(in, 5); }, {}, false, 1, 0, 1},
        TakeInCase{"entry_already_held", [](Intake& in) { return sealed_entry(in, 5); },
                   [](Intake& in) { in.held = {Intake::id_of(mb::Bytes(40, 5))}; }, false, 1, 0, 1},
        TakeInCase{"ingest_fails", [](Intake& in) { return sealed_entry(in, 5); },
                   [](Intake& in) { in.ingest_fails = "the space refused it"; }, true, 1, 0, 0},
        TakeInCase{"set_still_waits", [](Intake& in) { return sealed_entry(in, 5); },
                   [](Intake& in) { in.more = true; }, false, 1, 1, 1},
        TakeInCase{"entry_does_not_count", [](Intake& in) { return sealed_entry(in, 5); },
                   [](Intake& in) { in.counts = false; }, true, 1, 1, 1}),
    [](const auto& info) { return std::string(info.param.what); });

// The bounds against a member who writes a hostile reach list.
TEST(MailboxLoopTables, BoundsHoldWhateverAMemberWrites) {
    // Ten entries of ten endpoints each: 16 addresses are tried at most.
    std::vector<velkaron_space::relationship::Reach> hostile;
    for (std::uint8_t r = 0; r < 10; ++r) {
        velkaron_space::relationship::Reach entry;
        entry.host.fill(r);
        for (int e = 0; e < 10; ++e)
            entry.endpoints.push_back(
                velkaron_space::grant::Endpoint::parse("127.0.0." + std::to_string(r + 1) + ":" + std::to_string(9000 + e))
                    ->record());
        hostile.push_back(std::move(entry));
    }
    EXPECT_EQ(mb::addresses(hostile).size(), 16u) << "16 addresses per person and pass";

    // One visit per host at a time.
    auto set = std::make_shared<mb::GoingSet>();
    const auto host = filled<32>(1);
    {
        // The guard must stay alive in this scope: it is what marks the host as being visited, and
        // its destructor frees the host again.
        auto first = mb::going_to(set, host);
        ASSERT_TRUE(first);
        EXPECT_FALSE(mb::going_to(set, host)) << "a second visit waits for the first";
        EXPECT_TRUE(mb::going_to(set, filled<32>(2))) << "another host is free";
    }
    EXPECT_TRUE(mb::going_to(set, host)) << "the visit ended with its guard";

    // 32 envelopes a person and pass; the rest named by one notice of 16 heads.
    std::vector<mb::Entry> forty;
    for (std::uint8_t i = 0; i < 40; ++i) forty.emplace_back(filled<32>(i), mb::Bytes(100, i));
    const auto most = mb::entry_most();
    // All forty payloads are 100 bytes and pass the size test, so the count alone decides the
    // split: ids 8 to 39 travel and the 8 before them are left to the notice.
    auto split = mb::to_carry(forty, [most](const mb::Entry& e) { return e.second.size() <= most; });
    ASSERT_EQ(split.carry.size(), 32u);
    EXPECT_EQ(split.carry.front().first, filled<32>(8)) << "the latest 32 travel";
    EXPECT_EQ(split.rest.size(), 8u);
    std::vector<mb::Id32> heads;
    for (std::uint8_t i = 0; i < 40; ++i) heads.push_back(filled<32>(i));
    const auto key = filled<32>(4);
    // All forty heads are handed over; the notice itself cuts them to 16.
    const auto notice = mb::heads_notice(filled<16>(2), key, filled<32>(3), heads);
    const auto opened = mb::open_envelope(notice, key);
    ASSERT_TRUE(std::holds_alternative<mb::HeadIds>(opened));
    EXPECT_EQ(std::get<mb::HeadIds>(opened).ids.size(), 16u);

    // Entries up to entry_most seal to at most 1024 bytes, and one byte more does not.
    EXPECT_LE(mb::seal(filled<16>(2), key, mb::Bytes(most, 1)).size(), 1024u);
    // Together with the check above this pins entry_most as the exact limit, so a change in the
    // sealing overhead shows up here from either side.
    EXPECT_GT(mb::seal(filled<16>(2), key, mb::Bytes(most + 1, 1)).size(), 1024u);

    // A space's pull is held off for 60 s after one that reached a host.
    mb::PullTable pulls;
    const auto space = filled<32>(3);
    const mb::PullTable::Instant t0{std::chrono::hours(1)};
    EXPECT_TRUE(pulls.begin(space, t0));
    EXPECT_FALSE(pulls.begin(space, t0 + 59s + 999ms));
    // The hold ends at exactly 60 s, and this pull starts a new one that would last until t0 + 120
    // s.
    EXPECT_TRUE(pulls.begin(space, t0 + 60s));
    // Lifts the hold the last begin set; without it the pull at t0 + 61 s would be refused.
    pulls.reached_none(space);
    EXPECT_TRUE(pulls.begin(space, t0 + 61s)) << "a pull that reached no host holds nothing off";
    // The other space may pull at the very instant the first one has just begun its own.
    EXPECT_TRUE(pulls.begin(filled<32>(5), t0 + 61s)) << "per space";
}

}  // namespace mailbox_loop_tables_test
