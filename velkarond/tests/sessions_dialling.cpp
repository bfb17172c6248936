// The dial pass on a fake clock: the sparing timer, the redial back-offs,
// how one device is dialled at its addresses, and network changes.

#include "encoding/text.hpp"
#include "velkarond/tests/sessions_hub.hpp"

namespace {

using velkarond::daemon::Verdict;
using LinkKind = velkaron_link::LinkError::Kind;
using velkaron_link::LinkError;

// All addresses share one host and differ by port, so the port alone tells which scripted answer
// belongs to a call.
SocketAddr at_port(std::uint16_t port) { return SocketAddr::v4(10, 0, 0, 2, port); }

class SessionsDialling : public HubFixture {
  public:
    // The device is entered twice for two uses: the view tells the dial pass whom to dial, and the
    // own table lets the resulting session be classified as Own. Without the second entry an
    // answered dial would end as a stranger's session.
    SessionsDialling() {
        std::lock_guard g(roster->mutex);
        roster->view.identity = true;
        roster->view.own.push_back({device, link.public_key()});
        roster->own[finger] = device;
    }

    // A session of the device, as the link would give it.
    std::function<FakeDialer::Outcome()> answers() {
        // Builds a new session for each call instead of sharing one. Its peer key is the X25519
        // part of the device's link key, which is the key the tests later ask the hub about.
        return [this]() -> FakeDialer::Outcome {
            auto s = std::make_shared<FakeSession>(link.public_key().x25519());
            s->with_fingerprint(finger);
            return s;
        };
    }
    static std::function<FakeDialer::Outcome()> fails(LinkKind kind) {
        return [kind]() -> FakeDialer::Outcome {
            // Closed needs a reason along with its kind, so it has its own constructor; the other
            // kinds are made from the kind alone.
            if (kind == LinkKind::Closed)
                return std::unexpected(LinkError::closed(CloseReason::closed_by_peer("no")));
            return std::unexpected(LinkError::of(kind));
        };
    }
    void book(std::vector<std::string> addrs) {
        std::lock_guard g(rec.mutex);
        rec.book[device].addrs = std::move(addrs);
    }
    // Dials once and waits for the connect task to end.
    void dial(bool sparing = false) {
        sessions->connect_to(sparing);
        // A failed ASSERT in a helper returns from the helper only, so the calling test goes on
        // with its later checks even if the task did not end in time.
        ASSERT_TRUE(eventually([&] { return !sessions->dialling(device); }));
    }
    // Returns a copy made under the lock, so a test can walk through it while attempts are still
    // being added.
    std::vector<FakeDialer::Call> calls() {
        std::lock_guard g(dialer->mutex);
        return dialer->calls;
    }

    velkaron_crypto::hybrid::HybridKeyPair link = velkaron_crypto::hybrid::HybridKeyPair::generate();
    Key32 device = key(0xd1);
    Key32 finger = key(0xf1);
};

TEST(SessionsRedial, BackOffsDoubleToTheirCap) {
    std::vector<std::int64_t> seen;
    std::optional<velkarond::redial::Duration> b;
    for (int i = 0; i < 13; ++i) {
        b = velkarond::redial::after(b);
        seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(*b).count());
    }
    // Each step doubles the one before; after 1024 the next would be 2048 and is cut to the cap of
    // 1200, where it stays.
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 1200, 1200}));
    EXPECT_EQ(velkarond::redial::after(std::chrono::seconds(60)), std::chrono::seconds(120))
        << "after a prove-first hold";
    // Doubling gives 200 ms, which is raised to the floor of one second.
    EXPECT_EQ(velkarond::redial::after(std::chrono::milliseconds(100)), std::chrono::seconds(1));
}

TEST_F(SessionsDialling, SparingDialsSpreadOutWhileNothingHelps) {
    sessions->conditions.tell(false, false);
    std::vector<std::int64_t> due;
    const auto start = clock.mono();
    // Passes come every 2 s, and only those that give Sparing are noted. The gaps between them are
    // 120, 240, 480, 960 and 1920 s, then 3600 twice: the wait doubles until 3840 would exceed the
    // cap of an hour.
    for (int t = 0; t < 11000; t += 2) {
        clock.advance(2s);
        if (sessions->pass(clock.mono()) == Verdict::Sparing) {
            due.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.mono() - start).count());
        }
    }
    EXPECT_EQ(due, (std::vector<std::int64_t>{120, 360, 840, 1800, 3720, 7320, 10920}));
    auto shown = sessions->redial();
    EXPECT_FALSE(shown.helps);
    EXPECT_TRUE(shown.alone);
    ASSERT_TRUE(shown.sparing);
    EXPECT_EQ(shown.sparing->wait_s, 3600u);

    // One own session: not alone, the timer starts over.
    auto s = std::make_shared<FakeSession>(key(9));
    s->with_fingerprint(finger);
    sessions->on_session(s);
    EXPECT_EQ(sessions->pass(clock.mono()), Verdict::None);
    EXPECT_EQ(sessions->redial().sparing->wait_s, 120u);

    // Once conditions help, the pass is a full one and there is no sparing timer left to show, in
    // contrast to the restarted 120 s just before.
    sessions->conditions.tell(true, false);
    EXPECT_EQ(sessions->pass(clock.mono()), Verdict::Full);
    EXPECT_FALSE(sessions->redial().sparing);
}

TEST_F(SessionsDialling, AFailingDeviceBacksOff) {
    // No address at all: each connect task ends at once and fails.
    std::vector<std::int64_t> backoffs;
    for (int i = 0; i < 12; ++i) {
        dial();
        const auto [attempts, backoff] = sessions->dialled(device);
        EXPECT_EQ(attempts, static_cast<std::uint64_t>(i + 1));
        ASSERT_TRUE(backoff);
        backoffs.push_back(std::chrono::duration_cast<std::chrono::seconds>(*backoff).count());
        // Made while the back-off still runs, so the attempt count must stay as it is. Advancing
        // by exactly the back-off then makes the device due again: the wait is over at its end,
        // not just after it.
        sessions->connect_to(false);  // held back
        EXPECT_EQ(sessions->dialled(device).first, static_cast<std::uint64_t>(i + 1));
        clock.advance(*backoff);
    }
    EXPECT_EQ(backoffs, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 1200}));

    // A sparing dial ignores the back-off.
    dial(true);
    EXPECT_EQ(sessions->dialled(device).first, 13u);
    // A network change forgets it: dialled again at once, failing anew from 1 s.
    EXPECT_EQ(sessions->network_changed("told"), 0u);
    EXPECT_TRUE(eventually([&] {
        const auto [attempts, backoff] = sessions->dialled(device);
        return attempts == 14 && backoff == PeerClock::Duration(1s);
    }));
}

TEST_F(SessionsDialling, UdpClosedIsFinalRejectedFallsBackToTcp) {
    // The last entry does not parse as an address. It is passed over without an attempt and
    // without stopping the other two.
    book({"10.0.0.2:1", "10.0.0.2:2", "not an address"});
    dialer->script[{1, CarrierKind::Udp}] = fails(LinkKind::Closed);
    dialer->script[{2, CarrierKind::Udp}] = fails(LinkKind::Rejected);
    dial();
    // A set, because the addresses may be tried in any order. Port 1 appears with UDP alone, as
    // its peer closed the session; port 2 was only rejected over UDP and is tried again over TCP.
    std::set<std::pair<std::uint16_t, CarrierKind>> tried;
    for (const auto& c : calls()) {
        tried.insert({c.addr.port, c.carrier});
        EXPECT_EQ(*c.limit, c.carrier == CarrierKind::Udp ? PeerClock::Duration(2s) : PeerClock::Duration(3s));
    }
    EXPECT_EQ(tried, (std::set<std::pair<std::uint16_t, CarrierKind>>{
                         {1, CarrierKind::Udp}, {2, CarrierKind::Udp}, {2, CarrierKind::Tcp}}));
    EXPECT_EQ(sessions->dialled(device).second, PeerClock::Duration(1s));
}

TEST_F(SessionsDialling, TheFirstSessionStopsTheOtherAttempts) {
    book({"10.0.0.2:1", "10.0.0.2:2"});
    // The attempt at port 1 gets no answer, so dial() can return only if the session from port 2
    // makes it give up. The dialer's gave_up count below confirms it.
    dialer->waiting.insert(1);
    dialer->script[{2, CarrierKind::Udp}] = answers();
    dial();
    EXPECT_TRUE(sessions->is_online(link.public_key().x25519()));
    EXPECT_FALSE(sessions->dialled(device).second) << "reached: no back-off";
    {
        std::lock_guard g(rec.mutex);
        ASSERT_EQ(rec.added.size(), 1u);
        EXPECT_EQ(rec.added[0].second, at_port(2));
    }
    {
        std::lock_guard g(dialer->mutex);
        EXPECT_GE(dialer->gave_up, 1);
    }
    // In session over IP now: the next pass leaves the device alone.
    const auto before = calls().size();
    sessions->connect_to(false);
    EXPECT_EQ(calls().size(), before);
}

// The link closes this attempt because a newer session took its place, so the device is reachable
// after all. It must not get the back-off that a failed dial would set.
TEST_F(SessionsDialling, AReplacedSessionCountsAsReached) {
    book({"10.0.0.2:1"});
    dialer->script[{1, CarrierKind::Udp}] = [] {
        return FakeDialer::Outcome(std::unexpected(LinkError::closed(CloseReason::of(CloseReason::Kind::Replaced))));
    };
    dial();
    EXPECT_FALSE(sessions->dialled(device).second);
}

TEST_F(SessionsDialling, ASessionTheLinkHoldsButTheHubHasNotAdmittedIsNotRaced) {
    // The link's session with the device replaced the admitted one, which
    // is gone from the hub's table; the new one is not admitted yet.
    book({"10.0.0.2:1"});
    dialer->script[{1, CarrierKind::Udp}] = answers();
    auto linked = std::make_shared<FakeSession>(link.public_key().x25519());
    {
        std::lock_guard g(dialer->mutex);
        // Put in the link's list only and not given to on_session(), so the hub by itself knows of
        // no session with the device. The pass has to ask the link as well, or it would dial
        // against a session that already exists.
        dialer->all.push_back(linked);
    }
    sessions->connect_to(false);
    EXPECT_FALSE(sessions->dialling(device));
    EXPECT_TRUE(calls().empty());
    // Once that one closed, or went by a relay, the device is dialled.
    for (const bool relayed : {false, true}) {
        auto other = std::make_shared<FakeSession>(link.public_key().x25519());
        if (relayed) {
            other->relayed();
        } else {
            other->closed_by(CloseReason::of(CloseReason::Kind::Replaced));
        }
        {
            std::lock_guard g(dialer->mutex);
            dialer->all = {other};
        }
        const auto before = calls().size();
        dial();
        EXPECT_EQ(calls().size(), before + 1) << (relayed ? "relayed" : "closed");
        // The dial has just admitted a session, and its record has to go before the next round.
        // Otherwise the device would count as in session and the second dial would not take place.
        sessions->session_closed(link.public_key().x25519(), *sessions->serial_of(link.public_key().x25519()));
    }
}

TEST_F(SessionsDialling, ConfiguredPeersFollowTheManualTable) {
    const std::string id = velkaron_encoding::text::hex(device);
    {
        std::lock_guard g(rec.mutex);
        rec.peers = {"a.example:7171", "b.example:7171", "c.example:7171"};
        // The table says which device stands behind a configured peer. b names this device and is
        // looked up; c names another and is left out; a has no entry, so it is tried too, and is
        // written to the table once a session through it proves to be this device's.
        rec.book[device].manual = {{"b.example:7171", id}, {"c.example:7171", std::string(64, 'f')}};
        rec.resolves["a.example:7171"] = {at_port(11)};
        rec.resolves["b.example:7171"] = {at_port(12)};
    }
    dialer->script[{11, CarrierKind::Udp}] = answers();
    dial();
    std::lock_guard g(rec.mutex);
    EXPECT_EQ(rec.looked_up, (std::vector<std::string>{"a.example:7171", "b.example:7171"}));
    EXPECT_EQ(rec.manual_set, (std::vector<std::pair<std::string, std::string>>{{"a.example:7171", id}}));
}

TEST_F(SessionsDialling, SkipsDevicesNotDueOrBeingDialled) {
    book({"10.0.0.2:1"});
    {
        std::lock_guard g(rec.mutex);
        rec.not_due.insert(device);
    }
    sessions->connect_to(false);
    EXPECT_EQ(sessions->dialled(device).first, 0u) << "not due as an unreadable peer";
    {
        std::lock_guard g(rec.mutex);
        rec.not_due.clear();
    }
    // Claims the device as a dial in progress. Until end_dialling() gives it back a pass has to
    // skip it, so the attempt count stays at 0.
    ASSERT_TRUE(sessions->begin_dialling(device));  // LAN discovery dials it
    sessions->connect_to(false);
    EXPECT_EQ(sessions->dialled(device).first, 0u);
    sessions->end_dialling(device);

    {
        std::lock_guard g(roster->mutex);
        roster->view.identity = false;
    }
    EXPECT_TRUE(sessions->to_dial(false).empty()) << "no identity, nobody to dial";
}

TEST_F(SessionsDialling, ANetworkChangeChecksPathsAndDialsTwice) {
    auto a = fake(1);
    auto b = fake(2);
    {
        std::lock_guard g(dialer->mutex);
        dialer->all = {a, b};
    }
    // Long enough that an ordinary pass would skip the device. That the attempt count still
    // reaches 1 shows that the change dropped the back-off.
    sessions->set_backoff(device, clock.mono() + 600s, 600s);
    EXPECT_EQ(sessions->network_changed("woke"), 2u);
    EXPECT_EQ(a->checks, 1);
    EXPECT_EQ(b->checks, 1);
    EXPECT_TRUE(sessions->discovery_wake.try_take()) << "the wake-up is stored";
    ASSERT_TRUE(eventually([&] { return sessions->dialled(device).first == 1 && !sessions->dialling(device); }));
    // The one sleeper is the wait before the second dial. It has to be in place before the clock
    // moves, and the 11 s also outlast the 1 s back-off left by the first failed dial.
    ASSERT_TRUE(eventually([&] { return clock.sleeping() == 1; }));
    clock.advance(11s);
    ASSERT_TRUE(eventually([&] { return sessions->dialled(device).first == 2; }));
}

TEST_F(SessionsDialling, TheDialLoopTakesMissedTicksAfterwards) {
    {
        std::lock_guard g(roster->mutex);
        roster->view.identity = false;  // each dial asks the core once
    }
    const auto views = [&] {
        std::lock_guard g(roster->mutex);
        return roster->views;
    };
    velkaron_platform::watch::Sender<bool> stopping(false);
    (void)runtime.handle().spawn(velkarond::daemon::dial_loop(sessions, stopping.subscribe()));
    ASSERT_TRUE(eventually([&] { return views() == 1 && clock.sleeping() == 1; })) << "a full dial at once";
    // One view from the dial at the start and one for each of the five ticks, 2 s apart, give the
    // 6 expected next: late ticks are made up one by one and not merged.
    clock.advance(10s);  // five ticks fell due while nothing ran
    ASSERT_TRUE(eventually([&] { return views() == 6 && clock.sleeping() == 1; }));
    // The loop is asleep when told to stop. The further 2 s let its wait run out, and the
    // unchanged 6 views show that it ended without one more dial.
    stopping.send(true);
    clock.advance(2s);
    ASSERT_TRUE(eventually([&] { return clock.sleeping() == 0; }));
    EXPECT_EQ(views(), 6);
}

TEST(SessionsConditions, UntoldCountsAsPluggedInAndUnmetered) {
    FakeClock clock;
    // No power supplies to read, whatever the machine running the test has.
    velkarond::conditions::Conditions c(clock, std::filesystem::path());
    EXPECT_TRUE(c.helps());
    EXPECT_EQ(c.now(), std::pair(true, false));
    struct Row {
        bool plugged, metered, helps;
    };
    // Of the four combinations only plugged in and unmetered helps; being on battery or on a
    // metered network is each enough to rule it out.
    for (const Row r : {Row{false, false, false}, Row{false, true, false}, Row{true, true, false},
                        Row{true, false, true}}) {
        c.tell(r.plugged, r.metered);
        EXPECT_EQ(c.helps(), r.helps);
        const auto shown = c.reply();
        EXPECT_EQ(shown.helps, r.helps);
        EXPECT_EQ(shown.metered, r.metered);
    }
}

}  // namespace
