// The hub's dial pass and network changes joined to rendezvous, the known
// devices and the neighbours, on loopback hubs: alice on A, bob on B and B2,
// bob's contact not in use. B2 serves as bob's host in their relationship,
// so it is a standing device of alice's.

#include <fstream>

#include "velkarond/known/known.hpp"
#include "velkarond/neighbours/neighbours.hpp"
#include "velkarond/peers/roster.hpp"
#include "velkarond/rendezvous/call_ask.hpp"
#include "velkarond/rendezvous/reach_people.hpp"
#include "velkarond/rendezvous/state.hpp"
#include "velkarond/tests/following_people.hpp"

namespace {

class PeersRendezvousHubs : public PeopleHubs {
  protected:
    PeersRendezvousHubs() { second = true; }

    void SetUp() override {
        PeopleHubs::SetUp();
        if (HasFatalFailure()) return;
        // Bob names B2 as his host in the relationship A holds.
        auto kb = velkarond::keys::Keys::load_or_create(pb.device_key());
        auto kb2 = velkarond::keys::Keys::load_or_create(pb2.device_key());
        ASSERT_TRUE(kb && kb2);
        velkaron_space::relationship::Reach reach;
        reach.host = kb2->link->public_key().x25519();
        const std::array named{reach};
        relationship->made.space.set_identities(std::vector{alice->log.state(), bob->log.state()});
        auto written = relationship->made.space.write(
            bob->log, kb->device.signing, {velkaron_space::relationship::set_reach(bob->log.id(), named)}, 2);
        ASSERT_TRUE(written) << written.error().message();
        ASSERT_TRUE(place(pa, relationship->id(), {written->encode()}));
        // Alice's device has known bob since before this run, and has not
        // used him lately.
        std::ofstream(pa.in_use()) << R"({"in_use":{},"known":[")"
                                   << velkaron_encoding::text::hex(bob->log.id()) << R"("]})";
    }

    static Key32 device_key(const Daemon& hub) { return hub.keys->signing->public_key(); }
    // The hub admits the session on its side too.
    bool in_session(Daemon& from, Daemon& to) {
        return within(10s, [&] {
            return !sessions_with(from, peer_key(to)).empty() && !sessions_with(to, peer_key(from)).empty();
        });
    }
    std::vector<std::string> events(Daemon& hub, const Key32& person) {
        std::vector<std::string> out;
        for (const auto& e : hub.rendezvous->trail(person).events) out.push_back(e.text);
        return out;
    }
};

TEST_F(PeersRendezvousHubs, TheDialPassReachesStandingAndNeighbourDevices) {
    b = start(pb);
    b2 = start(pb2);
    a = start(pa);
    ASSERT_TRUE(a && b && b2);
    const Key32 bob_id = bob->log.id();
    a->book->learn_addr(device_key(*b), *b->endpoint.udp_addr());
    a->book->learn_addr(device_key(*b2), *b2->endpoint.udp_addr());
    ASSERT_FALSE(a->rendezvous->in_use(bob_id));
    const auto standing = velkarond::rendezvous::standing(*a);
    ASSERT_EQ(standing.size(), 1u);
    EXPECT_EQ(standing[0].device, device_key(*b2));

    // Standing: B2 is dialled; B, a device of a contact not in use, is not.
    a->sessions->connect_to(false);
    ASSERT_TRUE(in_session(*a, *b2));
    EXPECT_EQ(a->sessions->dialled(device_key(*b)).first, 0u);
    EXPECT_FALSE(a->rendezvous->in_use(bob_id)) << "known before: not stamped in use by the dial";

    // A neighbour now: dialled, and the neighbours hear that it is.
    {
        std::lock_guard g(a->neighbours->chosen_mutex);
        a->neighbours->chosen[device_key(*b)] =
            velkarond::neighbours::Neighbour{peer_key(*b), std::nullopt, a->sessions->clock.mono() + 1h};
    }
    a->sessions->connect_to(false);
    {
        std::lock_guard g(a->neighbours->chosen_mutex);
        EXPECT_TRUE(a->neighbours->chosen[device_key(*b)].dialling.has_value());
    }
    ASSERT_TRUE(in_session(*a, *b));
    EXPECT_EQ(a->sessions->dialled(device_key(*b2)).first, 1u) << "in session: not dialled again";

    // Both sessions are on bob's trail.
    EXPECT_TRUE(within(5s, [&] { return events(*a, bob_id).size() >= 2; }));
    const auto seen = events(*a, bob_id);
    for (const auto* hub : {&b2, &b}) {
        const std::string opened = velkarond::daemon::short_device(device_key(**hub)) + " opened: direct at ";
        EXPECT_TRUE(std::ranges::any_of(seen, [&](const std::string& e) { return e.starts_with(opened); }))
            << opened;
    }
}

TEST_F(PeersRendezvousHubs, ANetworkChangeWakesKnownPathsAndReachesContactsInUse) {
    a = start(pa);
    ASSERT_TRUE(a);
    const Key32 bob_id = bob->log.id();
    a->rendezvous->use_contact(bob_id);
    ASSERT_FALSE(a->known->woke_flag.load());
    ASSERT_FALSE(a->rendezvous->looked(bob_id).first);

    (void)a->sessions->network_changed("told");
    EXPECT_TRUE(a->known->woke_flag.load());
    // Bob's devices are offline, so reaching the contacts looks for him.
    EXPECT_TRUE(within(10s, [&] { return a->rendezvous->looked(bob_id).first.has_value(); }));

    // Alone without own sessions, unless a contact's device anchors a path.
    EXPECT_TRUE(a->sessions->redial().alone);
    a->known->anchored_.store(true);
    EXPECT_FALSE(a->sessions->redial().alone);
}

// An idle pass starts a rendezvous task only when something in it is due,
// and the dial view it reads is read again only after the core changed.
TEST_F(PeersRendezvousHubs, AnIdlePassStartsARendezvousTaskOnlyWhenOneIsDue) {
    b = start(pb);
    b2 = start(pb2);
    a = start(pa);
    ASSERT_TRUE(a && b && b2);
    namespace rv = velkarond::rendezvous;
    const Key32 bob_id = bob->log.id();
    const auto mono = [](Daemon& hub) { return hub.rendezvous->clock().mono(); };
    const auto view_of = [](Daemon& hub) {
        return velkarond::daemon::core_roster([&hub]() -> std::optional<velkarond::daemon::Locked<velkarond::core::Core>> {
            return hub.core();
        });
    };

    // Alice's view: shared again while nothing changed, read anew after.
    const auto roster = view_of(*a);
    const auto first = roster->shared_dial_view();
    EXPECT_EQ(roster->shared_dial_view(), first);
    ASSERT_EQ(first->contacts.size(), 1u);
    {
        auto core = a->core();
        core->holders.begin()->second.changes += 1;
    }
    EXPECT_NE(roster->shared_dial_view(), first);

    // Reaching: bob is known from before and not in use, so nothing is due.
    auto view = roster->shared_dial_view();
    EXPECT_FALSE(rv::reach_contacts_due(*a, *view));
    a->rendezvous->use_contact(bob_id);
    EXPECT_TRUE(rv::reach_contacts_due(*a, *view)) << "in use, offline, never looked for";
    (*a->rendezvous->looks.lock())[bob_id] = mono(*a);
    EXPECT_FALSE(rv::reach_contacts_due(*a, *view)) << "looked for just now";
    (*a->rendezvous->looks.lock())[bob_id] = mono(*a) - 30s;
    EXPECT_TRUE(rv::reach_contacts_due(*a, *view)) << "the look is 30 s old";

    // Asking: alice has no other device, so nothing is ever due.
    EXPECT_TRUE(view->own.empty());
    EXPECT_FALSE(rv::ask_helpers_due(*a, view->own));

    // Bob's B: B2 is wanted and offline, never asked for.
    const auto own = view_of(*b)->shared_dial_view()->own;
    ASSERT_EQ(own.size(), 1u);
    EXPECT_TRUE(rv::ask_helpers_due(*b, own));
    *b->rendezvous->last_ask.lock() = mono(*b);
    EXPECT_FALSE(rv::ask_helpers_due(*b, own)) << "asked just now";
    *b->rendezvous->last_ask.lock() = mono(*b) - 10s;
    EXPECT_TRUE(rv::ask_helpers_due(*b, own)) << "with a device offline, asked every 10 s";

    // In session with B2 (which its opening presents to): presenting is due
    // every 120 s; with nothing wanted any more, no asking is.
    ASSERT_TRUE(connect(*b, *b2));
    // The opening presents in a task of its own, once for each session (and
    // both ends dialled): the marks are set again at every look until the
    // answer comes, so that a late presentation cannot overwrite them.
    ASSERT_TRUE(eventually([&] {
        *b->rendezvous->last_ask.lock() = mono(*b);
        (*b->rendezvous->presented.lock())[peer_key(*b2)] = mono(*b);
        return b->sessions->is_direct_ip(peer_key(*b2)) && !rv::ask_helpers_due(*b, own);
    }));
    *b->rendezvous->last_ask.lock() = mono(*b) - 1h;
    EXPECT_FALSE(rv::ask_helpers_due(*b, own)) << "B2 is in a direct session: nobody to ask for";
    EXPECT_TRUE(eventually([&] {
        (*b->rendezvous->presented.lock())[peer_key(*b2)] = mono(*b) - 120s;
        return rv::ask_helpers_due(*b, own);
    })) << "presenting is due every 120 s";
}

}  // namespace
