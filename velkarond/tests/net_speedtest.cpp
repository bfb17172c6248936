// The speed test: the limiter's budget, the serving side's phases and the
// admission through the stream server.

#include "velkarond/net/limiter.hpp"
#include "velkarond/net/serve_env.hpp"
#include "velkarond/net/speedtest.hpp"
#include "velkarond/tests/net_serve_fixture.hpp"

namespace {

namespace speedtest = velkarond::speedtest;
using speedtest::Limiter;

TEST(NetSpeedtestLimiter, OneAtATimeAndTwoMinutesInTen) {
    Limiter limiter;
    const auto t0 = speedtest::Clock::now();
    ASSERT_TRUE(std::holds_alternative<Limiter::Admitted>(limiter.admit(t0)));
    EXPECT_TRUE(std::holds_alternative<Limiter::Busy>(limiter.admit(t0 + 1s)));
    limiter.done(t0, t0 + 60s);
    // The refused request took nothing and one done() freed the slot. Only 60 s of the 120 s are
    // used, so this is admitted.
    ASSERT_TRUE(std::holds_alternative<Limiter::Admitted>(limiter.admit(t0 + 100s)));
    limiter.done(t0 + 100s, t0 + 161s);
    // 121 s used: wait until the older test is ten minutes old.
    auto answer = limiter.admit(t0 + 200s);
    ASSERT_TRUE(std::holds_alternative<Limiter::Wait>(answer));
    // A test's age counts from its start: the first leaves the window at t0 + 600s, which is 400 s
    // after this request. Counted from its end, the wait would be 460 s.
    EXPECT_EQ(std::get<Limiter::Wait>(answer).wait, 400s);
    // Once it is forgotten, the 61 s left in the window allow another.
    EXPECT_TRUE(std::holds_alternative<Limiter::Admitted>(limiter.admit(t0 + 601s)));
}

TEST(NetSpeedtestLimiter, WaitIsAtLeastOneSecondAndEndBeforeStartCountsZero) {
    Limiter limiter;
    const auto t0 = speedtest::Clock::now();
    ASSERT_TRUE(std::holds_alternative<Limiter::Admitted>(limiter.admit(t0)));
    limiter.done(t0, t0 + 130s);
    auto answer = limiter.admit(t0 + 599s + 500ms);
    ASSERT_TRUE(std::holds_alternative<Limiter::Wait>(answer));
    // Only half a second is left until t0 + 600s, and the answer is raised to a whole second.
    EXPECT_EQ(std::get<Limiter::Wait>(answer).wait, 1s);
    Limiter other;
    ASSERT_TRUE(std::holds_alternative<Limiter::Admitted>(other.admit(t0)));
    // An end 5 s before the start must still free the slot without spending the budget, as a
    // negative span wrapped to a huge one would.
    other.done(t0, t0 - 5s);
    EXPECT_TRUE(std::holds_alternative<Limiter::Admitted>(other.admit(t0)));
}

TEST(NetSpeedtestMessages, ReadersAndTestNumbers) {
    EXPECT_EQ(speedtest::data_message(), Value(Bytes(speedtest::data_bytes, 0)).encode());
    // A missing field 0 and one that is not a number both read as op 0, which none of the messages
    // in these tests uses.
    EXPECT_EQ(speedtest::op(Record()), 0u);
    EXPECT_EQ(speedtest::op(Record().with(0, std::string_view("3"))), 0u);
    auto data = speedtest::interpret(Value(Bytes(10, 0)).encode());
    ASSERT_TRUE(data);
    EXPECT_EQ(std::get<speedtest::Data>(*data).bytes, 10u);
    // control_of passes an earlier error through and turns data into an error of its own, so
    // callers that expect a record have one check to make.
    EXPECT_EQ(speedtest::control_of(std::move(data)).error().message(), "unexpected data");
    EXPECT_EQ(speedtest::control_of(speedtest::interpret(std::nullopt)).error().message(), "the stream ended");
    EXPECT_EQ(speedtest::interpret(Value("x").encode()).error().message(), "unexpected speed test message");
    EXPECT_FALSE(speedtest::interpret(Bytes{0xff}));
    EXPECT_EQ(velkarond::net::test_number("500"), 500u);
    EXPECT_EQ(velkarond::net::test_number("+7"), 7u);
    EXPECT_FALSE(velkarond::net::test_number("++7"));
    EXPECT_FALSE(velkarond::net::test_number("500ms"));
    EXPECT_FALSE(velkarond::net::test_number(""));
    EXPECT_FALSE(velkarond::net::test_number("-1"));
    // This is 2^64, one more than 64 bits can hold, and it is refused rather than wrapped to 0.
    EXPECT_FALSE(velkarond::net::test_number("18446744073709551616"));
}

class NetSpeedtest : public ServeFixture {
  protected:
    void SetUp() override {
        ServeFixture::SetUp();
        // These fields must be set before start_serving, as the running server reads the same
        // table. The 30 ms phase comes back as field 2 of the admission that started() checks.
        services->speedtest_offered = true;
        services->speedtest_phase = 30ms;
        set_kind(peer::Own{});
        start_serving();
    }
    Record control(Stream& s) {
        auto b = back(s);
        if (b.kind != Back::Kind::Message || !b.value->as_record()) throw std::runtime_error("no control record");
        return *b.value->as_record();
    }
    // Starts a test and checks that it was admitted; a test that just
    // ended may still hold the limiter for a moment.
    Stream started() {
        const auto until = std::chrono::steady_clock::now() + DEADLINE;
        for (;;) {
            auto s = open(speedtest::service());
            send(s, Value(speedtest::msg(1).with(1, std::uint64_t{1})));
            const auto answer = control(s);
            // Field 1 of the answer is 1 when the limiter is busy. Each retry opens a new stream,
            // since the server ends a refused one. Past the deadline the refusal falls through to
            // the comparison below and fails the test there.
            if (answer == speedtest::msg(2).with(1, std::uint64_t{1}) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            EXPECT_EQ(answer, speedtest::msg(2).with(1, std::uint64_t{0}).with(2, std::uint64_t{30}).with(3, std::uint64_t{20}));
            return s;
        }
    }
    void ping(Stream& s, std::optional<std::uint64_t> n) {
        auto m = speedtest::msg(3);
        // Without a number, field 1 is left out altogether, and the server is expected to echo 0.
        if (n) m = std::move(m).with(1, *n);
        send(s, Value(std::move(m)));
    }
};

TEST_F(NetSpeedtest, AWholeTestPingsSendsAndCounts) {
    auto s = started();
    ping(s, 41);
    EXPECT_EQ(control(s), speedtest::msg(4).with(1, std::uint64_t{41}));
    ping(s, std::nullopt);
    EXPECT_EQ(control(s), speedtest::msg(4).with(1, std::uint64_t{0}));
    send(s, Value(speedtest::msg(5)));
    std::uint64_t data = 0;
    for (;;) {
        auto got = pair.run(speedtest::recv(s));
        ASSERT_TRUE(got);
        if (auto* d = std::get_if<speedtest::Data>(&*got)) {
            data += d->bytes;
            continue;
        }
        auto& end = std::get<Record>(*got);
        // The server's closing record must name exactly the bytes counted here, so it has to come
        // after the last data message.
        EXPECT_EQ(end, speedtest::msg(6).with(1, data));
        break;
    }
    EXPECT_GT(data, 0u);
    send(s, Value(speedtest::msg(7)));
    send(s, Value(Bytes(10, 0)));
    send(s, Value(Bytes(65536, 0)));
    send(s, Value(speedtest::msg(8)));
    const auto summary = control(s);
    EXPECT_EQ(speedtest::op(summary), 9u);
    // 10 + 65536 = 65546: the payload bytes are counted, not the longer encoded messages.
    EXPECT_EQ(*summary.uint(1), 65546u);
    EXPECT_EQ(back(s).kind, Back::Kind::Ended);
    // The limiter was released: the next test is admitted.
    auto again = started();
}

TEST_F(NetSpeedtest, TheFortyFirstPingEndsTheTest) {
    auto s = started();
    // Numbers 0 to 39 are the forty pings that get an answer; the one sent after the loop carries
    // 40 and is the forty-first.
    for (std::uint64_t i = 0; i < 40; ++i) {
        ping(s, i);
        ASSERT_EQ(control(s), speedtest::msg(4).with(1, i));
    }
    ping(s, 40);
    EXPECT_NE(back(s).kind, Back::Kind::Message);
    auto again = started();
}

TEST_F(NetSpeedtest, SendingFirstIsAnUnexpectedMessage) {
    auto s = started();
    // Op 7 opens the client's sending phase, which is only due after the server's own sending
    // phase has closed with op 6.
    send(s, Value(speedtest::msg(7)));
    EXPECT_NE(back(s).kind, Back::Kind::Message);
    auto again = started();
}

TEST_F(NetSpeedtest, ABusyLimiterAndAStartOfAnotherOp) {
    // Kept in scope to the end, so the limiter stays taken while the other two streams are tried.
    auto first = started();
    auto second = open(speedtest::service());
    send(second, Value(speedtest::msg(1)));
    EXPECT_EQ(control(second), speedtest::msg(2).with(1, std::uint64_t{1}));
    EXPECT_EQ(back(second).kind, Back::Kind::Ended);
    auto odd = open(speedtest::service());
    send(odd, Value(speedtest::msg(3)));
    // The limiter is still busy here, yet the answer is a reset and not a refusal record: the op
    // is checked before the limiter is asked.
    EXPECT_EQ(outcome(odd), "reset");
}

TEST_F(NetSpeedtest, ARequesterThatNeverEndsIsCutOff) {
    auto s = started();
    send(s, Value(speedtest::msg(5)));
    // Reads the server's data up to its closing record, so that op 7 below arrives when it is due.
    for (;;) {
        auto got = pair.run(speedtest::recv(s));
        ASSERT_TRUE(got);
        if (std::holds_alternative<Record>(*got)) break;
    }
    send(s, Value(speedtest::msg(7)));
    // One phase and 5 s after op 7 the server gives up and lets go.
    EXPECT_NE(back(s, 20s).kind, Back::Kind::Message);
    auto again = started();
}

}  // namespace
