// A trusted contact's device sighted over the in-memory radio: the sighting
// reaches rendezvous through the hub's hook, is dialled and gives a session
// and the trail step; a sighting while an attempt for the person is under
// way, one of a stranger, one where nobody answers and one after the
// contact is reached each do what rendezvous asks.

#include "velkarond/rendezvous/near_found.hpp"
#include "velkarond/rendezvous/reach_state.hpp"
#include "velkarond/rendezvous/state.hpp"
#include "velkarond/tests/bluetooth_hub.hpp"
#include "velkarond/tests/following_people.hpp"

namespace {

namespace rv = velkarond::rendezvous;

class BluetoothNear : public PeopleHubs {
  protected:
    void SetUp() override {
        PeopleHubs::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ether = ble::MemoryEther::make(runtime.handle());
        a = start(pa);
        b = start(pb);
        ASSERT_TRUE(a && b);
        radio_a = ether->radio();
        radio_b = ether->radio();
        for (auto [hub, radio] : {std::pair{a, radio_a}, std::pair{b, radio_b}}) {
            hub->config()->bluetooth = "always";
            auto& st = bt::state(*hub);
            st.use_radio(radio);
            st.timing.tick = 20ms;
            st.timing.supervise = 50ms;
            st.timing.retry = 20ms;
            bt::start(hub);
        }
        ASSERT_TRUE(soon([&] { return bt::state(*a).is_on() && bt::state(*b).is_on(); }));
    }
    void TearDown() override {
        for (auto* h : {&a, &b})
            if (*h) (*h)->stop();
        PeopleHubs::TearDown();
    }

    std::deque<rv::Step> nearby(const Key32& person) { return a->rendezvous->trail(person).nearby; }
    ble::BleAddr somewhere(std::uint8_t n) { return ble::BleAddr(1, {0xC2, 0, 0, 0, 0, n}); }
    bt::Seen seen_at(const ble::BleAddr& at) {
        return bt::Seen{radio_a, at, psm_of(*b)};
    }
    void found_near(const Key32& person, const ble::BleAddr& at) {
        runtime.handle().block_on(rv::found_near(a, person, seen_at(at)));
    }

    std::shared_ptr<ble::MemoryEther> ether;
    std::shared_ptr<ble::MemoryRadio> radio_a, radio_b;
};

TEST_F(BluetoothNear, ContactSightingReachesRendezvous) {
    const Key32 bob_id = bob->log.id();
    const Key32 bob_device = b->keys->device.signing.public_key();
    const Key32 bob_link = peer_key(*b);

    // A stranger's sighting does nothing.
    Key32 stranger{};
    stranger.fill(9);
    found_near(stranger, somewhere(1));
    EXPECT_TRUE(nearby(stranger).empty());

    // While an attempt for bob over Bluetooth is under way, a second one
    // (from another place, so no spacing stops it) ends at the guard.
    {
        auto going = rv::state::begin_nearby(*a, bob_id, 1);
        ASSERT_TRUE(going);
        found_near(bob_id, somewhere(2));
        EXPECT_TRUE(nearby(bob_id).empty());
        EXPECT_FALSE(a->sessions->is_online(bob_link));
        // The local network keeps its own attempts.
        EXPECT_TRUE(rv::state::begin_nearby(*a, bob_id, 0));
    }

    // Nobody listens where the tag was seen: one failure step.
    found_near(bob_id, somewhere(3));
    auto steps = nearby(bob_id);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].text, "their tag seen over Bluetooth, at " + somewhere(3).to_string() +
                                 ": none of their devices answered");
    EXPECT_EQ(steps[0].mark, rv::mark::failed);

    // Bob's advertisement with the presence key, through the radio task's
    // handling and the hub's hook: a session and the success step.
    Key32 presence{};
    presence.fill(0x5a);
    bt::Known known;
    known.valid = true;
    known.contacts.emplace_back(bob_id, velkaron_crypto::secret::Secret32(Key32(presence)));
    ble::Keys keys;
    keys.keys.emplace_back(ble::TagType::Presence, velkaron_crypto::secret::Secret32(Key32(presence)));
    const auto sighting = ble::Sighting{ble::Keys::advert(keys, psm_of(*b)).encode(),
                                        radio_b->address()};
    const auto got = bt::sighted(a, radio_a, sighting, known);
    EXPECT_TRUE(got.recognized);
    EXPECT_FALSE(got.own);
    EXPECT_EQ(got.contacts, std::vector<Key32>{bob_id});
    ASSERT_TRUE(soon([&] { return nearby(bob_id).size() == 2; }, 20s));
    steps = nearby(bob_id);
    EXPECT_EQ(steps[1].text, "their " + velkarond::daemon::short_device(bob_device) + ": found over Bluetooth, at " +
                                 radio_b->address().to_string());
    EXPECT_EQ(steps[1].mark, rv::mark::succeeded);
    EXPECT_TRUE(a->sessions->is_online(bob_link));
    const auto session = a->sessions->session_since(bob_link);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->first->carrier(), velkaron_link::carrier::CarrierKind::Ble);
    EXPECT_TRUE(rv::state::nearby_worked(*a, bob_id, "bluetooth " + radio_b->address().to_string()));
    EXPECT_TRUE(soon([&] { return !sessions_with(*b, peer_key(*a)).empty(); }));

    // Every device of bob has a session now: a further sighting does nothing.
    found_near(bob_id, somewhere(4));
    EXPECT_EQ(nearby(bob_id).size(), 2u);
}

}  // namespace
