// The sessions' share of rendezvous, known devices and neighbours, on a
// fake clock: whom the dial pass lists, the tasks each dial starts, the
// dial-now wake-up, network changes, anchors and the contacts' events.

#include "velkarond/tests/sessions_hub.hpp"

namespace {

using velkarond::daemon::DialContact;
using velkarond::daemon::DialDevice;
using velkarond::daemon::Verdict;

// What the sessions told rendezvous, the known devices and the neighbours.
struct Told {
    std::mutex mutex;
    std::vector<std::vector<Key32>> knows;
    std::set<Key32> in_use;
    std::vector<DialDevice> standing;
    int standing_asked = 0;
    std::set<Key32> neighbours;
    std::vector<Key32> dialling;
    std::vector<std::string> tasks;
    std::vector<Key32> opened;
    std::vector<std::tuple<Key32, bool, std::string>> events;
    int woke = 0;
    bool anchored = false;
    std::set<Key32> dial_now;
    velkaron_platform::notify::Notify wake;
};

template <class F>
auto locked(Told* t, F f) {
    std::lock_guard g(t->mutex);
    return f();
}

class PeersRendezvousDial : public HubFixture {
  public:
    PeersRendezvousDial() {
        auto& r = sessions->rendezvous;
        Told* t = &told;
        r.knows = [t](const std::vector<Key32>& people) { locked(t, [&] { t->knows.push_back(people); }); };
        r.in_use = [t](const Key32& p) { return locked(t, [&] { return t->in_use.contains(p); }); };
        r.standing = [t] {
            return locked(t, [&] {
                ++t->standing_asked;
                return t->standing;
            });
        };
        r.neighbours = [t] { return locked(t, [&] { return t->neighbours; }); };
        r.neighbour_dialling = [t](const Key32& d) { locked(t, [&] { t->dialling.push_back(d); }); };
        r.ask_helpers = [t] { locked(t, [&] { t->tasks.push_back("ask_helpers"); }); };
        r.reach_contacts = [t] { locked(t, [&] { t->tasks.push_back("reach_contacts"); }); };
        r.opened = [t](const Key32& k) { locked(t, [&] { t->opened.push_back(k); }); };
        r.event = [t](const Key32& p, bool o, std::string text) {
            locked(t, [&] { t->events.emplace_back(p, o, std::move(text)); });
        };
        r.woke = [t] { locked(t, [&] { ++t->woke; }); };
        r.anchored = [t] { return locked(t, [&] { return t->anchored; }); };
        r.dial_wake = [t] { return t->wake.notified(); };
        r.take_dial_now = [t] { return locked(t, [&] { return std::exchange(t->dial_now, {}); }); };

        std::lock_guard g(roster->mutex);
        roster->view.identity = true;
    }
    // The tasks end before what their hooks point at goes.
    ~PeersRendezvousDial() override { runtime.shutdown(2000ms); }

    template <class T>
    T read(T Told::*field) {
        std::lock_guard g(told.mutex);
        return told.*field;
    }

    // A device with a link key of its own; its device key is `n` throughout.
    DialDevice device(std::uint8_t n) {
        return DialDevice{key(n), velkaron_crypto::hybrid::HybridKeyPair::generate().public_key()};
    }
    void contact(Key32 person, bool trusted, bool refused, std::optional<std::vector<DialDevice>> devices) {
        std::lock_guard g(roster->mutex);
        roster->view.contacts.push_back(DialContact{person, trusted, refused, std::move(devices)});
    }
    static std::vector<Key32> keys_of(const std::vector<DialDevice>& list) {
        std::vector<Key32> out;
        for (const auto& d : list) out.push_back(d.device);
        return out;
    }
    std::uint64_t attempts(std::uint8_t n) { return sessions->dialled(key(n)).first; }
    // Waits until no connect task runs for any of the devices.
    void settled(std::initializer_list<std::uint8_t> devices) {
        for (auto n : devices) ASSERT_TRUE(eventually([&] { return !sessions->dialling(key(n)); }));
    }

    Told told;
    const Key32 p = key(0x50), q = key(0x51), r = key(0x52), s = key(0x53), t = key(0x54);
};

TEST_F(PeersRendezvousDial, ToDialListsInUseStandingAndNeighbourDevicesOnce) {
    const DialDevice own = device(0x01), p1 = device(0x11), p2 = device(0x12), q1 = device(0x21),
                     q2 = device(0x22), r1 = device(0x31), x1 = device(0x41);
    {
        std::lock_guard g(roster->mutex);
        roster->view.own = {own};
    }
    contact(p, true, false, std::vector{p1, p2});  // trusted, in use
    contact(q, true, false, std::vector{q1, q2});  // trusted, not in use
    contact(r, true, true, std::vector{r1});       // refused, in use
    contact(s, true, false, std::nullopt);         // log not held
    contact(t, true, false, std::vector<DialDevice>{});
    {
        std::lock_guard g(told.mutex);
        told.in_use = {p, r};
        told.standing = {own, q2, x1};          // the own device is listed already
        told.neighbours = {p1.device, q1.device, r1.device};  // p1 listed already; r refused
    }

    EXPECT_EQ(keys_of(sessions->to_dial(false)),
              keys_of({own, p1, p2, q2, x1, q1}));
    // Handed to rendezvous: the contacts whose log has a linked device.
    EXPECT_EQ(read(&Told::knows), (std::vector<std::vector<Key32>>{{p, q, r}}));

    // A sparing dial: own devices and neighbours only; standing not asked.
    EXPECT_EQ(keys_of(sessions->to_dial(true)), keys_of({own, p1, q1}));
    EXPECT_EQ(read(&Told::standing_asked), 1);

    // The pass hands the contacts on too, each time.
    (void)sessions->pass(clock.mono());
    EXPECT_EQ(read(&Told::knows).size(), 3u);
}

TEST_F(PeersRendezvousDial, ConnectToTellsTheNeighboursAndStartsBothTasksEveryTime) {
    const DialDevice q1 = device(0x21), q2 = device(0x22), p1 = device(0x11);
    contact(q, true, false, std::vector{q1, q2});
    contact(p, true, false, std::vector{p1});
    {
        std::lock_guard g(told.mutex);
        told.neighbours = {q1.device};
        told.standing = {q2};
    }
    // A contact's device not in use is not dialled.
    sessions->connect_to(false);
    settled({0x21, 0x22});
    EXPECT_EQ(attempts(0x21), 1u);
    EXPECT_EQ(attempts(0x22), 1u);
    EXPECT_EQ(attempts(0x11), 0u) << "not in use, neither standing nor a neighbour";
    EXPECT_EQ(read(&Told::dialling), (std::vector<Key32>{q2.device, q1.device}));
    EXPECT_EQ(read(&Told::tasks), (std::vector<std::string>{"ask_helpers", "reach_contacts"}));

    // In use now: dialled; the others wait out their back-offs.
    {
        std::lock_guard g(told.mutex);
        told.in_use = {p};
    }
    sessions->connect_to(false);
    settled({0x11});
    EXPECT_EQ(attempts(0x11), 1u);
    EXPECT_EQ(attempts(0x21), 1u) << "held back by its redial entry";
    EXPECT_EQ(read(&Told::dialling).back(), p1.device);

    // With a direct IP session a neighbour is not dialled and not told.
    auto live = std::make_shared<FakeSession>(q1.link.x25519());
    live->at(SocketAddr::v4(10, 0, 0, 9, 7));
    {
        std::lock_guard g(roster->mutex);
        roster->connecting.insert(q);
        roster->devices.insert({q, q1.device, key(0xf2)});
    }
    live->with_fingerprint(key(0xf2)).claims(q, q1.device);
    sessions->on_session(live);
    clock.advance(1h);
    const auto told_before = read(&Told::dialling).size();
    sessions->connect_to(false);
    settled({0x11, 0x22});
    EXPECT_EQ(attempts(0x21), 1u);
    const auto later = read(&Told::dialling);
    ASSERT_GT(later.size(), told_before);
    for (std::size_t i = told_before; i < later.size(); ++i) EXPECT_NE(later[i], q1.device);

    // No identity: nothing dialled, both tasks all the same.
    {
        std::lock_guard g(roster->mutex);
        roster->view.identity = false;
    }
    const auto dialled_before = read(&Told::dialling).size();
    sessions->connect_to(false);
    EXPECT_EQ(read(&Told::dialling).size(), dialled_before);
    EXPECT_EQ(read(&Told::tasks).size(), 8u);
    const auto tasks = read(&Told::tasks);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        EXPECT_EQ(tasks[i], i % 2 == 0 ? "ask_helpers" : "reach_contacts") << i;
    }
}

TEST_F(PeersRendezvousDial, AnIdleDialStartsOnlyTheTasksThatAreDueAndReadsWhatChanged) {
    const DialDevice p1 = device(0x11), q2 = device(0x22);
    contact(p, true, false, std::vector{p1});
    bool helpers = false, reach = false;
    std::uint64_t marks = 0;
    auto& r = sessions->rendezvous;
    r.helpers_due = [&](const velkarond::daemon::DialView&) { return locked(&told, [&] { return helpers; }); };
    r.reach_due = [&](const velkarond::daemon::DialView&) { return locked(&told, [&] { return reach; }); };
    r.marks = [&] { return locked(&told, [&] { return marks; }); };
    {
        std::lock_guard g(roster->mutex);
        roster->share = true;
    }
    {
        std::lock_guard g(told.mutex);
        told.standing = {q2};
    }
    const auto views = [&] {
        std::lock_guard g(roster->mutex);
        return roster->views;
    };
    for (int i = 0; i < 3; ++i) {
        (void)sessions->pass(clock.mono());
        sessions->connect_to(false);
        settled({0x22});
    }
    EXPECT_TRUE(read(&Told::tasks).empty()) << "nothing due: no task";
    EXPECT_EQ(views(), 1);
    EXPECT_EQ(read(&Told::standing_asked), 1) << "neither the core nor the marks moved";
    EXPECT_EQ(read(&Told::knows).size(), 1u) << "told once of the one view";
    EXPECT_EQ(attempts(0x22), 1u) << "dialled once, then held back by its back-off";

    locked(&told, [&] { helpers = true; });
    sessions->connect_to(false);
    EXPECT_EQ(read(&Told::tasks), (std::vector<std::string>{"ask_helpers"}));
    locked(&told, [&] { std::tie(helpers, reach) = std::pair{false, true}; });
    sessions->connect_to(false);
    EXPECT_EQ(read(&Told::tasks), (std::vector<std::string>{"ask_helpers", "reach_contacts"}));

    // A mark moved: standing is read again; the core moved: the view too.
    locked(&told, [&] { ++marks; });
    sessions->connect_to(false);
    EXPECT_EQ(read(&Told::standing_asked), 2);
    {
        std::lock_guard g(roster->mutex);
        ++roster->view_changes;
    }
    sessions->connect_to(false);
    EXPECT_EQ(views(), 2);
    EXPECT_EQ(read(&Told::standing_asked), 3);
    EXPECT_EQ(read(&Told::knows).size(), 2u);
    settled({0x22});
    r.helpers_due = nullptr;
    r.reach_due = nullptr;
    r.marks = nullptr;
}

TEST_F(PeersRendezvousDial, TheDialNowWakeDialsThosePeopleAtOnce) {
    const DialDevice p1 = device(0x11);
    contact(p, true, false, std::vector{p1});
    {
        std::lock_guard g(roster->mutex);
        roster->people_devices[p] = {p1.device};
    }
    velkaron_platform::watch::Sender<bool> stop{false};
    (void)runtime.handle().spawn(velkarond::daemon::dial_loop(sessions, stop.subscribe()));
    // The first dial ran and the loop waits for its tick, which never comes:
    // the clock does not move in this test.
    ASSERT_TRUE(eventually([&] { return clock.sleeping() == 1 && read(&Told::tasks).size() == 2; }));
    EXPECT_EQ(attempts(0x11), 0u);

    // Turned to, with a back-off that would hold a full pass back for an hour.
    sessions->set_backoff(p1.device, clock.mono() + 1h, 1h);
    {
        std::lock_guard g(told.mutex);
        told.in_use = {p};
        told.dial_now = {p};
    }
    told.wake.notify_one();
    EXPECT_TRUE(eventually([&] { return attempts(0x11) == 1; }));
    EXPECT_TRUE(read(&Told::dial_now).empty()) << "the whole set taken";
    settled({0x11});

    // Turned to again, the tick still not come: the failed dial's back-off
    // goes with the turn.
    {
        std::lock_guard g(told.mutex);
        told.dial_now = {p};
    }
    told.wake.notify_one();
    EXPECT_TRUE(eventually([&] { return attempts(0x11) == 2; }));
    stop.send(true);
}

TEST_F(PeersRendezvousDial, ANetworkChangeWakesKnownPathsAndReachesContactsAfterTheSecondDial) {
    EXPECT_EQ(sessions->network_changed("told"), 0u);
    EXPECT_EQ(read(&Told::woke), 1) << "told before the call returns";
    ASSERT_TRUE(eventually([&] { return read(&Told::tasks).size() == 2 && clock.sleeping() == 1; }));
    clock.advance(11s);
    ASSERT_TRUE(eventually([&] { return read(&Told::tasks).size() == 5; }));
    EXPECT_EQ(read(&Told::tasks), (std::vector<std::string>{"ask_helpers", "reach_contacts", "ask_helpers",
                                                            "reach_contacts", "reach_contacts"}));
}

TEST_F(PeersRendezvousDial, AnAnchoredPathKeepsTheDeviceFromBeingAlone) {
    sessions->conditions.tell(false, false);
    EXPECT_TRUE(sessions->redial().alone);
    {
        std::lock_guard g(told.mutex);
        told.anchored = true;
    }
    EXPECT_FALSE(sessions->redial().alone);
    // Not alone: every pass starts the sparing timer over, so no sparing dial.
    for (int i = 0; i < 100; ++i) {
        clock.advance(2s);
        EXPECT_EQ(sessions->pass(clock.mono()), Verdict::None);
    }
    {
        std::lock_guard g(told.mutex);
        told.anchored = false;
    }
    int sparing = 0;
    for (int i = 0; i < 61; ++i) {
        clock.advance(2s);
        if (sessions->pass(clock.mono()) == Verdict::Sparing) ++sparing;
    }
    EXPECT_EQ(sparing, 1) << "alone again: due 120 s after the last start-over";
}

TEST_F(PeersRendezvousDial, AContactsSessionsLeaveEventsOnItsTrail) {
    const Key32 device_key = key(0xa7);
    {
        std::lock_guard g(roster->mutex);
        roster->connecting.insert(p);
        roster->devices.insert({p, device_key, key(0xf3)});
        roster->own[key(0xf4)] = key(0xa8);
    }
    auto theirs = fake(0x61);
    theirs->with_fingerprint(key(0xf3)).claims(p, device_key).at(SocketAddr::v4(10, 0, 0, 2, 7171));
    sessions->on_session(theirs);
    auto mine = fake(0x62);
    mine->with_fingerprint(key(0xf4));
    sessions->on_session(mine);
    auto stranger = fake(0x63);
    sessions->on_session(stranger);
    EXPECT_EQ(read(&Told::opened), (std::vector<Key32>{key(0x61), key(0x62), key(0x63)}))
        << "every session that opens, strangers too";

    clock.advance(3725s);
    theirs->closed_by(CloseReason::closed_by_peer("bye"));
    mine->closed_by(CloseReason::closed_by_peer("bye"));
    std::vector<std::pair<Key32, std::uint64_t>> tasks;
    {
        std::lock_guard g(rec.mutex);
        tasks = rec.tasks;
    }
    ASSERT_EQ(tasks.size(), 2u);
    for (const auto& [peer, serial] : tasks) sessions->session_closed(peer, serial);
    // A second report of the same close tells nothing more.
    sessions->session_closed(tasks[0].first, tasks[0].second);

    const std::string short_key = "a7a7a7a7a7a7a7a7";
    EXPECT_EQ(read(&Told::events),
              (std::vector<std::tuple<Key32, bool, std::string>>{
                  {p, true, short_key + " opened: direct at 10.0.0.2:7171, you reached them"},
                  {p, false, short_key + " closed after 1 h 2 min: closed by them (bye)"}}));
}

}  // namespace
