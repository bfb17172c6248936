// Admission: the classification rules, the route texts, recording by
// serial, the token cap, the proof watch; closing by serial; the re-check
// after changes and the ingest follow-ups with the join hand-over.

#include "velkarond/tests/sessions_hub.hpp"

namespace {

using velkarond::daemon::PairingUnderWay;
using velkarond::daemon::route;

// The three keys are used together: the roster ties finger to device, and device to person, so a
// session has to present the matching ones to be taken for an own device or a contact's.
const Key32 person = key(0x50);
const Key32 device = key(0xd0);
const Key32 finger = key(0xf0);

SocketAddr v4(std::uint8_t d, std::uint16_t port) { return SocketAddr::v4(192, 168, 1, d, port); }

class SessionsAdmission : public HubFixture {
  public:
    // Makes the device one of this identity's own, looked up by the fingerprint a session shows.
    // It takes the roster's lock itself, so call it without holding that lock.
    void own(const Key32& f, const Key32& d) {
        std::lock_guard g(roster->mutex);
        roster->own[f] = d;
    }
    // The device is listed under person and finger in either case; the flag decides only whether
    // person also counts as connecting. contact(false) therefore gives a known device whose person
    // has not joined. It adds and does not remove, so contact(false) after contact(true) leaves
    // person connecting. It locks the roster itself, like own().
    void contact(bool connecting) {
        std::lock_guard g(roster->mutex);
        if (connecting) roster->connecting.insert(person);
        roster->devices.insert({person, device, finger});
    }
};

// Calls classify() directly instead of on_session(), so the result is the bare rule and does not
// depend on recording or closing. Where two rules could hold for one session, the expected kind
// shows which is tried first.
TEST_F(SessionsAdmission, ClassifiesByTheFirstRuleThatHolds) {
    // setup gets both the fixture and the session, because a kind depends on what the session
    // presents and on what the roster, the token table and the hub hold about it.
    struct Row {
        const char* name;
        std::function<void(SessionsAdmission&, FakeSession&)> setup;
        PeerKind expected;
    };
    // Many rows repeat another with one condition changed, so that a failure points at the
    // condition that decides. When a rule is added, add such a counterpart too.
    const std::vector<Row> rows = {
        {"incoming restoring", [](auto&, FakeSession& s) { s.from_peer().to_restore(); }, peer::Restoring{}},
        {"restoring and proven",
         [](auto& t, FakeSession& s) {
             // The session is the same as in the row above; the proven mark on its peer key alone
             // turns Restoring into Proven.
             s.from_peer().to_restore();
             t.sessions->set_proven(s.peer_key());
         },
         peer::Proven{}},
        {"outgoing admitted to restore is no restorer", [](auto&, FakeSession& s) { s.to_restore(); },
         peer::Stranger{}},
        {"mailbox token",
         [](auto& t, FakeSession& s) {
             // The token is found by the session's peer key, and the kind carries the token
             // itself, so two sessions let in by one token compare equal.
             s.from_peer().through_secret(9);
             velkarond::daemon::Token16 tk{};
             tk.fill(7);
             t.tokens[s.peer_key()] = tk;
         },
         peer::Token{[] {
             // Filling the token takes a statement, so a lambda called on the spot builds the
             // expected value inside the initialiser.
             velkarond::daemon::Token16 tk{};
             tk.fill(7);
             return tk;
         }()}},
        {"own device", [](auto& t, FakeSession& s) { t.own(finger, device); s.with_fingerprint(finger); },
         peer::Own{device}},
        {"own device wins over a contact claim",
         [](auto& t, FakeSession& s) {
             // Both rules would hold here: finger is in the own table, and the claim matches a
             // connecting contact's device. The expected Own shows that the own table is asked
             // before the contacts.
             t.own(finger, device);
             t.contact(true);
             s.with_fingerprint(finger).claims(person, device);
         },
         peer::Own{device}},
        {"own identity, device not in the log", [](auto&, FakeSession& s) { s.from_peer().claims(key(0xee), device); },
         peer::Stranger{}},
        {"contact that connects",
         [](auto& t, FakeSession& s) {
             // A contact needs everything to agree: person is connecting, and the claimed device
             // is listed under the fingerprint the session shows. The rows that follow take away
             // one of these at a time.
             t.contact(true);
             s.from_peer().with_fingerprint(finger).claims(person, device);
         },
         peer::Contact{person, device}},
        {"contact not joined", [](auto& t, FakeSession& s) { t.contact(false); s.with_fingerprint(finger).claims(person, device); },
         peer::Stranger{}},
        {"claimed device under another link key",
         [](auto& t, FakeSession& s) {
             t.contact(true);
             // The roster lists the device under 0xf0 while this session shows 0xf1, so a claim
             // that names the right person and device is still not enough.
             s.with_fingerprint(key(0xf1)).claims(person, device);
         },
         peer::Stranger{}},
        {"a claim without a known link key",
         [](auto& t, FakeSession& s) {
             // The session shows no fingerprint, and the one roster entry names finger, which is
             // not the session's peer key either. Nothing links the claim to the connection.
             t.contact(true);
             s.claims(person, device);
         },
         peer::Stranger{}},
        {"a claim without a known link key whose log names the peer's key",
         [](auto& t, FakeSession& s) {
             t.contact(true);
             // Taken after contact() has returned, since contact() takes the same lock. The device
             // is then listed a second time under the session's own peer key, and that entry is
             // matched when no fingerprint is known.
             std::lock_guard g(t.roster->mutex);
             t.roster->devices.insert({person, device, s.peer_key()});
             s.claims(person, device);
         },
         peer::Contact{person, device}},
        {"pairing counterpart",
         [](auto& t, FakeSession& s) {
             // The pairing in progress is matched by peer key, and its value is handed on in the
             // kind, as the expected PairingAdmin shows.
             PairingUnderWay p;
             p.peer_key = s.peer_key();
             p.value = key(0xaa);
             *t.sessions->pairing() = p;
         },
         peer::PairingAdmin{key(0xaa)}},
        {"incoming with an admitted invitation",
         [](auto& t, FakeSession& s) {
             // The number ties the two calls together: the session came through secret 3 and the
             // invitation is recorded under 3. Without the record the same session is a Stranger,
             // as a later row shows.
             s.from_peer().through_secret(3).claims(person, device);
             t.sessions->invitation_made(3, true, false);
         },
         peer::Inviting{person, std::nullopt}},
        {"invitation with its value",
         [](auto& t, FakeSession& s) {
             s.from_peer().through_secret(3).claims(person, device);
             t.sessions->invitation_made(3, true, false);
             // Fills the second field of Inviting, which is empty in the row above. The value is
             // kept by the hub for this session, not read from the session's claims.
             t.sessions->invited_to(s, key(0x77));
         },
         peer::Inviting{person, key(0x77)}},
        {"incoming secret with no invitation recorded",
         [](auto&, FakeSession& s) { s.from_peer().through_secret(3).claims(person, device); }, peer::Stranger{}},
        {"outgoing through a secret", [](auto&, FakeSession& s) { s.through_secret(4).claims(person, device); },
         peer::Inviting{person, std::nullopt}},
        {"outgoing through a secret, no identity", [](auto&, FakeSession& s) { s.through_secret(4); },
         peer::Stranger{}},
        {"refused contact with an open invitation",
         [](auto& t, FakeSession& s) {
             // The same session as in "outgoing through a secret", which is Inviting. Only the
             // refusal of person differs, so a refusal outweighs an open invitation.
             s.through_secret(4).claims(person, device);
             std::lock_guard g(t.roster->mutex);
             t.roster->refused.insert(person);
         },
         peer::Stranger{}},
        {"the own identity through an invitation", [](auto&, FakeSession& s) { s.through_secret(4).claims(key(0xee), device); },
         peer::Stranger{}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a new roster, an empty token table and a fresh make(). The rows all
        // use fake(1), so a token or an own device left by an earlier row would change the kind
        // found here.
        roster = std::make_shared<FakeRoster>();
        tokens.clear();
        make();
        auto s = fake(1);
        row.setup(*this, *s);
        EXPECT_EQ(sessions->classify(*s), row.expected);
    }
}

// The rows fix which facts are left out: a relayed path does not show its address, UDP is not
// named while TCP and Bluetooth are, and without an address a UDP path is not called direct,
// though a Bluetooth one is.
TEST(SessionsRoute, TellsPathAndDirection) {
    struct Row {
        bool incoming, relayed;
        CarrierKind carrier;
        std::optional<SocketAddr> addr;
        const char* text;
    };
    // Setting the last of the sixteen bytes gives ::1. The expected text puts it in brackets, so
    // that the port's colon cannot be read as part of the address.
    SocketAddr six;
    six.v6 = true;
    six.ip[15] = 1;
    six.port = 7171;
    const Row rows[] = {
        {true, true, CarrierKind::Udp, v4(2, 7171), "relayed, they reached you"},
        {false, false, CarrierKind::Tcp, v4(2, 7171), "direct at 192.168.1.2:7171 over TCP, you reached them"},
        {false, false, CarrierKind::Udp, std::nullopt, "you reached them"},
        {true, false, CarrierKind::Ble, std::nullopt, "direct over Bluetooth, they reached you"},
        {true, false, CarrierKind::Udp, v4(2, 7171), "direct at 192.168.1.2:7171, they reached you"},
        {false, false, CarrierKind::Udp, six, "direct at [::1]:7171, you reached them"},
    };
    for (const auto& row : rows) {
        FakeSession s(key(1));
        s.from_peer(row.incoming).relayed(row.relayed).over(row.carrier).at(row.addr);
        EXPECT_EQ(route(s), row.text);
    }
}

// The two directions end differently. A peer that dialled in is told why through the close text,
// while a session dialled from here is abandoned and its close text stays empty.
TEST_F(SessionsAdmission, StrangersAreRefusedOrDroppedAndNeverRecorded) {
    auto in = fake(1);
    in->from_peer();
    sessions->on_session(in);
    EXPECT_EQ(in->closed_with, "unknown device");
    EXPECT_FALSE(in->abandoned);

    auto out = fake(2);
    out->through_secret(5);  // dialled through a secret, but no identity came
    sessions->on_session(out);
    EXPECT_TRUE(out->abandoned);
    EXPECT_TRUE(out->closed_with.empty());

    EXPECT_FALSE(sessions->session_kind(key(1)));
    EXPECT_FALSE(sessions->session_kind(key(2)));
    // An admission adds one bump, as the next test shows, so zero means that neither stranger was
    // treated as a change of state.
    EXPECT_EQ(count(&Recorded::bumps), 0);
}

TEST_F(SessionsAdmission, AnOwnDeviceIsRecordedWithItsTasksAndAddress) {
    own(finger, device);
    // Set beforehand so that there is something to clear: without it the check that the back-off
    // is gone would pass even if admission left back-offs alone.
    sessions->set_backoff(device, clock.mono() + 100s, 100s);
    auto s = fake(1);
    s->from_peer().with_fingerprint(finger).at(v4(9, 4000));
    sessions->on_session(s);

    EXPECT_EQ(sessions->session_kind(key(1)), PeerKind(peer::Own{device}));
    EXPECT_FALSE(sessions->dialled(device).second) << "admission clears the back-off";
    std::lock_guard g(rec.mutex);
    EXPECT_EQ(rec.moved, std::vector<Key32>{device});
    EXPECT_EQ(rec.saves, 1);
    EXPECT_EQ(rec.bumps, 1);
    EXPECT_EQ(rec.counters, 1);
    // An ASSERT, not an EXPECT, because the next line reads the first element and would index an
    // empty vector if no tasks had started.
    ASSERT_EQ(rec.tasks.size(), 1u);
    EXPECT_EQ(rec.tasks[0].second, 1u) << "the first serial is 1";
}

// Two dials the link joined hand in a view each of one session: it is
// admitted once, its tasks started once, its serial kept.
TEST_F(SessionsAdmission, TwoViewsOfOneSessionAreAdmittedOnce) {
    own(finger, device);
    auto first = fake(1);
    first->with_fingerprint(finger);
    auto second = fake(1);
    // A separate object, but a view of the same session. Two distinct sessions with one peer key
    // would instead replace the record and take serial 2, so the hub has to compare sessions and
    // not pointers or keys alone.
    second->with_fingerprint(finger).view_of(*first);
    sessions->on_session(first);
    sessions->on_session(second);
    // Handing in the very same object again must change nothing either; the single task entry and
    // the single bump below cover all three calls.
    sessions->on_session(first);
    EXPECT_TRUE(sessions->is_online(key(1)));
    std::lock_guard g(rec.mutex);
    ASSERT_EQ(rec.tasks.size(), 1u);
    EXPECT_EQ(rec.tasks[0].second, 1u);
    EXPECT_EQ(rec.bumps, 1);
}

TEST_F(SessionsAdmission, AStaleClosedRecordIsClosedOutFirst) {
    own(finger, device);
    auto old = fake(1);
    old->with_fingerprint(finger);
    sessions->on_session(old);
    sessions->set_proven(key(1));
    // The session closes without the hub being told, so its record is still in the table when the
    // next one arrives. The proven mark set just before makes it visible that the old record is
    // closed out and not merely overwritten.
    old->closed_by(CloseReason::of(CloseReason::Kind::Idle));

    auto fresh = fake(1);
    fresh->with_fingerprint(finger);
    sessions->on_session(fresh);
    EXPECT_FALSE(sessions->is_proven(key(1))) << "the old record's close cleared the tables";
    EXPECT_TRUE(sessions->is_online(key(1)));
    // The old session's close, reported now by the link, finds serial 2.
    sessions->session_closed(key(1), 1);
    EXPECT_TRUE(sessions->is_online(key(1)));
    std::lock_guard g(rec.mutex);
    EXPECT_EQ(rec.tasks.back().second, 2u);
    EXPECT_EQ(rec.bumps, 3) << "two admissions and one close";
}

// With this fingerprint the session would be recorded as an own device if it were open. Being
// closed already decides it: no record, no tasks and no bump, so nothing is left to be cleaned up
// by a later close report.
TEST_F(SessionsAdmission, ASessionClosedBeforeUseIsNotRecorded) {
    own(finger, device);
    auto s = fake(1);
    s->with_fingerprint(finger).closed_by(CloseReason::of(CloseReason::Kind::Replaced));
    sessions->on_session(s);
    EXPECT_FALSE(sessions->session_kind(key(1)));
    std::lock_guard g(rec.mutex);
    EXPECT_TRUE(rec.tasks.empty());
    EXPECT_EQ(rec.bumps, 0);
}

TEST_F(SessionsAdmission, AtMostFourSessionsPerToken) {
    velkarond::daemon::Token16 tk{};
    tk.fill(3);
    std::vector<std::shared_ptr<FakeSession>> in;
    for (std::uint8_t n = 1; n <= 5; ++n) {
        auto s = fake(n);
        s->from_peer().through_secret(1);
        // The token has to be in the table before on_session(), which works out the kind on
        // arrival; otherwise the session would not be counted under the token.
        tokens[s->peer_key()] = tk;
        sessions->on_session(s);
        in.push_back(s);
    }
    // The vector counts from 0 and the keys from 1, so in[4] is the session of key(5), the first
    // one over the cap of four.
    EXPECT_TRUE(in[4]->abandoned);
    EXPECT_FALSE(sessions->session_kind(key(5)));
    for (int n = 0; n < 4; ++n) EXPECT_TRUE(sessions->is_online(key(static_cast<std::uint8_t>(n + 1))));

    // The hub is not told of this close. That key(6) is still let in shows that the count looks at
    // whether each session is open: 2, 3 and 4 remain, and key(6) makes four.
    in[0]->closed_by(CloseReason::of(CloseReason::Kind::Idle));
    auto again = fake(6);
    again->from_peer().through_secret(1);
    tokens[again->peer_key()] = tk;
    sessions->on_session(again);
    EXPECT_TRUE(sessions->is_online(key(6))) << "a closed session no longer counts";

    sessions->end_token_sessions(peer::Token{tk});
    // Starts at 1 because in[0] closed by itself earlier and is not among those this call has to
    // end.
    for (int n = 1; n < 4; ++n) EXPECT_TRUE(in[static_cast<std::size_t>(n)]->abandoned);
    EXPECT_TRUE(again->abandoned);
    sessions->end_token_sessions(peer::Token{});  // no sessions: nothing
}

// A session let in by one token that relays under another counts among
// that token's four sessions until it closes or that token ends; the
// token's end closes what it opened there, not the session.
TEST_F(SessionsAdmission, ASessionRelayingUnderAnotherTokenCountsAmongItsSessions) {
    velkarond::daemon::Token16 first{}, second{};
    first.fill(1);
    second.fill(2);
    // Admits a session under the given token, setting the table entry before the hub asks for it.
    // It returns the session even when the cap turned it away, so the caller can check abandoned.
    const auto let_in = [&](std::uint8_t n, const velkarond::daemon::Token16& t) {
        auto s = fake(n);
        s->from_peer().through_secret(1);
        tokens[s->peer_key()] = t;
        sessions->on_session(s);
        return s;
    };
    std::vector<velkarond::daemon::Token16> ended;
    // Stands in for the rendezvous side and notes each token whose relays are to be closed. It
    // holds a reference to ended, which is therefore declared first.
    sessions->rendezvous.token_ended = [&](const velkarond::daemon::Token16& t) { ended.push_back(t); };
    auto holder = let_in(9, first);
    auto other_holder = let_in(10, first);
    std::vector<std::shared_ptr<FakeSession>> own;
    for (std::uint8_t n = 1; n <= 3; ++n) own.push_back(let_in(n, second));

    // The count under second stands at three, own[0] among them, so this takes no place. The
    // holder then makes four, its repeated call adds nothing, and other_holder would be the fifth.
    EXPECT_TRUE(sessions->use_token(second, *own[0])) << "one of the token's own";
    EXPECT_TRUE(sessions->use_token(second, *holder)) << "a fourth";
    EXPECT_TRUE(sessions->use_token(second, *holder)) << "counted once";
    EXPECT_FALSE(sessions->use_token(second, *other_holder)) << "a fifth";
    // The cap is shared in both directions: the place the holder took by relaying is missing for a
    // session let in by the token itself.
    auto fifth = let_in(4, second);
    EXPECT_TRUE(fifth->abandoned) << "a fifth let in by the token itself";
    EXPECT_FALSE(sessions->session_kind(key(4)));

    // Once the holder's session closes, it no longer counts.
    const auto serial = sessions->serial_of(key(9));
    ASSERT_TRUE(serial);
    holder->closed_by(CloseReason::of(CloseReason::Kind::Idle));
    sessions->session_closed(key(9), *serial);
    // The three sessions of the token and this one make four again, so the holder's place was
    // given back.
    EXPECT_TRUE(sessions->use_token(second, *other_holder));

    sessions->end_token_sessions(peer::Token{second});
    for (const auto& s : own) EXPECT_TRUE(s->abandoned);
    EXPECT_FALSE(other_holder->abandoned) << "let in by its own token";
    EXPECT_EQ(ended, (std::vector<velkarond::daemon::Token16>{second})) << "its relays under the token close";
    // Counted no more: three new sessions of the token and the holder's
    // relay again make four.
    for (std::uint8_t n = 11; n <= 13; ++n) EXPECT_FALSE(let_in(n, second)->abandoned);
    EXPECT_TRUE(sessions->use_token(second, *other_holder));
}

TEST_F(SessionsAdmission, ARestoringDeviceHasThirtySecondsToProveItself) {
    auto proves = fake(1);
    proves->from_peer().to_restore();
    auto idles = fake(2);
    idles->from_peer().to_restore();
    sessions->on_session(proves);
    sessions->on_session(idles);
    // Both watches must be asleep before the clock moves. If one began its wait after the advance,
    // its thirty seconds would count from then and it would not fire at the time expected below.
    ASSERT_TRUE(eventually([&] { return clock.sleeping() == 2; }));
    clock.advance(20s);
    // The proof arrives at 20 s, inside the limit; the further 10 s bring the other session to
    // exactly 30 s.
    sessions->set_proven(key(1));
    clock.advance(10s);
    // The watch closes the session from a task of its own, so the test waits for the close instead
    // of checking right after the clock has moved.
    ASSERT_TRUE(eventually([&] { return idles->was_closed(); }));
    EXPECT_EQ(idles->closed_with, "did not prove anything");
    EXPECT_FALSE(proves->was_closed());
    EXPECT_EQ(sessions->session_kind(key(1)), PeerKind(peer::Restoring{})) << "until a re-check";
    sessions->peers_changed();
    EXPECT_EQ(sessions->session_kind(key(1)), PeerKind(peer::Proven{}));
}

TEST_F(SessionsAdmission, CloseHandlingGoesBySerial) {
    own(finger, device);
    auto first = fake(1);
    first->with_fingerprint(finger);
    sessions->on_session(first);
    auto second = fake(1);
    second->with_fingerprint(finger);
    sessions->on_session(second);  // replaces the record: serial 2
    sessions->set_proven(key(1));
    sessions->invited_to(*second, key(9));
    // The return value is used as a probe. The first call gives true and leaves an entry; while
    // that entry stands a further call gives false, and it gives true again once a close has
    // cleared it. Each call that gives true therefore changes the state too.
    ASSERT_TRUE(sessions->exchange_begins(*second));

    sessions->session_closed(key(1), 1);  // the older session's close
    EXPECT_TRUE(sessions->is_proven(key(1)));
    EXPECT_FALSE(sessions->exchange_begins(*second)) << "the newer session keeps its entries";
    // Taken after the outdated report, so that the check at the end counts just the one bump of
    // the real close.
    const int bumps = count(&Recorded::bumps);

    second->closed_by(CloseReason::closed_by_peer("prove first"));
    // This event names the peer but no serial and no reason, so the session is marked closed
    // first. The reason then decides the follow-up: "prove first" sets a 60 s hold on the device
    // and reports it as unreadable.
    sessions->closed_event(key(1));
    EXPECT_FALSE(sessions->session_kind(key(1)));
    EXPECT_FALSE(sessions->is_proven(key(1)));
    EXPECT_TRUE(sessions->exchange_begins(*second));
    EXPECT_EQ(sessions->dialled(device).second, PeerClock::Duration(60s)) << "prove first holds for 60 s";
    sessions->session_closed(key(1), 2);  // reported again: nothing
    EXPECT_EQ(count(&Recorded::bumps), bumps + 1);
    std::lock_guard g(rec.mutex);
    EXPECT_EQ(rec.unreadable_told, std::vector<Key32>{device});
}

// Three reasons carry a text of their own, which is shown in brackets after a fixed phrase; the
// other kinds have a phrase alone, and a missing reason gives plain "closed".
TEST(SessionsCloseText, NamesEveryReason) {
    using K = CloseReason::Kind;
    EXPECT_EQ(velkarond::daemon::close_text(std::nullopt), "closed");
    EXPECT_EQ(velkarond::daemon::close_text(CloseReason::closed_locally("unknown device")), "closed here (unknown device)");
    EXPECT_EQ(velkarond::daemon::close_text(CloseReason::closed_by_peer("prove first")), "closed by them (prove first)");
    EXPECT_EQ(velkarond::daemon::close_text(CloseReason::protocol_violation("bad frame")), "broke the protocol (bad frame)");
    EXPECT_EQ(velkarond::daemon::close_text(CloseReason::of(K::Idle)), "nothing heard from them for too long");
    EXPECT_EQ(velkarond::daemon::close_text(CloseReason::of(K::NotEstablished)), "not set up in time");
    EXPECT_EQ(velkarond::daemon::close_text(CloseReason::of(K::CarrierFailed)), "the network failed");
    EXPECT_EQ(velkarond::daemon::close_text(CloseReason::of(K::DeviceProofRejected)), "their device's proof no longer counts");
    EXPECT_EQ(velkarond::daemon::close_text(CloseReason::of(K::Replaced)), "replaced by a newer session");
    EXPECT_EQ(velkarond::daemon::close_text(CloseReason::of(K::EndpointClosed)), "this service stopped");
}

TEST_F(SessionsAdmission, ReCheckFollowsRefusalsAndJoins) {
    contact(true);
    auto c = fake(1);
    c->from_peer().with_fingerprint(finger).claims(person, device);
    sessions->on_session(c);
    ASSERT_EQ(sessions->session_kind(key(1)), PeerKind(peer::Contact{person, device}));

    // An invitation that is accepted while its session is open.
    const Key32 other = key(0x51);
    auto inv = fake(2);
    inv->from_peer().through_secret(8).with_fingerprint(key(0xf2)).claims(other, key(0xd2));
    // Must come before on_session(): without a record under 8 the incoming session would be a
    // Stranger and be refused.
    sessions->invitation_made(8, false, false);
    sessions->on_session(inv);
    ASSERT_EQ(sessions->session_kind(key(2)), PeerKind(peer::Inviting{other, std::nullopt}));

    {
        // One person moves from connecting to refused while the other becomes a contact, all under
        // one lock so that no half-made change can be read. The block ends before peers_changed(),
        // whose classification reads the roster.
        std::lock_guard g(roster->mutex);
        roster->connecting.erase(person);
        roster->refused.insert(person);
        roster->connecting.insert(other);
        roster->devices.insert({other, key(0xd2), key(0xf2)});
    }
    sessions->peers_changed();
    EXPECT_TRUE(c->abandoned);
    EXPECT_EQ(sessions->session_kind(key(1)), PeerKind(peer::Stranger{})) << "until its close is handled";
    EXPECT_FALSE(inv->abandoned);
    EXPECT_EQ(sessions->session_kind(key(2)), PeerKind(peer::Contact{other, key(0xd2)}));
    EXPECT_EQ(dialer->rechecks.load(), 1);
    EXPECT_EQ(count(&Recorded::directory_updates), 1);
    {
        std::lock_guard g(rec.mutex);
        EXPECT_EQ(rec.caught_up, std::vector<Key32>{key(2)}) << "only the session that turned a contact's catches up";
    }
    // Nothing has changed since the last re-check, so inv is a Contact before and after. Catching
    // up follows the change of kind, not the kind itself.
    sessions->peers_changed();
    std::lock_guard g(rec.mutex);
    EXPECT_EQ(rec.caught_up.size(), 1u) << "a contact's session that stays one is not caught up again";
}

TEST_F(SessionsAdmission, AnInvitationsSessionTurnsAContactsWhenItsPeerBecomesOne) {
    // Made before the peer's link key was known here, as an invitation's
    // sessions are, on either side of the exchange.
    const Key32 other = key(0x52);
    auto incoming = fake(3);
    incoming->from_peer().through_secret(8).claims(other, key(0xd3));
    auto outgoing = fake(4);
    outgoing->through_secret(9).claims(key(0x53), key(0xd4));
    sessions->invitation_made(8, true, true);
    sessions->on_session(incoming);
    sessions->on_session(outgoing);
    ASSERT_EQ(sessions->session_kind(key(3)), PeerKind(peer::Inviting{other, std::nullopt}));
    ASSERT_EQ(sessions->session_kind(key(4)), PeerKind(peer::Inviting{key(0x53), std::nullopt}));
    // The exchange ends: the invitation's use is spent and each peer is a
    // contact whose log names the device under the key the handshake met.
    sessions->invitation_finished(*incoming);
    {
        std::lock_guard g(roster->mutex);
        roster->connecting.insert(other);
        roster->connecting.insert(key(0x53));
        // The third key is the session's own peer key, as neither session shows a fingerprint.
        // With another key there the claim would have nothing to match and the session would be
        // dropped as a stranger's.
        roster->devices.insert({other, key(0xd3), key(3)});
        roster->devices.insert({key(0x53), key(0xd4), key(4)});
    }
    sessions->peers_changed();
    EXPECT_FALSE(incoming->abandoned);
    EXPECT_FALSE(outgoing->abandoned);
    EXPECT_EQ(sessions->session_kind(key(3)), PeerKind(peer::Contact{other, key(0xd3)}));
    EXPECT_EQ(sessions->session_kind(key(4)), PeerKind(peer::Contact{key(0x53), key(0xd4)}));
    std::lock_guard g(rec.mutex);
    auto caught = rec.caught_up;
    std::ranges::sort(caught);
    EXPECT_EQ(caught, (std::vector<Key32>{key(3), key(4)})) << "both caught up, in whichever order";
}

TEST_F(SessionsAdmission, AnInvitingPeerRefusedMeanwhileIsDropped) {
    auto inv = fake(2);
    inv->from_peer().through_secret(8).claims(person, device);
    sessions->invitation_made(8, false, false);
    sessions->on_session(inv);
    {
        std::lock_guard g(roster->mutex);
        // The invitation under 8 stays on record, so the refusal alone turns the kind from
        // Inviting to Stranger and ends the session.
        roster->refused.insert(person);
    }
    sessions->peers_changed();
    EXPECT_TRUE(inv->abandoned);
}

TEST_F(SessionsAdmission, AReCheckOfAnOldSessionLeavesANewerOnesKind) {
    auto old = fake(1);
    old->from_peer().through_secret(8).claims(person, device);
    sessions->invitation_made(8, false, false);
    sessions->on_session(old);
    {
        std::lock_guard g(roster->mutex);
        roster->refused.insert(person);
    }
    // While the old session is classified again, the same peer comes back
    // as an own device.
    roster->during_check = [&] {
        own(finger, device);
        auto fresh = fake(1);
        fresh->with_fingerprint(finger);
        sessions->on_session(fresh);
    };
    sessions->peers_changed();
    EXPECT_EQ(sessions->session_kind(key(1)), PeerKind(peer::Own{device}));
}

TEST_F(SessionsAdmission, IngestRunsTheFollowUpsOfWhatChanged) {
    velkarond::daemon::TakenIn account;
    account.log = velkarond::daemon::TakenIn::Log::Space;
    account.account = true;
    account.ingested.taken = 2;
    // What the roster is set to return decides each case below; the objects stay the same
    // throughout and are only passed along.
    roster->taken = account;
    const std::vector<velkarond::daemon::Bytes> objects{{1}, {2}};
    ASSERT_TRUE(sessions->ingest(key(3), objects, {}));
    EXPECT_EQ(count(&Recorded::directory_updates), 1) << "the peers were re-checked";
    EXPECT_EQ(count(&Recorded::housekeeping), 1);
    EXPECT_EQ(count(&Recorded::bumps), 2) << "the re-check's and the ingest's";

    // The account flag is still set, but with nothing newly taken neither the housekeeping nor the
    // re-check runs again, so both counts stay at 1.
    account.ingested.taken = 0;  // the same entries again
    roster->taken = account;
    ASSERT_TRUE(sessions->ingest(key(3), objects, {}));
    EXPECT_EQ(count(&Recorded::housekeeping), 1);
    EXPECT_EQ(count(&Recorded::directory_updates), 1);

    velkarond::daemon::TakenIn other;
    other.log = velkarond::daemon::TakenIn::Log::Other;
    other.ingested.more = true;
    roster->taken = other;
    auto got = sessions->ingest(key(4), objects, {});
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->more) << "the waiting flag is passed on";
    EXPECT_EQ(count(&Recorded::directory_updates), 1) << "an unchanged log rebuilds nothing";

    velkarond::daemon::TakenIn own_log;
    own_log.log = velkarond::daemon::TakenIn::Log::Own;
    own_log.changed = true;
    roster->taken = own_log;
    ASSERT_TRUE(sessions->ingest(key(5), objects, {}));
    EXPECT_EQ(count(&Recorded::identity_changed), 1);

    // A failure is handed back with its message unchanged, not turned into an empty success.
    roster->taken = std::unexpected(velkarond::Error("bad entry"));
    auto failed = sessions->ingest(key(5), objects, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "bad entry");
}

TEST_F(SessionsAdmission, JoiningHandsOverToTheNewIdentity) {
    const Key32 counterpart = key(1);
    PairingUnderWay p;
    p.name = "desk";
    p.peer_key = counterpart;
    p.device_key = device;
    p.value = key(0xaa);
    p.addr = SocketAddr::v4(0, 0, 0, 0, 7171);
    *sessions->pairing() = p;
    auto s = fake(1);
    s->from_peer().at(v4(5, 5000));
    sessions->on_session(s);
    ASSERT_EQ(sessions->session_kind(counterpart), PeerKind(peer::PairingAdmin{key(0xaa)}));

    auto link = velkaron_crypto::hybrid::HybridKeyPair::generate();
    {
        std::lock_guard g(roster->mutex);
        roster->view.identity = true;
        // The new identity lists the device with a link key and the book gives it an address, so
        // the dial pass after the hand-over has somebody to call.
        roster->view.own.push_back({device, link.public_key()});
    }
    {
        std::lock_guard g(rec.mutex);
        rec.book[device].addrs = {"192.168.1.5:7171"};
    }
    velkarond::daemon::TakenIn joined;
    joined.log = velkarond::daemon::TakenIn::Log::Joining;
    joined.installed = true;
    roster->taken = joined;
    const std::vector<velkarond::daemon::Bytes> objects{{1}};
    ASSERT_TRUE(sessions->ingest(key(7), objects, {velkarond::daemon::Source::Kind::Joining, key(0x99)}));

    EXPECT_EQ(s->closed_with, "joined; reconnecting");
    EXPECT_FALSE(sessions->session_kind(counterpart));
    // get_if gives null when the pairing is in another state, so the ASSERT fails cleanly where a
    // plain get would throw.
    const auto* now = std::get_if<velkarond::daemon::PairJoined>(&*sessions->pairing());
    ASSERT_TRUE(now);
    EXPECT_EQ(now->name, "desk");
    {
        std::lock_guard g(rec.mutex);
        ASSERT_EQ(rec.learnt.size(), 1u);
        EXPECT_EQ(rec.learnt[0].second, v4(5, 7171)) << "the session's IP with the pairing's port";
    }
    // The pass runs on a task of its own and may start after ingest() has returned, so the calls
    // are polled for under the dialer's lock.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(dialer->mutex);
        return !dialer->calls.empty();
    })) << "a dial pass starts";
}

}  // namespace
