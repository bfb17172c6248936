// speedtest between two running hubs of one person on loopback, the other
// side's phases 200 ms: the figures, the choice of the device, and another
// side that does not offer the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "velkarond/control/speedtest_request.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/tests/own_devices.hpp"
#include "velkarond/tests/speedtest_script.hpp"

namespace {

namespace control_speedtest_test {

using namespace own_devices;
using velkaron_identity::log::Power;
using velkaron_interface::typed::Reference;
using velkarond::daemon::PeerKind;
namespace peer = velkarond::daemon::peer;

// Two hubs in one process hold the same identity: a dials and asks for the speed test, b serves
// it. A third key is in their log but belongs to no running device. The tests go through test(),
// which makes the control request on a's hub and hands back either the reply or the failure. A
// derived fixture changes how b serves by overriding serving().
class SpeedtestHubs : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto ka = a.make_keys();
        const auto kb = b.make_keys();
        // The log starts with a's keys, and a's signing key then admits b with Power::Device.
        // Because both keys stand in one log, each hub can take the other for one of the person's
        // own devices.
        auto created = velkaron_identity::log::IdentityLog::create(ka);
        ASSERT_TRUE(created);
        ASSERT_TRUE(created->log.add_key(ka.signing, kb.request(created->log.id(), Power::Device), &created->identity_key));
        // A device that never runs, its key beginning with b's first digit.
        const char first = velkaron_encoding::text::hex(b.device())[0];
        // About one key in sixteen begins with a given hex digit, so this loop takes some sixteen
        // tries on average. The shared digit makes a one-digit reference match two devices, which
        // ChoosingTheDevice depends on.
        for (;;) {
            auto d = velkaron_identity::log::DeviceKeys::generate();
            offline = d.signing.public_key();
            if (velkaron_encoding::text::hex(offline)[0] != first) continue;
            ASSERT_TRUE(created->log.add_key(ka.signing, d.request(created->log.id(), Power::Device),
                                             &created->identity_key));
            break;
        }
        // Both devices are given the same bytes, with all three keys in them, before either hub
        // starts.
        const auto log = velkarond::core::log_bytes(created->log);
        a.write_identity(log);
        b.write_identity(log);
        auto started = a.start();
        ASSERT_TRUE(started) << started.error().message();
        // Port 0 lets the system pick a free port, so b.address() is read only after the start.
        // The callback reaches a derived fixture's serving() because SetUp runs after
        // construction; from a constructor the call would stay in this class.
        started = b.start("127.0.0.1:0", [this](velkarond::daemon::Daemon& hub) { serving(hub); });
        ASSERT_TRUE(started) << started.error().message();
        // One side dials, so no second session replaces the first meanwhile.
        a.hub()->config()->peers = {b.address()};
        // Both ends must see the session as an own device. If only a's view were awaited, a test
        // could begin before b had recognised a.
        ASSERT_TRUE(until([&] {
            return a.hub()->sessions->session_kind(b.link()) == PeerKind(peer::Own{b.device()}) &&
                   b.hub()->sessions->session_kind(a.link()) == PeerKind(peer::Own{a.device()});
        }));
    }
    // How b serves the test.
    virtual void serving(velkarond::daemon::Daemon& hub) {
        // The short phase keeps the test quick, and TheFiguresAreFilled expects this very number
        // back in ms.
        hub.net->speedtest_phase = std::chrono::milliseconds(200);
        hub.net->speedtest_offered = true;
    }
    // Blocks the test's thread until the request's coroutine has finished on the caller runtime. A
    // refusal comes back as the unexpected value, so the tests can compare its full text.
    std::expected<velkaron_interface::table::SpeedtestReply, velkarond::control::Failure> test(std::string ref) {
        return caller.handle().block_on(velkarond::control::speedtest(a.hub(), Reference::text(std::move(ref))));
    }

    Device a{"speed-a"};
    Device b{"speed-b"};
    // All zero until SetUp puts in the public key of the device that never runs.
    Key32 offline{};
    // Declared after a and b, so it is destroyed before them and no request coroutine outlives the
    // hubs it uses.
    velkaron_platform::runtime::Runtime caller{2, "speed-call"};
};

// The reference is twelve hex digits of b's key in upper case, so this also checks that part of a
// key is enough and that case does not matter. The reply must still name the device by its short
// key.
TEST_F(SpeedtestHubs, TheFiguresAreFilled) {
    std::string upper = velkaron_encoding::text::hex(b.device()).substr(0, 12);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto got = test(upper);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->device, velkaron_space::account::short_key(b.device()));
    EXPECT_EQ(got->ms, 200u);
    EXPECT_GT(got->received_bytes, 0u);
    // What is received is counted in whole blocks of 65536 bytes, so a partly counted block would
    // show as a remainder.
    EXPECT_EQ(got->received_bytes % 65536, 0u);
    EXPECT_GT(got->sent_bytes, 0u);
    EXPECT_GT(got->receive, 0u);
    EXPECT_GT(got->send, 0u);
    // Equality is allowed, since the median of equal or very few round trips is also their
    // minimum.
    EXPECT_LE(got->rtt_min_us, got->rtt_median_us);
}

// Each way of picking no usable device has its own message, and the full text is compared. The
// single digit fits both b and the offline device, "nobody" cannot be the start of a hex key, a's
// own key names the asking device, and d_name is in the log but has no session.
TEST_F(SpeedtestHubs, ChoosingTheDevice) {
    const std::string first(1, velkaron_encoding::text::hex(b.device())[0]);
    const std::string b_name = velkaron_space::account::short_key(b.device());
    const std::string d_name = velkaron_space::account::short_key(offline);
    struct Case {
        std::string ref;
        std::string failure;
    } cases[] = {
        {first, "several devices match \"" + first + "\"; use the key shown by `velkaron devices`"},
        {"nobody", "no device called \"nobody\"; see `velkaron devices`"},
        {velkaron_encoding::text::hex(a.device()), velkaron_space::account::short_key(a.device()) +
                                                       " is this device; name one of your others"},
        {d_name, d_name + " is offline"},
    };
    for (const auto& c : cases) {
        auto got = test(c.ref);
        ASSERT_FALSE(got) << c.ref;
        EXPECT_EQ(got.error().full(), c.failure) << c.ref;
    }
    // An absent reference is a separate case from one that matches nothing, and it is reported as
    // a missing argument.
    auto missing = caller.handle().block_on(velkarond::control::speedtest(a.hub(), std::nullopt));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "missing argument device");
}

TEST_F(SpeedtestHubs, AnOlderOtherSide) {
    // The offer is withdrawn while the session is already up, so the refusal has to come from the
    // test's own stream and not from connecting.
    b.hub()->net->speedtest_offered = false;
    auto got = test(velkaron_space::account::short_key(b.device()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), velkaron_space::account::short_key(b.device()) +
                                      " runs an older version without speedtest");
}

namespace st = velkarond::speedtest;
using speedtest_script::as_message;
using speedtest_script::Record;

// One script played on one real stream, and whether its stream is over.
struct Played {
    speedtest_script::Scripted script;
    // Set by the serving coroutine after its last use of the script and polled by the test's
    // thread. Once the test has read true it may read the plain fields of script without a lock.
    std::atomic<bool> over{false};
};

// b's speed-test streams answered from the script set last: each record
// the tester sends may bring answers, data is counted, and the stream is
// played until the tester lets it go.
class ScriptedServer final : public velkarond::net::SpeedtestServer {
  public:
    // The script stays in place until the next call replaces it, so each test must set its own
    // before asking. The lock is there because the hub's side reads the pointer from another
    // thread.
    void next(std::shared_ptr<Played> played) {
        std::lock_guard lock(mutex_);
        next_ = std::move(played);
    }
    // Plays one stream to its end: data is only counted, and every other record is noted and
    // handed to the script, whose answers go back in order. The stream keeps its own share of the
    // Played, so a later next() does not disturb it.
    asio::awaitable<velkarond::net::Done> serve(velkarond::daemon::SessionRef, velkarond::net::Stream stream) override {
        std::shared_ptr<Played> played;
        {
            // The lock covers only the copy. Held across a co_await, it could block other threads
            // while the coroutine is suspended, or be released on a thread that does not own it.
            std::lock_guard lock(mutex_);
            played = next_;
        }
        if (!played) {
            // With no script set the stream is refused by a reset, and there is no Played whose
            // over could be set.
            stream.reset(0);
            co_return velkarond::net::Done{};
        }
        auto& script = played->script;
        for (bool open = true; open;) {
            auto got = co_await st::recv(stream);
            // A receive error and an orderly end both finish the script, since the tester may let
            // go of the stream either way.
            if (!got || std::holds_alternative<st::Ended>(*got)) break;
            if (const auto* data = std::get_if<st::Data>(&*got)) {
                script.data_received += data->bytes;
                continue;
            }
            const auto& record = std::get<Record>(*got);
            // Noted before the answers are worked out, so ops also lists the records to which the
            // script answers nothing.
            script.ops.push_back(st::op(record));
            for (const auto& m : script.on_record(record)) {
                // A failed send has to leave both loops; open carries that from the inner loop to
                // the outer one.
                if (!co_await stream.send_message_bytes(m)) open = false;
                if (!open) break;
            }
        }
        stream.finish();
        // Must stay the last touch of played, because the test reads the script as soon as it sees
        // this.
        played->over = true;
        co_return velkarond::net::Done{};
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<Played> next_;
};

// b offers the test through a scripted server on its hub: a's request
// meets the script over the real session.
class SpeedtestScriptedServer : public SpeedtestHubs {
  protected:
    void serving(velkarond::daemon::Daemon& hub) override {
        hub.net->speedtest_offered = true;
        hub.net->speedtest_script = server;
    }
    // The test against this script; the stream is over when it returns.
    std::expected<velkaron_interface::table::SpeedtestReply, velkarond::control::Failure> against(
        const std::shared_ptr<Played>& played) {
        // The script is set before the request and the wait comes after it. The tester may have
        // its reply while the server is still reading the end of the stream, and reading the
        // script then would be a data race.
        server->next(played);
        auto got = test(velkaron_space::account::short_key(b.device()));
        EXPECT_TRUE(until([&] { return played->over.load(); })) << "the scripted stream is still open";
        return got;
    }
    // Sets only the answer to the opening request; the tests change other replies with on_op.
    static std::shared_ptr<Played> answering(Record answer) {
        auto p = std::make_shared<Played>();
        p->script.answer = std::move(answer);
        return p;
    }
    std::string named() const { return velkaron_space::account::short_key(b.device()); }

    // Made together with the fixture, so it exists when SetUp calls serving(). One server lasts
    // the whole test while next() changes the script under it.
    std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
};

// Message 2 answers the request: field 1 is the status, with 0 for accepted, field 2 the phase
// length in milliseconds and field 3 the number of pings.
Record accepting(std::uint64_t phase_ms, std::uint64_t pings) {
    return st::msg(2).with(1, std::uint64_t{0}).with(2, phase_ms).with(3, pings);
}

TEST_F(SpeedtestScriptedServer, PhasesAndPingsAsTheAnswerSetsThem) {
    // 50 ms runs 100 ms phases.
    auto short_phase = answering(accepting(50, 5));
    auto got = against(short_phase);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->device, named());
    EXPECT_EQ(got->ms, 100u);
    EXPECT_EQ(got->received_bytes, 3 * st::data_bytes);
    EXPECT_GT(got->sent_bytes, 0u);
    // Both ends must agree on the bytes sent. The script's count can be read here because
    // against() has waited for over.
    EXPECT_EQ(short_phase->script.data_received, got->sent_bytes);
    // The script reports all it took in 0.5 s.
    EXPECT_EQ(got->send, got->sent_bytes * 2);
    EXPECT_LE(got->rtt_min_us, got->rtt_median_us);
    // One opening request, five pings as the answer asked, then the records 5, 7 and 8, once each
    // and in this order.
    std::vector<std::uint64_t> ops{1, 3, 3, 3, 3, 3, 5, 7, 8};
    EXPECT_EQ(short_phase->script.ops, ops);

    // 30 pings are 20.
    auto many = answering(accepting(100, 30));
    got = against(many);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(std::ranges::count(many->script.ops, 3u), 20);
}

TEST_F(SpeedtestScriptedServer, RefusalsAndStrangeAnswers) {
    const auto status = [](std::uint64_t s) { return st::msg(2).with(1, s); };
    // The wait in field 4 is in seconds and is told in minutes, rounded up and at least one: 61
    // gives "2 minutes", 60 and 0 both give "1 minute".
    const std::string again = " has run speed tests for two minutes in the last ten; try again in ";
    struct Case {
        const char* what;
        std::shared_ptr<Played> played;
        std::string failure;
    } cases[] = {
        {"busy", answering(status(1)), " is running another speed test; try again in a minute"},
        {"61 s to wait", answering(status(2).with(4, std::uint64_t{61})), again + "2 minutes"},
        {"60 s to wait", answering(status(2).with(4, std::uint64_t{60})), again + "1 minute"},
        {"no wait", answering(status(2).with(4, std::uint64_t{0})), again + "1 minute"},
        {"refused", answering(status(7)), " refused the speed test (7)"},
        {"a strange pong", answering(accepting(100, 5)), " answered a ping strangely"},
    };
    // Index 5 is the strange pong case, so it must follow if the table is reordered. That case
    // accepts the test with five pings, because without a ping there would be no pong to get
    // wrong.
    cases[5].played->script.on_op(3, {as_message(st::msg(4).with(1, std::uint64_t{99}))});
    // against() also checks on each round that the tester lets go of the stream after a refusal.
    for (const auto& c : cases) {
        auto got = against(c.played);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().full(), named() + c.failure) << c.what;
    }
}

TEST_F(SpeedtestScriptedServer, AReportWithoutMicrosecondsCountsOne) {
    auto played = answering(accepting(100, 0));
    // The report carries 10 bytes in field 1 and no time. Counting the time as one microsecond
    // avoids a division by zero and gives 10 * 1,000,000 = 10,000,000 a second.
    played->script.on_op(8, {as_message(st::msg(9).with(1, std::uint64_t{10}))});
    auto got = against(played);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->send, 10'000'000u);
    // The answer asked for no pings, so there are no samples and both round-trip figures stay
    // zero.
    EXPECT_EQ(got->rtt_median_us, 0u);
    EXPECT_EQ(got->rtt_min_us, 0u);
}

}  // namespace control_speedtest_test

}  // namespace
