// Invitations on one hub that setup gave an identity: what the text names,
// the 30-day rule, cancelling by id, the secrets the endpoint admits and
// the uses an exchange holds.

#include <gtest/gtest.h>

#include "contact/endpoint.hpp"
#include "encoding/text.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/contacts/pace.hpp"
#include "velkarond/host/own.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/tests/peer_session_double.hpp"
#include "velkarond/tests/store_setup_hub.hpp"

namespace contacts_invitations_test {

namespace contacts = velkarond::contacts;
using contacts::Invitation;
using velkaron_contact::endpoint::EndpointAddr;
using velkaron_interface::typed::Reference;

TEST(InvitationExpiry, ThirtyDaysIsTheLastDayAndNoTimeNeverExpires) {
    constexpr std::uint64_t made = 1'700'000'000'000;
    struct Case {
        std::optional<std::uint64_t> made;
        std::int64_t now;
        bool expired;
    };
    // Thirty days are 30 * 86'400'000 = 2'592'000'000 ms, and an invitation is expired only when
    // more than that has passed. With the clock 5 ms behind, the age is -5; taken as an unsigned
    // number it would be huge and a new invitation would count as expired. An invitation without a
    // made time has no age to measure.
    const Case cases[] = {
        {made, static_cast<std::int64_t>(made + 2'592'000'000), false},
        {made, static_cast<std::int64_t>(made + 2'592'000'001), true},
        {made, static_cast<std::int64_t>(made - 5), false},  // a clock behind the made time
        {std::nullopt, static_cast<std::int64_t>(made * 2), false},
        {made, 0, false},   // the clock reads the epoch
        {made, -1, false},  // or before it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(contacts::is_expired(c.made, c.now), c.expired) << c.now;
    }
}

// Makes invitations on one hub and looks at them from two sides: the records in the account, and
// the secrets that the hub's sessions admit at the moment.
class Invitations : public StoreHub {
  protected:
    void TearDown() override {
        // The fixed time is held outside the fixture, so it is put back here or it would decide
        // expiry in the next test.
        contacts::pace().fixed_now.store(-1);
        StoreHub::TearDown();
    }
    Invitation make(contacts::InviteArgs args = {}) {
        auto made = contacts::invite_with(*hub, args);
        // An ASSERT cannot be used in a function that returns a value, so a failure is recorded
        // here and the test goes on with an empty invitation.
        EXPECT_TRUE(made) << made.error().message();
        return made ? *made : Invitation{};
    }
    std::size_t admitted() { return hub->sessions->admitted_invitations()->size(); }
    // The admitted secrets are kept by their 16 bytes, each with a number by which a session's
    // admission refers to it. Empty means that the secret is not admitted, or no longer.
    std::optional<std::uint64_t> number_of(const Invitation& invitation) {
        std::array<std::uint8_t, 16> secret{};
        std::ranges::copy(invitation.secret.bytes(), secret.begin());
        auto secrets = hub->sessions->admitted_invitations();
        auto it = secrets->find(secret);
        if (it == secrets->end()) return std::nullopt;
        return it->second;
    }
    // A session let in through the invitation's secret.
    std::shared_ptr<velkarond::tests::BareSession> session_of(const Invitation& invitation) {
        auto s = std::make_shared<velkarond::tests::BareSession>(velkarond::daemon::Key32{7});
        velkarond::daemon::Admission a;
        a.kind = velkarond::daemon::Admission::Kind::Secret;
        // The number is looked up when the session is made and kept in it, so a test that wants a
        // session of a valid invitation has to make it before the secret is withdrawn.
        a.secret = number_of(invitation).value_or(0);
        s->admitted = a;
        return s;
    }
    // The index follows contacts::made, whose order is the account's and not the order in which
    // the test made the invitations.
    std::string hex_id(std::size_t index) {
        return velkaron_encoding::text::hex(contacts::made(*hub).at(index).record.node);
    }
};

TEST_F(Invitations, TheTextNamesThisDeviceItsBoundAddressAndTheAccountsName) {
    auto text = contacts::invite(*hub, std::nullopt, std::nullopt, false, false, std::nullopt);
    ASSERT_TRUE(text) << text.error().message();
    auto read = Invitation::from_text(*text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->identity, *velkarond::contacts::identity(*hub));
    // The text carries the device's link key, the one a connecting peer can check in the
    // handshake.
    EXPECT_EQ(read->device_key, hub->keys->link->public_key().x25519());
    EXPECT_EQ(EndpointAddr::from_record(read->reach).socket_addr(), hub->endpoint.udp_addr());
    EXPECT_EQ(read->name, "Ada");
    EXPECT_EQ(read->uses, 1u);
    EXPECT_FALSE(read->introduction);
    ASSERT_EQ(admitted(), 1u);
    // session_of finds its number through the secret read back from the text, so this also shows
    // that the text carries the very secret the sessions admit.
    const auto regard = hub->sessions->invitation_of(*session_of(*read));
    EXPECT_EQ(regard, std::optional(std::pair{true, true}));
}

TEST_F(Invitations, AGivenAddressIsUsedAsItStandsOrRefusedWithTheText) {
    const auto v6 = make({.address = "[2001:db8::1]:7171", .name = "for Bo"});
    const auto at = EndpointAddr::from_record(v6.reach);
    ASSERT_TRUE(at.socket_addr());
    EXPECT_TRUE(at.socket_addr()->v6);
    EXPECT_EQ(at.port(), 7171);
    EXPECT_EQ(v6.name, "for Bo");
    // A host name is refused even with a port, since only a literal address is taken. The one
    // record counted afterwards is the IPv6 invitation made before.
    auto named = contacts::invite_with(*hub, {.address = "host.example:7171"});
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message(), "host.example:7171 is not an address; it looks like 203.0.113.9:7171");
    EXPECT_EQ(contacts::made(*hub).size(), 1u) << "nothing is written for a refused address";
}

// With this device its own host, an invitation without an address names
// the host's endpoint and the host by its link key, the key the invitee's
// handshake must find there; the one answering an introduction alike.
TEST_F(Invitations, AnOwnHostIsNamedByItsEndpointAndLinkKey) {
    const auto at = velkaron_space::grant::Endpoint::parse("192.0.2.7:7171");
    ASSERT_TRUE(at);
    // own_nodes only prepares the change: the pair holds the space to write to and the ops, and
    // nothing counts until write_and_push has run.
    auto ops = velkarond::host::own_nodes(*hub, true, {*at});
    ASSERT_TRUE(ops) << ops.error().message();
    ASSERT_TRUE(hub->write_and_push(ops->first, std::move(ops->second)));
    ASSERT_EQ(hub->core()->mailboxes().size(), 1u);
    auto plain = contacts::invite_with(*hub, {});
    ASSERT_TRUE(plain) << plain.error().message();
    // An invitation meant for one person is made by another function, so the same checks run over
    // both to keep the two ways of naming the host alike.
    auto for_one = contacts::invite_for(*hub, std::nullopt, "Ada", true, true, velkarond::daemon::Key32{4}, std::nullopt);
    ASSERT_TRUE(for_one) << for_one.error().message();
    for (const auto* made : {&*plain, &*for_one}) {
        EXPECT_EQ(made->device_key, hub->keys->link->public_key().x25519());
        EXPECT_NE(made->device_key, me) << "the key that names the device in the account is no link key";
        EXPECT_EQ(EndpointAddr::from_record(made->reach).socket_addr(), velkarond::parse_socket_addr("192.0.2.7:7171"));
    }
    EXPECT_EQ(contacts::advertised(*hub).size(), 2u) << "both name this device";
}

TEST_F(Invitations, ListedRowsCarryTheFlagsAndAMeantForOfOnlySpacesIsDropped) {
    (void)make({.connects = false, .meant_for = "   "});
    (void)make({.meant_for = " Bo "});
    auto rows = contacts::invitations(*hub);
    // An invitation made with `connects` false is listed as hosts_only. That flag tells the two
    // rows apart, and the swap puts that row first whichever way they were listed.
    ASSERT_EQ(rows.size(), 2u);
    // Listed in the account's order of nodes, not the order made.
    if (!rows[0].hosts_only) std::swap(rows[0], rows[1]);
    EXPECT_TRUE(rows[0].hosts_only);
    // Spaces around the text are cut off: "   " leaves nothing and is stored as no value at all,
    // while " Bo " becomes "Bo".
    EXPECT_FALSE(rows[0].meant_for);
    EXPECT_FALSE(rows[1].hosts_only);
    EXPECT_EQ(rows[1].meant_for, "Bo");
    for (const auto& row : rows) {
        EXPECT_TRUE(row.outstanding);
        EXPECT_FALSE(row.expired);
        EXPECT_FALSE(row.cancelled);
        EXPECT_EQ(row.used, 0u);
        EXPECT_EQ(row.uses, 1u);
        EXPECT_TRUE(row.made);
    }
}

TEST_F(Invitations, AnInvitationExpiresOneMillisecondAfterThirtyDays) {
    (void)make();
    const auto made = contacts::made(*hub).at(0).made;
    ASSERT_TRUE(made);
    // The time is fixed relative to the made time in the record, so the boundary is met to the
    // millisecond however long the test takes.
    contacts::pace().fixed_now.store(static_cast<std::int64_t>(*made + contacts::expires_after_ms));
    contacts::admit_invitations(*hub);
    EXPECT_EQ(admitted(), 1u);
    EXPECT_TRUE(contacts::invitations(*hub).at(0).outstanding);
    contacts::pace().fixed_now.store(static_cast<std::int64_t>(*made + contacts::expires_after_ms + 1));
    // The listing works out expiry whenever it is read, but the admitted secrets change only when
    // admit_invitations runs again. Without the call below, the secret of an expired invitation
    // would stay admitted here.
    EXPECT_TRUE(contacts::invitations(*hub).at(0).expired);
    contacts::admit_invitations(*hub);
    EXPECT_EQ(admitted(), 0u);
}

TEST_F(Invitations, CancellingTakesThirtyTwoHexDigitsOrTheIdBytes) {
    (void)make();
    (void)make();
    const auto id = hex_id(0);
    struct Case {
        std::string text;
        std::optional<std::string> refusal;
    };
    // An id is 16 bytes, so 32 hex digits. 30 and 34 digits are whole bytes but the wrong number
    // of them, and 31 is no whole number of bytes; these are refused as malformed. 32 zeros have
    // the right form but match no record, which gets its own message. Cancelling twice succeeds
    // both times, so a repeated request does no harm.
    const Case cases[] = {
        {id.substr(0, 30), "that is not an invitation"},
        {id + "00", "that is not an invitation"},
        {id.substr(0, 31), "that is not an invitation"},
        {std::string(32, '0'), "there is no such invitation"},
        {id, std::nullopt},
        {id, std::nullopt},  // cancelled again all the same
    };
    for (const auto& c : cases) {
        auto done = contacts::cancel_invitation(*hub, Reference::text(c.text));
        if (c.refusal) {
            ASSERT_FALSE(done) << c.text;
            EXPECT_EQ(done.error().message(), *c.refusal);
        } else {
            EXPECT_TRUE(done) << done.error().message();
        }
    }
    EXPECT_TRUE(contacts::invitations(*hub).at(0).cancelled);
    EXPECT_EQ(admitted(), 1u) << "the cancelled one's secret is withdrawn";
    // The other invitation is named by the bytes of its id, which must work as the hex text does.
    const auto node = contacts::made(*hub).at(1).record.node;
    ASSERT_TRUE(contacts::cancel_invitation(*hub, Reference::id({node.begin(), node.end()})));
    EXPECT_EQ(admitted(), 0u);
}

TEST_F(Invitations, CancellingAllCancelsTheOutstandingInOneEntry) {
    (void)make();
    (void)make();
    // Counted after both invitations are written, so the difference is what cancelling adds: one
    // entry for the two together, and none when called again.
    const auto before = account_entries();
    ASSERT_TRUE(contacts::cancel_outstanding(*hub));
    EXPECT_EQ(account_entries(), before + 1);
    EXPECT_EQ(admitted(), 0u);
    ASSERT_TRUE(contacts::cancel_outstanding(*hub));
    EXPECT_EQ(account_entries(), before + 1) << "nothing outstanding, nothing written";
}

TEST_F(Invitations, OneUseIsHeldByOneExchangeAtATimeAndCountedOnce) {
    const auto invitation = make();
    const auto session = session_of(invitation);
    // The use is reserved for as long as the returned object holds it. With one use in all, a
    // second exchange on the same invitation is turned away until the first gives it back.
    auto first = contacts::take_a_use(hub, *session);
    ASSERT_TRUE(first);
    EXPECT_FALSE(contacts::take_a_use(hub, *session)) << "the last use is held";
    // Giving back without invitation_used leaves the count alone, so an exchange that failed does
    // not use up the invitation.
    first->give_back();
    EXPECT_TRUE(hub->sessions->invitations_using()->empty());
    {
        auto again = contacts::take_a_use(hub, *session);
        ASSERT_TRUE(again);
        EXPECT_EQ(contacts::invitation_of_session(*hub, *session)->secret, invitation.secret);
        // The use is recorded while it is still held. When the block ends the hold is dropped but
        // the count stays at 1, so the invitation is used up and the last attempt finds nothing to
        // take.
        ASSERT_TRUE(contacts::invitation_used(*hub, *session, velkarond::daemon::Key32{9}));
    }
    EXPECT_TRUE(hub->sessions->invitations_using()->empty()) << "dropping gives it back";
    EXPECT_EQ(contacts::invitations(*hub).at(0).used, 1u);
    EXPECT_FALSE(contacts::invitations(*hub).at(0).outstanding);
    EXPECT_EQ(admitted(), 0u) << "used up, its secret is withdrawn";
    EXPECT_FALSE(contacts::take_a_use(hub, *session));
}

TEST_F(Invitations, TheAdvertisedSecretsAreTheOutstandingOnesOfThisDevice) {
    (void)make();
    (void)make({.address = "192.0.2.1:7171"});
    // An address given by hand changes where the invitee connects, not which device is named, so
    // both secrets are advertised until they are cancelled.
    EXPECT_EQ(contacts::advertised(*hub).size(), 2u) << "a given address still names this device";
    ASSERT_TRUE(contacts::cancel_outstanding(*hub));
    EXPECT_TRUE(contacts::advertised(*hub).empty());
}

}  // namespace contacts_invitations_test
