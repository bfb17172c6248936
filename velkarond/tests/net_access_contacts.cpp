// What a contact's device may do with each set, from the records of the
// core: spaces shared with the contact, copies held for each other, open
// offers, spaces it has left, and the logs of the people it meets here.

#include "sync/set.hpp"
#include "velkarond/net/access.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/tests/core_people.hpp"

namespace {

using velkarond::net::Access;
using velkaron_sync::identity_log_label;

class NetAccessContacts : public CorePeople {};

TEST_F(NetAccessContacts, EachRuleByTheCoresRecords) {
    Written rel = relationship_of(me, bob);
    know(rel, {&me, &bob});
    add_contact(bob, rel.id());
    add_contact(carol, core::Id{5});
    write(account_space, me, {account::set_field(contact_node(bob), 5, 1)});
    write(account_space, me, {account::create_persona("guardian", core::Id{1}, core::Id{2}, bob.id())});
    // A group with bob and carol; another that bob has left.
    Written g = group_of(me, {&bob, &carol});
    Written left = group_of(me, {&bob});
    know(left, {&me, &bob});
    write(left, bob, {SpaceOp::leave()});
    // A copy held here for bob, one of mine that bob holds, an open offer.
    Written his = space(bob, 1);
    Written mine = space(me, 2);
    const core::Id offered{0x21};
    write(rel, me, {relationship::create_held(his.id())});
    write(rel, bob, {relationship::create_held(mine.id())});
    write(rel, bob, {group::create_offer(offered, "a", 4)});
    Written alone = space(me, 2);
    core::Core c = with({&rel, &g, &left, &his, &mine, &alone}, {&bob, &carol});

    const auto own_log = c.identity_label();
    ASSERT_TRUE(own_log);
    const velkarond::daemon::peer::Contact from_bob{bob.id(), core::Id{0xb0}};
    struct Case {
        const char* rule;
        core::Id label;
        Access want;
    };
    const std::vector<Case> cases{
        {"the contact's own log", identity_log_label(bob.id()), Access::person_log(bob.id())},
        {"this person's log", *own_log, Access::full()},
        {"the relationship space", rel.id(), Access::full()},
        {"a group it is a member of", g.id(), Access::full()},
        {"a copy held here for it", his.id(), Access::read_only()},
        {"a copy of mine it holds", mine.id(), Access::push_only()},
        {"a space it offered here", offered, Access::push_only()},
        {"a space it has left", left.id(), Access::push_only()},
        {"the log of a member it meets here", identity_log_label(carol.id()), Access::person_log(carol.id())},
        {"a space it has no part in", alone.id(), Access::refused()},
        {"a log of nobody it meets", identity_log_label(core::Id{0x77}), Access::refused()},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(velkarond::net::contact_access_of(c, own_log, from_bob, k.label), k.want) << k.rule;
    }
}

}  // namespace
