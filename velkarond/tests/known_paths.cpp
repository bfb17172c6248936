// Known paths: the check schedule and its test variable, the choice of
// devices dialled after a wake-up, and what one pass of the paths task does
// with sessions, the peer book, due paths and untrusted devices.
#include <thread>

#include "velkarond/known/paths_task.hpp"
#include "velkarond/known/reach_out.hpp"
#include "velkarond/tests/known_fixture.hpp"

namespace {

using velkarond::known::check_every;
using velkarond::known::Described;
using velkarond::known::Known;
using velkarond::known::pass;
using velkarond::known::pass_interval;
using velkarond::known::Path;
using velkarond::known::reach_out;
using velkarond::neighbours::Neighbours;

// The wait starts at 1800 s and doubles with each miss: 3600, 7200, then 14400, where it stays.
TEST(KnownPath, MissesDoubleTheWaitUpTo14400s) {
    const Mono t0{std::chrono::hours(5)};
    Path p = Path::fresh(SocketAddr::v4(10, 0, 0, 9, 7000), key(1), t0, 1800s);
    const std::vector<std::pair<std::uint32_t, std::int64_t>> table{
        {1, 3600}, {2, 7200}, {3, 14400}, {4, 14400}, {5, 14400}, {9, 14400}};
    std::uint32_t done = 0;
    for (const auto& [misses, wait] : table) {
        // The path carries over from row to row, so each row adds just the misses still lacking;
        // the last row adds four to the five already there.
        while (done < misses) {
            // Both marks are set again before each miss, otherwise the checks below that a miss
            // clears them would pass without proving it.
            p.checking = t0;
            p.dialled = true;
            p.missed(t0);
            ++done;
        }
        EXPECT_EQ(p.misses, misses);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(p.wait).count(), wait) << misses;
        EXPECT_EQ(p.next_check, t0 + p.wait);
        EXPECT_FALSE(p.checking);
        EXPECT_FALSE(p.dialled);
    }
    // One confirmation undoes all nine misses at once and also moves the path to the new address.
    p.confirm(SocketAddr::v4(10, 0, 0, 10, 7001), t0, 1234, 1800s);
    EXPECT_EQ(p.misses, 0u);
    EXPECT_EQ(p.wait, Duration(1800s));
    EXPECT_EQ(p.confirmed, 1234u);
    EXPECT_EQ(p.addr, SocketAddr::v4(10, 0, 0, 10, 7001));
}

// Both limits are inclusive: 4999 ms is still in time and 5 s is overdue. With no check under way
// a path is not overdue, even an hour later.
TEST(KnownPath, OverdueAfter5sForAProbeAnd60sForADial) {
    const Mono t0{std::chrono::hours(5)};
    Path p = Path::fresh(SocketAddr::v4(10, 0, 0, 9, 7000), key(1), t0, 1800s);
    EXPECT_FALSE(p.overdue(t0 + 1h));
    p.checking = t0;
    EXPECT_FALSE(p.overdue(t0 + 4999ms));
    EXPECT_TRUE(p.overdue(t0 + 5s));
    // The check keeps its start time; marking it as a dial is what stretches the limit, so 59 s is
    // in time although a probe would be long overdue.
    p.dialled = true;
    EXPECT_FALSE(p.overdue(t0 + 59s));
    EXPECT_TRUE(p.overdue(t0 + 60s));
}

// Columns are the text, the check interval and the pass interval, in seconds. A plus sign is
// accepted; zero, a minus sign, spaces, units and numbers too large fall back to 1800. The pass
// interval is the check interval capped at 5 s, so "2" gives 2 while "+7" gives 5.
TEST(KnownPath, CheckIntervalVariable) {
    const std::vector<std::tuple<std::optional<std::string>, std::int64_t, std::int64_t>> table{
        {std::nullopt, 1800, 5}, {"2", 2, 2},      {"+7", 7, 5},  {"0", 1800, 5},
        {"+0", 1800, 5},         {"abc", 1800, 5}, {"-3", 1800, 5}, {"", 1800, 5},
        {"+", 1800, 5},          {" 5", 1800, 5},  {"5s", 1800, 5}, {"99999999999999999999", 1800, 5},
        {"3600", 3600, 5},
    };
    for (const auto& [text, every, pass_s] : table) {
        std::map<std::string, std::string> vars;
        if (text) vars["VELKARON_TEST_PATH_CHECK_SECS"] = *text;
        const auto env = velkarond::Env::with(vars);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(check_every(env)).count(), every)
            << text.value_or("(unset)");
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(pass_interval(env)).count(), pass_s)
            << text.value_or("(unset)");
    }
}

// The rows are given out of order so that the result must come from sorting. Each criterion
// decides only when those before it tie: d(9) comes first without an endpoint because it was in
// use latest, and d(7) beats d(6), which has a confirmation but no endpoint. With ten rows and
// eight places, d(1) and d(10) drop out.
TEST(KnownReachOut, OrderAndFirstEight) {
    const Mono t{std::chrono::hours(2)};
    auto d = [](std::uint8_t n) { return numbered(0xd0, n); };
    // Expected order: in use later first, then endpoint, then confirmed
    // later first, then device key.
    std::vector<Described> in{
        {std::nullopt, false, std::nullopt, d(1)},  // 9th
        {std::nullopt, false, 500, d(2)},           // 8th
        {std::nullopt, true, std::nullopt, d(3)},   // 7th
        {std::nullopt, true, 100, d(4)},            // 6th
        {std::nullopt, true, 900, d(5)},            // 5th
        {t, false, 900, d(6)},                      // 4th
        {t, true, std::nullopt, d(7)},              // 3rd
        {t, true, std::nullopt, d(8)},              // after d(7)
        {t + 1s, false, std::nullopt, d(9)},        // 1st
        {std::nullopt, false, std::nullopt, d(10)}, // 10th
    };
    EXPECT_EQ(reach_out(in), (std::vector<Key32>{d(9), d(7), d(8), d(6), d(5), d(4), d(3), d(2)}));
    // Leaves d(1) to d(3). Fewer than eight all come back, still sorted: the endpoint first, then
    // the confirmed one.
    in.resize(3);
    EXPECT_EQ(reach_out(in), (std::vector<Key32>{d(3), d(2), d(1)}));
}

// Each run is one pass made directly on the test's thread. Paths stay in known between runs and
// time stands still unless a test advances it, so a second run at once sees the same moment.
struct Pass : ::testing::Test {
    FakeHub hub;
    Known known;
    Neighbours neighbours;
    SocketAddr at(std::uint8_t n) { return SocketAddr::v4(10, 0, 0, n, 7000); }
    void run() { pass(known, neighbours, hub); }
    Mono now() { return hub.fake_clock.mono(); }
};

// Four kinds of session side by side, to show that being confirmed and being written to the book
// are separate: the peer's incoming session gives a path at its address but no book entry.
TEST_F(Pass, SessionsConfirmPathsAndOnlyOutgoingOnesFeedTheBook) {
    // 0: direct UDP opened by this device; 1: direct UDP opened by the peer;
    // 2: direct over TCP; 3: relayed only (no direct session), with a path.
    for (std::uint32_t i = 0; i < 4; ++i) hub.devices.push_back(device_of(1, i));
    hub.secrets.discovery = key(0x51);
    hub.direct[hub.devices[0].link()] = Direct{at(10), false};
    hub.direct[hub.devices[1].link()] = Direct{at(11), true};
    // A direct session without a UDP address gives no path, and since a session exists the device
    // is not probed either.
    hub.direct[hub.devices[2].link()] = Direct{std::nullopt, false};
    // Of two book addresses the first becomes the path; at(99) gets no probe.
    hub.book[hub.devices[3].device] = {at(13), at(99)};
    run();
    ASSERT_TRUE(known.path(hub.devices[0].device));
    EXPECT_TRUE(known.path(hub.devices[0].device)->confirmed);
    EXPECT_EQ(known.path(hub.devices[1].device)->addr, at(11));
    EXPECT_FALSE(known.path(hub.devices[2].device));
    ASSERT_TRUE(known.path(hub.devices[3].device));
    EXPECT_EQ(known.path(hub.devices[3].device)->addr, at(13));
    EXPECT_EQ(hub.book_added, (std::vector<std::pair<Key32, SocketAddr>>{{hub.devices[0].device, at(10)}}));
    EXPECT_EQ(hub.book_saves, 1);
    // Only the relayed device is probed.
    ASSERT_EQ(hub.probes.size(), 1u);
    EXPECT_EQ(hub.probes[0].to, at(13));
    EXPECT_EQ(known.path(hub.devices[3].device)->probes, 1u);
    // A path already confirmed at the same address is not told to the book again.
    hub.fake_clock.advance(5s);
    run();
    EXPECT_EQ(hub.book_added.size(), 1u);
    EXPECT_EQ(hub.book_saves, 1);
    EXPECT_EQ(known.path(hub.devices[0].device)->probes, 0u);
}

// The passes at 0, 4 and 5 s show that the miss is counted by a pass, not by a timer. The same
// pass sends no new probe, because the miss has just moved the next check 3600 s ahead.
TEST_F(Pass, AnUnansweredProbeIsAMissAtTheFirstPassFiveSecondsLater) {
    hub.devices.push_back(device_of(1, 0));
    hub.secrets.discovery = key(0x51);
    hub.book[hub.devices[0].device] = {at(20)};
    run();
    ASSERT_EQ(hub.probes.size(), 1u);
    hub.fake_clock.advance(4s);
    run();
    EXPECT_EQ(known.path(hub.devices[0].device)->misses, 0u);
    hub.fake_clock.advance(1s);
    run();
    const auto p = known.path(hub.devices[0].device);
    EXPECT_EQ(p->misses, 1u);
    EXPECT_EQ(p->wait, Duration(3600s));
    EXPECT_EQ(hub.probes.size(), 1u);
}

// The check begins even though nothing can be sent, so after 5 s it counts as a miss and the path
// backs off like one that did not answer.
TEST_F(Pass, WithoutADiscoveryKeyNoProbeGoesAndChecksEndAsMisses) {
    hub.devices.push_back(device_of(1, 0));
    hub.book[hub.devices[0].device] = {at(20)};
    run();
    EXPECT_TRUE(hub.probes.empty());
    hub.fake_clock.advance(5s);
    run();
    EXPECT_EQ(known.path(hub.devices[0].device)->misses, 1u);
}

TEST_F(Pass, AWakeUpDialsAtMostEightAndOnlyOnce) {
    for (std::uint32_t i = 0; i < 10; ++i) {
        hub.devices.push_back(device_of(i, i));
        hub.book[hub.devices[i].device] = {at(static_cast<std::uint8_t>(30 + i))};
    }
    hub.secrets.discovery = key(0x51);
    run();  // paths from the book, each probed at once
    EXPECT_EQ(hub.probes.size(), 10u);
    // Makes all ten paths due again, although their first probes are still unanswered.
    known.woke(now());
    run();
    // Eight of the ten are dialled and the other two probed, which takes the probe count from 10
    // to 12.
    EXPECT_EQ(hub.tasks.size(), 8u);
    EXPECT_EQ(hub.probes.size(), 12u);
    std::size_t dialled = 0;
    // Read before run_tasks, because the mark is cleared once a dial ends as a miss.
    for (const auto& t : hub.devices) dialled += known.path(t.device)->dialled ? 1 : 0;
    EXPECT_EQ(dialled, 8u);
    hub.run_tasks();  // every dial times out over UDP and TCP: misses
    // Eight dials over two carriers each make 16 attempts, yet a dial that fails on both adds one
    // miss, not two.
    EXPECT_EQ(hub.dialled.size(), 16u);
    std::size_t missed = 0;
    for (const auto& t : hub.devices) missed += known.path(t.device)->misses;
    EXPECT_EQ(missed, 8u);
    // Due again without a wake-up: probed, never dialled.
    known.woke(now());
    // Takes back the wake-up but leaves the paths due, which separates being due from being
    // dialled. The queue was emptied by run_tasks, so a task found below could only come from this
    // last pass.
    known.woke_flag = false;
    run();
    EXPECT_TRUE(hub.tasks.empty());
}

// The path is still due after the wake-up, so the host sends a probe where another device would
// dial.
TEST_F(Pass, AHostDialsNobodyAfterAWakeUp) {
    hub.host = true;
    hub.devices.push_back(device_of(1, 0));
    hub.book[hub.devices[0].device] = {at(20)};
    hub.secrets.discovery = key(0x51);
    known.woke(now());
    run();
    EXPECT_TRUE(hub.tasks.empty());
    EXPECT_EQ(hub.probes.size(), 1u);
}

// No discovery key is set, so this also shows that a dial does without one. The UDP answer ends
// the dial, hence a single attempt.
TEST_F(Pass, ADialThatGetsASessionConfirmsThePath) {
    hub.devices.push_back(device_of(1, 0));
    hub.book[hub.devices[0].device] = {SocketAddr::v4(10, 0, 0, 20, 7100)};
    auto session = fake(9);
    hub.dials.emplace(std::pair{std::uint16_t{7100}, CarrierKind::Udp}, SessionRef(session));
    known.woke(now());
    run();
    hub.run_tasks();
    ASSERT_EQ(hub.admitted.size(), 1u);
    EXPECT_TRUE(known.path(hub.devices[0].device)->confirmed);
    EXPECT_EQ(hub.dialled.size(), 1u);
}

// The peer had to be reached to close the session as replaced, so the path is confirmed although
// there is no session to admit.
TEST_F(Pass, AReplacedSessionCountsAsReached) {
    hub.devices.push_back(device_of(1, 0));
    hub.book[hub.devices[0].device] = {SocketAddr::v4(10, 0, 0, 20, 7100)};
    hub.dials.emplace(std::pair{std::uint16_t{7100}, CarrierKind::Udp},
                      std::unexpected(LinkError::closed(CloseReason::of(CloseReason::Kind::Replaced))));
    known.woke(now());
    run();
    hub.run_tasks();
    EXPECT_TRUE(hub.admitted.empty());
    EXPECT_TRUE(known.path(hub.devices[0].device)->confirmed);
    EXPECT_EQ(hub.dialled.size(), 1u) << "a closed session is not tried again over TCP";
}

TEST_F(Pass, UntrustedDevicesLoseTheirPaths) {
    hub.devices = {device_of(1, 0), device_of(2, 1)};
    known.confirm(hub.devices[0].device, hub.devices[0].identity, at(1), now(), 1, 1800s);
    known.confirm(hub.devices[1].device, hub.devices[1].identity, at(2), now(), 1, 1800s);
    // The pass compares paths with the devices trusted at that moment. The removed device can
    // still be looked up below because device_of builds the same keys again.
    hub.devices.pop_back();
    run();
    EXPECT_TRUE(known.path(hub.devices[0].device));
    EXPECT_FALSE(known.path(device_of(2, 1).device));
    EXPECT_EQ(known.of(hub.devices[0].identity).size(), 1u);
}

// Hearing from a device without a path creates none, as there is no address to keep. For a known
// path it clears the misses and the longer wait but leaves the confirmation time as it was.
TEST_F(Pass, HeardAndShown) {
    known.heard(key(7), now(), 1800s);
    EXPECT_FALSE(known.path(key(7)));
    EXPECT_FALSE(known.shown(key(7), now(), 0));
    known.confirm(key(7), key(8), at(3), now(), 10'000, 1800s);
    {
        // The map is changed directly here, so the test takes its mutex itself, and the block
        // releases it before known is called again.
        std::lock_guard g(known.paths_mutex);
        known.paths[key(7)].missed(now());
    }
    known.heard(key(7), now(), 1800s);
    auto p = known.path(key(7));
    EXPECT_EQ(p->misses, 0u);
    EXPECT_EQ(p->wait, Duration(1800s));
    EXPECT_EQ(p->confirmed, 10'000u);
    // Two clocks are used: 12,500 less 10,000 ms on the wall clock shows as 2 whole seconds, and
    // 1800 less 1000 s on the monotonic clock leaves 800.
    const auto shown = known.shown(key(7), now() + 1000s, 12'500);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->addr, "10.0.0.3:7000");
    EXPECT_EQ(shown->confirmed_s_ago, 2u);
    EXPECT_EQ(shown->next_check_s, 800u);
    EXPECT_EQ(shown->wait_s, 1800u);
    EXPECT_FALSE(shown->checking);
    // A wall time before the confirmation, or a check time already past, shows as 0 instead of
    // wrapping round to a huge unsigned number.
    EXPECT_EQ(known.shown(key(7), now(), 9'000)->confirmed_s_ago, 0u) << "the clock went back";
    EXPECT_EQ(known.shown(key(7), now() + 2h, 9'000)->next_check_s, 0u);
}

// The paths task waits a pass interval between passes; a zero check
// interval in the test variable no longer makes it spin.
TEST(KnownPathsTask, ZeroIntervalStillWaitsFiveSeconds) {
    // "0" falls back to 1800 s and so gives the longest pass interval, 5 s, while "2" shortens it
    // to 2 s.
    for (const char* value : {"0", "2"}) {
        auto hub = std::make_shared<FakeHub>();
        hub->environment = velkarond::Env::with({{"VELKARON_TEST_PATH_CHECK_SECS", value}});
        auto known = std::make_shared<Known>();
        auto neighbours = std::make_shared<Neighbours>();
        velkaron_platform::watch::Sender<bool> stop{false};
        velkaron_platform::runtime::Runtime rt(1);
        auto task = rt.handle().spawn(velkarond::known::paths_task(known, neighbours, hub, stop.subscribe()));
        // Polls in real time for about two seconds at most, because the task runs on another
        // thread and the fake clock says nothing about its progress.
        const auto until = [&](auto cond) {
            for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
            return cond();
        };
        // The task must be asleep before the clock moves; advanced earlier, it would work out its
        // wake-up time from the later moment and the steps below would no longer fit.
        ASSERT_TRUE(until([&] { return hub->fake_clock.sleeping() == 1; })) << value;
        EXPECT_EQ(hub->passes.load(), 1) << value;
        const auto step = std::string(value) == "0" ? 5s : 2s;
        hub->fake_clock.advance(step - 1ms);
        // Real time in which a task woken too early could make its extra pass and be noticed.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(hub->passes.load(), 1) << value;
        hub->fake_clock.advance(1ms);
        // Waits for the second pass and the sleep after it, so one interval is shown to bring one
        // pass, not a run of them.
        ASSERT_TRUE(until([&] { return hub->passes.load() == 2 && hub->fake_clock.sleeping() == 1; })) << value;
        stop.send(true);
        (void)rt.handle().block_on(task.join());
    }
}

}  // namespace
