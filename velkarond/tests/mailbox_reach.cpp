// Writing this person's reach records on one running hub: alice's device
// A, her own mailbox host, shares a relationship space with bob (a contact
// whose devices never run). What the space tells decides what is written.

#include <gtest/gtest.h>

#include "space/account.hpp"
#include "space/grant.hpp"
#include "velkarond/mailbox/reach.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/tests/nat_pair.hpp"

namespace mailbox_reach_test {

using namespace own_devices;
using namespace nat_pair;
namespace mb = velkarond::mailbox;
namespace account = velkaron_space::account;
namespace relationship = velkaron_space::relationship;
using velkaron_space::entry::NodeKind;
using velkaron_space::space::Space;

struct Shape {
    bool host = true;           // A's device record says it serves as host
    bool restore_point = true;  // and so offers service 6
    bool trusted = true;        // bob is a trusted contact
    std::vector<relationship::Reach> reach;  // alice's list in the genesis
};

// The account of alice on A: bob as a contact, A's device record with its
// host fields; the relationship space with alice's reach as given.
ContactSpaces spaces_of(const NatPerson& alice, const NatPerson& bob, const Key32& device, const Shape& s) {
    ContactSpaces out;
    const std::vector both{alice.created.identity_key.public_key(), bob.created.identity_key.public_key()};
    auto ops = relationship::genesis_ops(alice.id(), bob.id());
    if (!s.reach.empty()) ops.push_back(relationship::set_reach(alice.id(), s.reach));
    auto rel = Space::create_with(NodeKind::uint(3), alice.created.log, alice.first.signing, both, std::move(ops), 1);
    if (!rel) std::abort();
    out.relationship = rel->space.id();
    out.relationship_entries.push_back(rel->genesis.encode());
    const std::vector mine{alice.created.identity_key.public_key()};
    auto acc = Space::create(NodeKind::uint(1), alice.created.log, alice.first.signing, mine, 1);
    if (!acc) std::abort();
    out.account = acc->space.id();
    out.account_entries.push_back(acc->genesis.encode());
    auto named = acc->space.write(alice.created.log, alice.first.signing,
                                  {account::create_contact(bob.id(), "Bob", out.relationship, s.trusted, true),
                                   account::create_device(device, "A", true, false)},
                                  2);
    if (!named) std::abort();
    out.account_entries.push_back(named->encode());
    const std::vector endpoints{velkaron_space::grant::Endpoint::parse("127.0.0.1:9")->record()};
    auto host_ops = account::own_host_ops(acc->space.state(), device, s.host, s.host, endpoints, s.restore_point);
    if (!host_ops.empty()) {
        auto hosted = acc->space.write(alice.created.log, alice.first.signing, std::move(host_ops), 3);
        if (!hosted) std::abort();
        out.account_entries.push_back(hosted->encode());
    }
    return out;
}

class MailboxReach : public ::testing::Test {
  protected:
    void start(const Shape& s) {
        alice_ = make_person({&a});
        bob_ = make_person({&b});
        spaces = spaces_of(*alice_, *bob_, a.device(), s);
        hold_contact(a, *bob_, spaces);
        // A host by its settings: the outside pass leaves its host fields
        // as the fixture wrote them.
        ASSERT_TRUE(a.start("127.0.0.1:0", [](Daemon& hub) { hub.config()->host = true; }));
        // The hub reads the spaces and the contact's log as it starts.
        ASSERT_TRUE(own_devices::until([&] {
            auto core = a.hub()->core();
            return velkarond::core::open_in(core->holders, spaces.relationship) && core->contacts().size() == 1 &&
                   core->account();
        }));
    }
    std::expected<void, velkarond::Error> write_reach() {
        return a.hub()->runtime.block_on(mb::write_reach(*a.hub(), spaces.relationship));
    }
    std::vector<relationship::Reach> reach() {
        auto core = a.hub()->core();
        return core->reach_of(spaces.relationship, alice_->id());
    }
    // A pass that finds the decision changed meanwhile (the starting hub
    // may still be writing) writes nothing: the next one decides again.
    bool reach_until(std::size_t size) {
        return own_devices::until([&] {
            auto done = write_reach();
            if (!done) ADD_FAILURE() << done.error().message();
            return done && reach().size() == size;
        });
    }
    std::vector<mb::Token> active() {
        std::lock_guard lock(a.hub()->mailbox->own_mutex);
        return a.hub()->mailbox->own.active();
    }

    Device a{"reach-a"};
    Device b{"reach-b"};
    std::optional<NatPerson> alice_;
    std::optional<NatPerson> bob_;
    ContactSpaces spaces;
};

struct HostCase {
    const char* what;
    Shape setup;
    bool named;
};

class MailboxReachHosts : public MailboxReach, public ::testing::WithParamInterface<HostCase> {};

TEST_P(MailboxReachHosts, AnUnsetRecordNamesEachUsableHost) {
    start(GetParam().setup);
    if (GetParam().named) ASSERT_TRUE(reach_until(1));
    ASSERT_TRUE(write_reach());
    const auto list = reach();
    if (!GetParam().named) {
        EXPECT_TRUE(list.empty());
        EXPECT_TRUE(active().empty()) << "no token is made for a host left out";
        return;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].host, a.link());
    EXPECT_EQ(active(), std::vector<mb::Token>{list[0].token}) << "the token is the own store's";
    // Named already: a second pass writes nothing and makes no token.
    const auto before = a.hub()->core()->list_set_by(spaces.relationship);
    ASSERT_TRUE(write_reach());
    EXPECT_EQ(a.hub()->core()->list_set_by(spaces.relationship), before);
    EXPECT_EQ(active().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MailboxReachHosts,
    ::testing::Values(HostCase{"host with service 6", {}, true},
                      HostCase{"no service 6, every member trusted", {.restore_point = false}, true},
                      HostCase{"no service 6, a member not trusted", {.restore_point = false, .trusted = false}, false},
                      HostCase{"no mailbox host", {.host = false}, false}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (auto& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST_F(MailboxReach, AChangedDecisionIsNotWrittenAndItsFreshTokensGoBack) {
    start({});
    auto hub = a.hub();
    const auto space = spaces.relationship;
    const auto decided = mb::Decided::now(*hub->core(), space);
    auto given = hub->runtime.block_on(mb::reach_here(*hub, space, {}, false, true));
    ASSERT_EQ(given.entries.size(), 1u);
    ASSERT_EQ(given.fresh.size(), 1u);
    EXPECT_EQ(active().size(), 1u);
    // Another device of alice's names a host meanwhile.
    relationship::Reach other;
    other.host.fill(7);
    other.token.fill(8);
    ASSERT_TRUE(hub->write_and_push(space, {relationship::set_reach(alice_->id(), std::vector{other})}));
    EXPECT_FALSE(decided.still(*hub->core(), space));
    auto wrote = hub->runtime.block_on(mb::set_as_decided(*hub, space, given.entries, given.fresh, decided));
    ASSERT_TRUE(wrote);
    EXPECT_FALSE(*wrote);
    EXPECT_TRUE(active().empty()) << "the fresh own-store token was revoked";
    EXPECT_EQ(reach(), std::vector{other});
    EXPECT_FALSE(mb::is_put_off(*hub, space)) << "a changed decision is not a failure";
    // Decided again, the own store's entry goes after the existing one.
    ASSERT_TRUE(reach_until(2));
    const auto list = reach();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], other);
    EXPECT_EQ(list[1].host, a.link());
}

TEST_F(MailboxReach, APendingNoIsWrittenAndTheSpaceLeavesTheSet) {
    start({});
    auto hub = a.hub();
    const auto space = spaces.relationship;
    ASSERT_TRUE(reach_until(1));
    ASSERT_EQ(active().size(), 1u);
    mb::pending_no(*hub, space, true);
    ASSERT_TRUE(write_reach());
    EXPECT_TRUE(reach().empty());
    EXPECT_TRUE(hub->mailbox->pending().empty());
    EXPECT_TRUE(active().empty()) << "the own store's token given in the space is revoked";
    {
        auto core = hub->core();
        EXPECT_TRUE(relationship::reach_is_set(velkarond::core::open_in(core->holders, space)->state(), alice_->id()));
        EXPECT_TRUE(mb::record_here(*core, space)) << "the no rests on an account entry held here";
        EXPECT_EQ(relationship::rests_on(velkarond::core::open_in(core->holders, space)->state(), alice_->id()).size(), 1u);
    }
    EXPECT_EQ(mb::local_name(*hub, space), "Bob");
}

TEST_F(MailboxReach, TokensLeftInASpaceAreRevokedOnlyOnceItNamesNoHost) {
    start({});
    auto hub = a.hub();
    const auto space = spaces.relationship;
    ASSERT_TRUE(reach_until(1));
    mb::revoke_left(*hub, space);
    EXPECT_EQ(active().size(), 1u) << "the list names a host and alice is in the space";
    ASSERT_TRUE(hub->write_and_push(space, {relationship::set_reach(alice_->id(), {})}));
    mb::revoke_left(*hub, space);
    EXPECT_TRUE(active().empty());
}

}  // namespace mailbox_reach_test
