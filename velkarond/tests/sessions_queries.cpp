// The session queries: open records only unless said otherwise, the own
// sessions oldest first, who is in touch and through what.

#include "velkarond/tests/sessions_hub.hpp"

namespace {

// Fixture whose helpers derive each key of a session from one small number n. The tests then find
// the session by key(n), while its fingerprint is key(0x40 + n) and its device key(0x80 + n); n
// below 0x40 keeps the three ranges apart.
class SessionsQueries : public HubFixture {
  public:
    // Records a contact's device session of `person`.
    std::shared_ptr<FakeSession> contact(std::uint8_t n, const Key32& person, bool relayed,
                                         std::optional<SocketAddr> addr = std::nullopt) {
        // With n = 1 the device is key(0x81) and the fingerprint key(0x41).
        const Key32 device = key(static_cast<std::uint8_t>(0x80 + n));
        const Key32 finger = key(static_cast<std::uint8_t>(0x40 + n));
        {
            // The roster has to know the person and the device before on_session. The lock ends
            // with the block, so the roster is free again when the sessions are told.
            std::lock_guard g(roster->mutex);
            roster->connecting.insert(person);
            roster->devices.insert({person, device, finger});
        }
        auto s = fake(n);
        s->with_fingerprint(finger).claims(person, device).relayed(relayed).at(addr);
        sessions->on_session(s);
        return s;
    }
    std::shared_ptr<FakeSession> own(std::uint8_t n) {
        const Key32 finger = key(static_cast<std::uint8_t>(0x40 + n));
        {
            std::lock_guard g(roster->mutex);
            // An own device is known by its fingerprint alone, so this session makes no claim of a
            // person.
            roster->own[finger] = key(static_cast<std::uint8_t>(0x80 + n));
        }
        auto s = fake(n);
        s->with_fingerprint(finger);
        sessions->on_session(s);
        return s;
    }
};

TEST_F(SessionsQueries, OwnSessionsComeOldestFirst) {
    auto a = own(3);
    // The clock moves between sessions so that their ages differ. They open as 3, 1, 2, so an
    // order by key would not pass for an order by age.
    clock.advance(1s);
    auto b = own(1);
    clock.advance(1s);
    auto c = own(2);
    EXPECT_EQ(sessions->own_sessions(), (std::vector<SessionRef>{a, b, c}));
}

TEST_F(SessionsQueries, AClosedButUnhandledSessionIsOfflineYetStillDescribed) {
    auto s = contact(1, key(0x50), false, SocketAddr::v4(10, 0, 0, 1, 7171));
    // Closes the fake without telling the sessions, so their record of it stays: the queries for
    // open sessions skip it, while kind, address and carrier still answer.
    s->over(CarrierKind::Tcp).closed_by(CloseReason::of(CloseReason::Kind::Idle));
    EXPECT_FALSE(sessions->is_online(key(1)));
    EXPECT_FALSE(sessions->session(key(1)));
    EXPECT_TRUE(sessions->session_kind(key(1)));
    EXPECT_EQ(sessions->session_addr(key(1)), SocketAddr::v4(10, 0, 0, 1, 7171));
    EXPECT_EQ(sessions->session_carrier(key(1)), "TCP");
    EXPECT_TRUE(sessions->open_sessions().empty());
}

TEST_F(SessionsQueries, RelayedPeopleHaveNoDirectDevice) {
    const Key32 both = key(0x50), only = key(0x51);
    const auto relay_addr = SocketAddr::v4(10, 0, 0, 9, 7171);
    // The first person has a relayed and a direct device, the second a relayed one only; a single
    // direct device is enough to keep a person out of relayed_people.
    contact(1, both, true, relay_addr);
    contact(2, both, false);
    contact(3, only, true, relay_addr);
    auto relay = own(4);
    // The relay is recognised by its address: the own session at the address of the relayed one is
    // named as what it runs through.
    relay->at(relay_addr);
    EXPECT_EQ(sessions->relayed_people(), std::set<Key32>{only});
    EXPECT_EQ(sessions->connected_people(), (std::set<Key32>{both, only}));
    EXPECT_EQ(sessions->relayed_through(key(3)), key(4));
    EXPECT_EQ(sessions->session_carrier(key(3)), "relay");
    EXPECT_TRUE(sessions->is_direct_ip(key(2)));
    EXPECT_FALSE(sessions->is_direct(key(3)));

    // Changes the carrier of a session already recorded, so the answers below must come from the
    // session as it is now.
    relay->over(CarrierKind::Ble);
    EXPECT_TRUE(sessions->is_bluetooth_only(key(4)));
    EXPECT_FALSE(sessions->is_direct_ip(key(4)));

    {
        std::lock_guard g(roster->mutex);
        roster->sharing.insert({both, key(0x33)});
    }
    EXPECT_EQ(sessions->contact_sessions(key(0x33)).size(), 2u);
}

// A relay through a contact's host runs in a session that rendezvous
// holds with the host, not the hub: it is the relay all the same.
TEST_F(SessionsQueries, ARelayThroughAHostSessionOutsideTheHubIsNamed) {
    const auto host_addr = SocketAddr::v4(10, 0, 0, 7, 7171);
    contact(1, key(0x50), true, host_addr);
    contact(2, key(0x51), true, SocketAddr::v4(10, 0, 0, 8, 7171));
    EXPECT_FALSE(sessions->relayed_through(key(1))) << "no session at its address";
    auto host = fake(9);
    host->at(host_addr);
    // The host is never passed to on_session; the sessions learn of it only through this callback,
    // which pairs it with the key they then return.
    sessions->rendezvous.host_sessions = [host] { return std::vector<std::pair<Key32, SessionRef>>{{key(9), host}}; };
    EXPECT_EQ(sessions->relayed_through(key(1)), key(9));
    EXPECT_FALSE(sessions->relayed_through(key(2))) << "the host session is at another address";
}

TEST_F(SessionsQueries, AnInvitationWithoutItsValueCountsOnlyAsInviting) {
    const Key32 person = key(0x52);
    auto s = fake(5);
    s->from_peer().through_secret(2).claims(person, key(0xd5));
    // The number 2 ties this invitation to the session made through secret 2, and the two flags
    // come back as the pair from invitation_of.
    sessions->invitation_made(2, true, true);
    EXPECT_EQ(sessions->invitation_of(*s), std::pair(true, true));
    sessions->on_session(s);
    EXPECT_TRUE(sessions->sessions_of(person).empty());
    EXPECT_EQ(sessions->contact_and_inviting(person).second.size(), 1u);
    EXPECT_TRUE(sessions->people_in_touch().empty());

    // Once the session has its value and peers_changed has run, the same session moves from
    // inviting to being one of the person's own.
    sessions->invited_to(*s, key(0x99));
    sessions->peers_changed();
    EXPECT_EQ(sessions->sessions_of(person).size(), 1u);
    EXPECT_EQ(sessions->people_in_touch(), std::set<Key32>{person});
    sessions->invitation_finished(*s);
    EXPECT_FALSE(sessions->invitation_of(*s));
}

}  // namespace
