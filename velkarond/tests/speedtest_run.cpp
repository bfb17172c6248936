// The testing side of the speed test against a scripted other side: the
// readings of its answer, its refusals, and each way it can go wrong.
#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "velkarond/net/speedtest_run.hpp"
#include "velkarond/tests/speedtest_script.hpp"

namespace {

namespace speedtest_run_test {

namespace st = velkarond::speedtest;
using speedtest_script::Bytes;
using speedtest_script::Record;
using speedtest_script::Scripted;
using speedtest_script::as_message;

// Runs the tester's coroutine to its end on a runtime of its own, blocking the test meanwhile. The
// scripted side is passed by reference and must outlive the call, which it does as a local of the
// test.
class SpeedtestRun : public ::testing::Test {
  protected:
    std::expected<st::Reply, velkarond::Error> run(Scripted& s) {
        return runtime.handle().block_on(st::run(s, std::string("Laptop")));
    }
    velkaron_platform::runtime::Runtime runtime{1, "speedtest-run"};
};

TEST(SpeedtestTerms, ReadingsOfTheAnswer) {
    // Field 1 is the status, 2 the phase in milliseconds and 3 the number of pings. A phase is
    // held between 100 and 60,000 ms, and a missing or non-numeric one becomes 10,000. Pings are
    // capped at 20, which is also the default, but an explicit 0 stays 0.
    struct Case {
        const char* what;
        Record answer;
        std::uint64_t phase_ms, pings;
    } cases[] = {
        {"50 ms runs 100 ms", st::msg(2).with(1, std::uint64_t{0}).with(2, std::uint64_t{50}), 100, 20},
        {"120,000 ms runs 60,000 ms", st::msg(2).with(1, std::uint64_t{0}).with(2, std::uint64_t{120'000}), 60'000, 20},
        {"no phase runs 10,000 ms", st::msg(2).with(1, std::uint64_t{0}), 10'000, 20},
        {"a phase that is no number", st::msg(2).with(1, std::uint64_t{0}).with(2, std::string_view("5")), 10'000, 20},
        {"30 pings are 20", st::msg(2).with(1, std::uint64_t{0}).with(3, std::uint64_t{30}), 10'000, 20},
        {"no pings", st::msg(2).with(1, std::uint64_t{0}).with(3, std::uint64_t{0}), 10'000, 0},
    };
    for (const auto& c : cases) {
        const auto t = st::terms_of(c.answer);
        EXPECT_EQ(t.phase_ms, c.phase_ms) << c.what;
        EXPECT_EQ(t.pings, c.pings) << c.what;
    }
    // A missing status reads as 1, so an answer without one is a refusal and never starts a test.
    EXPECT_EQ(st::terms_of(st::msg(2)).status, 1u) << "no status counts as busy";
}

TEST(SpeedtestTerms, Refusals) {
    // Builds a refusal with status 2 and the wait in seconds in field 4. The wait is rounded up to
    // whole minutes and is at least one: 61 s gives 2 minutes, 60 s gives 1, and 0 s still gives
    // 1.
    const auto waiting = [](std::uint64_t s) {
        return st::refusal("Laptop", st::terms_of(st::msg(2).with(1, std::uint64_t{2}).with(4, s)));
    };
    EXPECT_EQ(waiting(61), "Laptop has run speed tests for two minutes in the last ten; try again in 2 minutes");
    EXPECT_EQ(waiting(60), "Laptop has run speed tests for two minutes in the last ten; try again in 1 minute");
    EXPECT_EQ(waiting(0), "Laptop has run speed tests for two minutes in the last ten; try again in 1 minute");
    // Without field 4 the text is the same as for a wait of 0 s.
    EXPECT_EQ(st::refusal("Laptop", st::terms_of(st::msg(2).with(1, std::uint64_t{2}))),
              "Laptop has run speed tests for two minutes in the last ten; try again in 1 minute");
    EXPECT_EQ(st::refusal("Laptop", st::terms_of(st::msg(2).with(1, std::uint64_t{1}))),
              "Laptop is running another speed test; try again in a minute");
    // A status without a text of its own is shown by its number.
    EXPECT_EQ(st::refusal("Laptop", st::terms_of(st::msg(2).with(1, std::uint64_t{7}))),
              "Laptop refused the speed test (7)");
    EXPECT_FALSE(st::refusal("Laptop", st::terms_of(st::msg(2).with(1, std::uint64_t{0}))));
}

TEST(SpeedtestTerms, RatesAndRoundTrips) {
    // Negative values become 0, halves go up, and a value too large for 64 bits stops at the
    // maximum; a plain conversion of 1e30 would be undefined behaviour.
    EXPECT_EQ(st::rounded(-3), 0u);
    EXPECT_EQ(st::rounded(2.5), 3u);
    EXPECT_EQ(st::rounded(1e30), std::numeric_limits<std::uint64_t>::max());
    using std::chrono::microseconds;
    // Sorted, the four are 10, 20, 30, 40. With an even count the median is the upper of the
    // middle two, 30, and not their mean of 25. The input is unsorted, so the minimum is not
    // simply the first.
    const auto [median, minimum] = st::rtt_of({microseconds(30), microseconds(10), microseconds(20), microseconds(40)});
    EXPECT_EQ(st::micros_of(median), 30u);
    EXPECT_EQ(st::micros_of(minimum), 10u);
    // With no pings both figures are 0, which an answer asking for 0 pings relies on.
    const auto [none, nothing] = st::rtt_of({});
    EXPECT_EQ(st::micros_of(none), 0u);
    EXPECT_EQ(st::micros_of(nothing), 0u);
}

TEST_F(SpeedtestRun, AnAcceptedTestFillsTheFigures) {
    Scripted s;
    auto got = run(s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->device, "Laptop");
    EXPECT_EQ(got->ms, 100u);
    EXPECT_EQ(got->received_bytes, 3 * st::data_bytes);
    EXPECT_GT(got->receive, 0u);
    EXPECT_GT(got->sent_bytes, 0u);
    // The other side reported all it took in 0.5 s.
    EXPECT_EQ(got->send, got->sent_bytes * 2);
    EXPECT_LE(got->rtt_min_us, got->rtt_median_us);
    EXPECT_TRUE(s.finished);
    // Parentheses matter: this is five elements of value 3, one for each ping, where braces would
    // make the two elements 5 and 3. The full order expected is 1, then 3 five times, then 5, 7,
    // 8.
    const std::vector<std::uint64_t> pings(5, 3);
    std::vector<std::uint64_t> expected{1};
    expected.insert(expected.end(), pings.begin(), pings.end());
    expected.insert(expected.end(), {5, 7, 8});
    EXPECT_EQ(s.ops, expected);
}

TEST_F(SpeedtestRun, AReportWithoutMicrosecondsCountsOne) {
    // One report lacks the microseconds in field 2, the other gives 0. Both count as 1
    // microsecond, which avoids a division by zero: 10 bytes in 1 microsecond are 10,000,000 bytes
    // a second.
    for (const auto& report : {st::msg(9).with(1, std::uint64_t{10}), st::msg(9).with(1, std::uint64_t{10}).with(2, std::uint64_t{0})}) {
        Scripted s;
        // Asks for 0 pings, so the round-trip figures below are 0.
        s.answer = st::msg(2).with(1, std::uint64_t{0}).with(3, std::uint64_t{0});
        // Sets the shortest phase that the terms allow, 100 ms, so that two runs do not take the
        // default 10 s a phase.
        s.answer = std::move(s.answer).with(2, std::uint64_t{100});
        s.on_op(8, {as_message(report)});
        auto got = run(s);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->send, 10'000'000u);
        EXPECT_EQ(got->rtt_median_us, 0u);
        EXPECT_EQ(got->rtt_min_us, 0u);
    }
}

// The tester waits its 10 s for the first answer, not longer.
TEST_F(SpeedtestRun, ASideThatNeverAnswersDidNotAnswer) {
    Scripted s;
    // Keeps the stream open without an answer. Without this flag, the same empty on_record ends
    // the stream, which is reported as an older version instead.
    s.silent = true;
    s.on_record = [](const Record&) { return std::vector<Bytes>{}; };
    auto got = run(s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Laptop did not answer");
}

TEST_F(SpeedtestRun, WaysItGoesWrong) {
    // Each script changes one thing on a fresh scripted side, so the failure can only come from
    // that step. An empty failure text means that only the start of the message is checked.
    struct Case {
        const char* what;
        std::function<void(Scripted&)> script;
        std::string failure;
    } cases[] = {
        {"ended at once", [](Scripted& s) { s.on_record = [](const Record&) { return std::vector<Bytes>{}; }; },
         "Laptop runs an older version without speedtest"},
        {"reset at once",
         [](Scripted& s) {
             // A reset before any answer reads the same as a clean end: the other side does not
             // know the speed test.
             s.reset_at_end = true;
             s.on_record = [](const Record&) { return std::vector<Bytes>{}; };
         },
         "Laptop runs an older version without speedtest"},
        {"data first", [](Scripted& s) { s.on_record = [](const Record&) { return std::vector<Bytes>{st::data_message()}; }; },
         "Laptop answered strangely"},
        {"another op first",
         [](Scripted& s) { s.on_record = [](const Record&) { return std::vector<Bytes>{as_message(st::msg(4))}; }; },
         "Laptop answered strangely"},
        {"no value first", [](Scripted& s) { s.on_record = [](const Record&) { return std::vector<Bytes>{Bytes{0xff}}; }; },
         ""},
        {"busy", [](Scripted& s) { s.answer = st::msg(2).with(1, std::uint64_t{1}); },
         "Laptop is running another speed test; try again in a minute"},
        {"refused", [](Scripted& s) { s.answer = st::msg(2).with(1, std::uint64_t{7}); }, "Laptop refused the speed test (7)"},
        {"a strange pong",
         [](Scripted& s) {
             // Replaces the handler for one op and hands the other records to serve, so the test
             // gets as far as that op. Capturing s by reference is fine because it lives until the
             // end of the loop's round, after run has returned.
             s.on_record = [&s](const Record& r) {
                 // The op is the one expected of a pong, so only the value 99 in field 1 makes it
                 // strange.
                 if (st::op(r) == 3) return std::vector<Bytes>{as_message(st::msg(4).with(1, std::uint64_t{99}))};
                 return s.serve(r);
             };
         },
         "Laptop answered a ping strangely"},
        {"pings end the stream",
         [](Scripted& s) {
             // The answer has already been accepted here, so the end is reported as such and not
             // as an older version.
             s.on_record = [&s](const Record& r) { return st::op(r) == 3 ? std::vector<Bytes>{} : s.serve(r); };
         },
         "the stream ended"},
        {"stops sending",
         [](Scripted& s) {
             s.on_record = [&s](const Record& r) {
                 // Some data does arrive, and then an op that does not belong in the phase; this
                 // must not pass for the phase's normal end.
                 if (st::op(r) == 5) return std::vector<Bytes>{st::data_message(), as_message(st::msg(4))};
                 return s.serve(r);
             };
         },
         "Laptop stopped sending"},
        {"ends while sending",
         [](Scripted& s) {
             s.on_record = [&s](const Record& r) {
                 // The stream ends after one data message with no closing op, and gives the same
                 // failure as a wrong op.
                 if (st::op(r) == 5) return std::vector<Bytes>{st::data_message()};
                 return s.serve(r);
             };
         },
         "Laptop stopped sending"},
        {"no report",
         [](Scripted& s) {
             s.on_record = [&s](const Record& r) {
                 // Answers op 8 with op 6 where the report, op 9, is due; without a report there
                 // is no send rate to give.
                 if (st::op(r) == 8) return std::vector<Bytes>{as_message(st::msg(6))};
                 return s.serve(r);
             };
         },
         "Laptop did not report what it received"},
    };
    for (const auto& c : cases) {
        Scripted s;
        c.script(s);
        auto got = run(s);
        ASSERT_FALSE(got) << c.what;
        if (!c.failure.empty()) {
            EXPECT_EQ(got.error().message(), c.failure) << c.what;
        } else {
            // The rest of this message comes from reading the malformed value, so the test pins
            // only the device name before it.
            EXPECT_TRUE(got.error().message().starts_with("Laptop: ")) << c.what << ": " << got.error().message();
        }
    }
}

}  // namespace speedtest_run_test

}  // namespace
