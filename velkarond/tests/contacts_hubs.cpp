// Contacts between two people's running hubs on loopback: a hosts-only
// contact who names hosts is reached by short messages only, and a change
// of a contact's identity log is noted in seen-policies.json.

#include <gtest/gtest.h>

#include "identity/guardians.hpp"
#include "sync/set.hpp"
#include "velkarond/contacts/list.hpp"
#include "velkarond/contacts/policies.hpp"
#include "velkarond/contacts/services.hpp"
#include "velkarond/names/names.hpp"
#include "velkarond/tests/following_people.hpp"

namespace {

namespace contacts_hubs {

namespace contacts = velkarond::contacts;
using velkaron_encoding::value::Int;
using velkaron_encoding::value::Value;

using velkarond::daemon::CarrierKind;
using velkarond::daemon::SocketAddr;

// A session that answers what the test set.
class Claimed final : public velkarond::daemon::PeerSession {
  public:
    // The peer key is fixed at construction, while the other claims are public fields a test may
    // change between calls on the same session.
    explicit Claimed(Key32 peer) : peer_(peer) {}
    Key32 peer_key() const override { return peer_; }
    std::optional<Key32> link_fingerprint() const override { return fingerprint; }
    bool incoming() const override { return true; }
    velkarond::daemon::Admission admission() const override { return {}; }
    CarrierKind carrier() const override { return carrier_kind; }
    bool is_relayed() const override { return false; }
    std::optional<SocketAddr> remote_addr() const override { return addr; }
    std::optional<velkarond::daemon::PeerIdentity> peer_identity() const override { return identity; }
    bool is_closed() const override { return false; }
    std::optional<velkarond::daemon::CloseReason> close_reason() const override { return std::nullopt; }
    void close(std::string) override {}
    void abandon() override {}
    void check() override {}

    std::optional<Key32> fingerprint;
    // Empty until a test sets it, so a new session has a peer key but does not say whose device it
    // is.
    std::optional<velkarond::daemon::PeerIdentity> identity;
    CarrierKind carrier_kind = CarrierKind::Udp;
    std::optional<SocketAddr> addr;

  private:
    Key32 peer_;
};

class ContactsHubs : public PeopleHubs {
  protected:
    // Starts a's hub only. A test that needs Bob's hub running starts b itself, after it has
    // checked what a does alone.
    void SetUp() override {
        PeopleHubs::SetUp();
        a = start(pa);
        ASSERT_TRUE(a);
    }
    // Host and token are both filled with one byte, so reaches made with different bytes name
    // different hosts and can be told apart in the summary.
    static velkaron_space::relationship::Reach a_reach(std::uint8_t fill) {
        velkaron_space::relationship::Reach r;
        r.host.fill(fill);
        r.token.fill(fill);
        return r;
    }
    // Read anew at each call, so that a check after a write sees the trust recorded now and not an
    // old copy. at(0) throws if a has no contact.
    velkaron_space::account::ContactRecord bob_on_a() { return a->core()->contacts().at(0); }
};

TEST_F(ContactsHubs, AHostsOnlyContactWhoNamesHostsTakesShortMessages) {
    // The longest text that still counts as short, and one character more.
    const std::string at_most(400, 'x'), one_more(401, 'x');
    // Trusted, and naming no hosts yet: every message reaches them.
    EXPECT_TRUE(contacts::reachable(*a, bob_on_a(), one_more));
    b = start(pb);
    ASSERT_TRUE(b);
    const auto theirs = a_reach(3);
    // Bob names his host on his own hub, in the space the two share. The hub of a learns of it
    // only through the connection made next, which is why the test waits for it.
    ASSERT_TRUE(b->write_and_push(relationship->id(),
                                  {velkaron_space::relationship::set_reach(bob->log.id(), std::span(&theirs, 1))}));
    ASSERT_TRUE(connect(*a, *b));
    ASSERT_TRUE(within(20s, [&] {
        // `space` points into what core holds, so core has to stay alive until the reach has been
        // read. It is released at the end of each try, before the next wait.
        auto core = a->core();
        const auto* space = velkarond::core::open_in(core->holders, relationship->id());
        return space && !velkaron_space::relationship::reach_of(*space, bob->log.id()).empty();
    }));
    // Naming hosts does not limit a contact who is still trusted: the long text goes as before.
    EXPECT_TRUE(contacts::reachable(*a, bob_on_a(), one_more));
    // In session directly: connected, not relayed.
    const auto rows = contacts::list(*a, false);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].connected);
    EXPECT_FALSE(rows[0].relayed);
    // Hosts-only from now on: they take short messages only.
    const velkaron_space::account::Change hosts_only{7, Value(Int::from_unsigned(0))};
    Key32 account{};
    std::vector<velkarond::core::SpaceOp> ops;
    {
        // The ops are built while core is held, and the block lets go of it before write_and_push,
        // so that the write does not run with core still held by this test.
        auto core = a->core();
        account = *core->account_id();
        ops = core->contact_ops(bob->log.id(), std::span(&hosts_only, 1));
    }
    ASSERT_TRUE(a->write_and_push(account, std::move(ops)));
    ASSERT_FALSE(bob_on_a().trusted);
    EXPECT_TRUE(contacts::reachable(*a, bob_on_a(), at_most));
    // The length now decides: 400 characters pass and 401 do not, although nothing here has closed
    // the direct session seen above.
    EXPECT_FALSE(contacts::reachable(*a, bob_on_a(), one_more));
    // Once this account names hosts there too, the long one goes as well.
    const auto mine = a_reach(4);
    // The trust is left as it was; the one thing that changes is that a's own account names a host
    // in the shared space too.
    ASSERT_TRUE(a->write_and_push(relationship->id(),
                                  {velkaron_space::relationship::set_reach(alice->log.id(), std::span(&mine, 1))}));
    EXPECT_TRUE(contacts::reachable(*a, bob_on_a(), one_more));
    const auto summary = contacts::reach_summary(*a->core(), relationship->id());
    // The summary names the host this account gave, filled with 4, and not Bob's, filled with 3.
    EXPECT_EQ(summary.named, std::vector<std::string>{velkaron_space::account::short_key(mine.host)});
    EXPECT_TRUE(summary.shared);
    EXPECT_FALSE(summary.said_no);
}

TEST_F(ContactsHubs, AContactsNewGuardiansAreNotedWhenTheirLogComesIn) {
    const auto guard = velkaron_identity::log::IdentityLog::create(velkaron_identity::log::DeviceKeys::generate());
    ASSERT_TRUE(guard);
    const auto key = velkaron_crypto::hybrid::HybridKeyPair::generate();
    // The new policy goes into the log this test holds. The hub of a still has its earlier copy,
    // so nothing is noted there until the log is taken in below.
    auto policy = velkaron_identity::guardians::set_guardians(
        bob->log, bob->phrase.root_signing_key(),
        std::vector<velkaron_identity::guardians::Guardian>{{guard->log.id(), key.public_key()}}, 1, 600, true,
        &bob->identity_key);
    ASSERT_TRUE(policy);
    EXPECT_TRUE(contacts::seen_policies(a->paths.data_dir).empty());
    const Key32 label = velkaron_sync::identity_log_label(bob->log.id());
    // Hands the longer log to the sessions' own intake under the label of Bob's identity, without
    // needing Bob's hub to run.
    auto taken = a->sessions->ingest(label, velkarond::core::log_bytes(bob->log), {});
    ASSERT_TRUE(taken) << taken.error().message();
    const auto seen = contacts::seen_policies(a->paths.data_dir);
    ASSERT_EQ(seen.size(), 1u);
    // The note is found by the hex text of the policy's id. A change of guardians alone is no
    // recovery, so neither the note nor the contact's row may say there was one.
    EXPECT_FALSE(seen.at(velkaron_interface::hex(policy->id())).with_recovery);
    const auto rows = contacts::list(*a, true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].recovered);
}

TEST_F(ContactsHubs, WithoutADisplayNameTheSettingIsTheName) {
    a->config()->name = "Desk of Alice";
    // Without a value `me` only asks. `set` being false tells a caller that the name came from the
    // configuration and was not chosen for the account.
    auto asked = velkarond::names::me(*a, std::nullopt);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->name, "Desk of Alice");
    EXPECT_FALSE(asked->set);
    EXPECT_EQ(velkarond::names::my_name(*a), "Desk of Alice");
    ASSERT_TRUE(velkarond::names::me(*a, "Alice"));
    // The configuration still says "Desk of Alice"; a name that was set comes before it.
    EXPECT_EQ(velkarond::names::my_name(*a), "Alice");
}

TEST_F(ContactsHubs, APeerIsADeviceOfAPersonByTheLogHeldHere) {
    const auto state = bob->log.state();
    // Not every key in the log need have a link, and the lines below read the link's fingerprint
    // and key, so one that has it is picked.
    const auto device = std::ranges::find_if(state->keys, [](const auto& k) { return k.second.link.has_value(); });
    ASSERT_NE(device, state->keys.end());
    const Key32 fingerprint = device->second.link->fingerprint();
    const Key32 peer = device->second.link->x25519();
    Claimed nobody(peer);
    nobody.fingerprint = fingerprint;
    // The right peer key and fingerprint prove nothing by themselves: the session must also say
    // which identity and device it belongs to.
    EXPECT_FALSE(contacts::proven_by_log(*a, nobody, bob->log.id()));
    Claimed bobs(peer);
    bobs.identity = velkarond::daemon::PeerIdentity{false, bob->log.id(), device->first};
    bobs.fingerprint = fingerprint;
    EXPECT_TRUE(contacts::proven_by_log(*a, bobs, bob->log.id()));
    // The same session is refused for Alice, because the identity it states must be the one that
    // is asked about.
    EXPECT_FALSE(contacts::proven_by_log(*a, bobs, alice->log.id()));
    Claimed other_link(peer);
    other_link.identity = bobs.identity;
    // Identity and device are right here, but the fingerprint is not that of the device's link in
    // the log, so the claim does not hold.
    other_link.fingerprint = Key32{9};
    EXPECT_FALSE(contacts::proven_by_log(*a, other_link, bob->log.id()));

    // Only an address seen over UDP goes into the peer book.
    const auto at = velkaron_link::carrier::socket_addr(
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 45678));
    // TCP is tried first because the book must still be empty afterwards. The same address is then
    // stored once the carrier is UDP, under the device's id and not under the peer key.
    bobs.carrier_kind = CarrierKind::Tcp;
    bobs.addr = at;
    contacts::remember(*a, bobs);
    EXPECT_TRUE(a->book->known_addrs(device->first).empty());
    bobs.carrier_kind = CarrierKind::Udp;
    contacts::remember(*a, bobs);
    EXPECT_EQ(a->book->known_addrs(device->first), std::vector{at});
}

}  // namespace contacts_hubs

}  // namespace
