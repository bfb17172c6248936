// Contacts between two people's running hubs on loopback: a hosts-only
// contact who names hosts is reached by short messages only, and a change
// of a contact's identity log is noted in seen-policies.json.

#include <gtest/gtest.h>

#include "identity/guardians.hpp"
#include "sync/set.hpp"
#include "velkarond/contacts/list.hpp"
#include "velkarond/contacts/policies.hpp"
#include "velkarond/names/names.hpp"
#include "velkarond/tests/following_people.hpp"

namespace {

namespace contacts_hubs {

namespace contacts = velkarond::contacts;
using velkaron_encoding::value::Int;
using velkaron_encoding::value::Value;

class ContactsHubs : public PeopleHubs {
  protected:
    void SetUp() override {
        PeopleHubs::SetUp();
        a = start(pa);
        ASSERT_TRUE(a);
    }
    static velkaron_space::relationship::Reach a_reach(std::uint8_t fill) {
        velkaron_space::relationship::Reach r;
        r.host.fill(fill);
        r.token.fill(fill);
        return r;
    }
    velkaron_space::account::ContactRecord bob_on_a() { return a->core()->contacts().at(0); }
};

TEST_F(ContactsHubs, AHostsOnlyContactWhoNamesHostsTakesShortMessages) {
    const std::string at_most(400, 'x'), one_more(401, 'x');
    // Trusted, and naming no hosts yet: every message reaches them.
    EXPECT_TRUE(contacts::reachable(*a, bob_on_a(), one_more));
    b = start(pb);
    ASSERT_TRUE(b);
    const auto theirs = a_reach(3);
    ASSERT_TRUE(b->write_and_push(relationship->id(),
                                  {velkaron_space::relationship::set_reach(bob->log.id(), std::span(&theirs, 1))}));
    ASSERT_TRUE(connect(*a, *b));
    ASSERT_TRUE(within(20s, [&] {
        auto core = a->core();
        const auto* space = velkarond::core::open_in(core->holders, relationship->id());
        return space && !velkaron_space::relationship::reach_of(*space, bob->log.id()).empty();
    }));
    EXPECT_TRUE(contacts::reachable(*a, bob_on_a(), one_more));
    // Hosts-only from now on: they take short messages only.
    const velkaron_space::account::Change hosts_only{7, Value(Int::from_unsigned(0))};
    Key32 account{};
    std::vector<velkarond::core::SpaceOp> ops;
    {
        auto core = a->core();
        account = *core->account_id();
        ops = core->contact_ops(bob->log.id(), std::span(&hosts_only, 1));
    }
    ASSERT_TRUE(a->write_and_push(account, std::move(ops)));
    ASSERT_FALSE(bob_on_a().trusted);
    EXPECT_TRUE(contacts::reachable(*a, bob_on_a(), at_most));
    EXPECT_FALSE(contacts::reachable(*a, bob_on_a(), one_more));
    // Once this account names hosts there too, the long one goes as well.
    const auto mine = a_reach(4);
    ASSERT_TRUE(a->write_and_push(relationship->id(),
                                  {velkaron_space::relationship::set_reach(alice->log.id(), std::span(&mine, 1))}));
    EXPECT_TRUE(contacts::reachable(*a, bob_on_a(), one_more));
    const auto summary = contacts::reach_summary(*a->core(), relationship->id());
    EXPECT_EQ(summary.named, std::vector<std::string>{velkaron_space::account::short_key(mine.host)});
    EXPECT_TRUE(summary.shared);
    EXPECT_FALSE(summary.said_no);
}

TEST_F(ContactsHubs, AContactsNewGuardiansAreNotedWhenTheirLogComesIn) {
    const auto guard = velkaron_identity::log::IdentityLog::create(velkaron_identity::log::DeviceKeys::generate());
    ASSERT_TRUE(guard);
    const auto key = velkaron_crypto::hybrid::HybridKeyPair::generate();
    auto policy = velkaron_identity::guardians::set_guardians(
        bob->log, bob->phrase.root_signing_key(),
        std::vector<velkaron_identity::guardians::Guardian>{{guard->log.id(), key.public_key()}}, 1, 600, true,
        &bob->identity_key);
    ASSERT_TRUE(policy);
    EXPECT_TRUE(contacts::seen_policies(a->paths.data_dir).empty());
    const Key32 label = velkaron_sync::identity_log_label(bob->log.id());
    auto taken = a->sessions->ingest(label, velkarond::core::log_bytes(bob->log), {});
    ASSERT_TRUE(taken) << taken.error().message();
    const auto seen = contacts::seen_policies(a->paths.data_dir);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen.at(velkaron_interface::hex(policy->id())).with_recovery);
    const auto rows = contacts::list(*a, true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].recovered);
}

TEST_F(ContactsHubs, WithoutADisplayNameTheSettingIsTheName) {
    a->config()->name = "Desk of Alice";
    auto asked = velkarond::names::me(*a, std::nullopt);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->name, "Desk of Alice");
    EXPECT_FALSE(asked->set);
    EXPECT_EQ(velkarond::names::my_name(*a), "Desk of Alice");
    ASSERT_TRUE(velkarond::names::me(*a, "Alice"));
    EXPECT_EQ(velkarond::names::my_name(*a), "Alice");
}

}  // namespace contacts_hubs

}  // namespace
