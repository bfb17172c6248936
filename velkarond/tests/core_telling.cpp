// What a space tells: the rule for writing the reach unasked, and the
// facts the core gathers for it about strangers and trusted contacts.

#include "velkarond/tests/core_people.hpp"

namespace {

class CoreTelling : public CorePeople {};

TEST(CoreTellingRule, SetsUnaskedStepByStep) {
    // Joined, no strangers, no said-no, a reach set: the served-mailbox facts decide.
    core::Telling base;
    base.joined = true;
    base.reach_set = true;
    base.served_unnamed = true;
    base.served_without_proofs = true;
    struct Case {
        const char* what;
        void (*change)(core::Telling&);
        bool want;
    };
    const Case cases[] = {
        {"not joined", [](core::Telling& t) { t.joined = false; }, false},
        {"a stranger", [](core::Telling& t) { t.strangers = {core::Id{1}}; }, false},
        {"said no", [](core::Telling& t) { t.said_no = true; }, false},
        {"no reach yet", [](core::Telling& t) { t.reach_set = false; }, true},
        {"no reach yet beside a stranger", [](core::Telling& t) { t.reach_set = false; t.strangers = {core::Id{1}}; }, false},
        {"served mailboxes all named", [](core::Telling& t) { t.served_unnamed = false; }, false},
        {"a served mailbox refused", [](core::Telling& t) { t.served_refused = true; }, false},
        {"every served mailbox gives proofs", [](core::Telling& t) { t.served_without_proofs = false; }, true},
        {"without proofs, untrusted", [](core::Telling&) {}, false},
        {"without proofs, all trusted", [](core::Telling& t) { t.among_trusted = true; }, true},
    };
    for (const Case& c : cases) {
        core::Telling t = base;
        c.change(t);
        EXPECT_EQ(t.sets_unasked(), c.want) << c.what;
    }
    EXPECT_FALSE(core::Telling{}.sets_unasked());
}

TEST_F(CoreTelling, AStrangerPresentMeansNothingIsSetUnasked) {
    Written rel = relationship_of(me, bob);
    add_contact(bob, rel.id());
    Written with_stranger = group_of(me, {&bob, &carol});
    Written among_friends = group_of(me, {&bob});
    core::Core c = with({&rel, &with_stranger, &among_friends}, {&bob, &carol});

    const core::Telling t = c.telling(with_stranger.id());
    EXPECT_EQ(t.strangers, std::vector<core::Id>{carol.id()});
    EXPECT_TRUE(t.joined);
    EXPECT_FALSE(t.reach_set);
    EXPECT_FALSE(t.among_trusted);
    EXPECT_FALSE(t.sets_unasked());

    // With no value in the reach node yet, a joined space among contacts sets it.
    const core::Telling friends = c.telling(among_friends.id());
    EXPECT_TRUE(friends.strangers.empty());
    EXPECT_TRUE(friends.joined && !friends.reach_set && !friends.reach_named && !friends.relationship);
    EXPECT_TRUE(friends.among_trusted);
    EXPECT_TRUE(friends.sets_unasked());
    EXPECT_TRUE(c.telling(rel.id()).relationship);

    // Nothing is told of a space not held, or without an identity.
    EXPECT_EQ(c.telling(core::Id{4}), core::Telling{});
    EXPECT_EQ(core::Core{}.telling(rel.id()), core::Telling{});
    // No reach named here: no group names hosts to bob, and no own entry is due.
    EXPECT_TRUE(c.groups_naming_hosts_to(bob.id()).empty());
    EXPECT_FALSE(c.own_entry_due(among_friends.id(), false, {}));
}

// The account read once answers each question about a space as reading it
// again does: spaces shared with a contact, with a stranger, offered and
// joined by the account's record, offered only, declined, and not held;
// with the account and without it.
TEST_F(CoreTelling, TheAccountReadOnceAnswersAsReadingItAgain) {
    Written rel = relationship_of(me, bob);
    add_contact(bob, rel.id());
    Written with_stranger = group_of(me, {&bob, &carol});
    Written among_friends = group_of(me, {&bob});
    Written recorded = group_of(bob, {&me});
    Written offered = group_of(bob, {&me, &carol});
    Written declined = group_of(carol, {&me});
    write(account_space, me,
          {account::create_space(recorded.id(), "joined"), account::create_declined(declined.id(), "no")});
    core::Core c = with({&rel, &with_stranger, &among_friends, &recorded, &offered, &declined}, {&bob, &carol});
    ASSERT_EQ(c.account_id(), account_space.id());
    ASSERT_TRUE(c.is_joined(recorded.id()));
    ASSERT_FALSE(c.is_joined(offered.id()));
    ASSERT_TRUE(c.note_last_call(recorded.id(), core::succession::LastCall{std::string(32, 'a'), std::string(16, 'b'),
                                                                           "Walk", "ended", 3}));
    ASSERT_TRUE(c.last_call_typed(recorded.id()));
    const std::vector<std::pair<const char*, core::Id>> spaces{
        {"the relationship", rel.id()},    {"a stranger in it", with_stranger.id()},
        {"among friends", among_friends.id()}, {"joined by the record", recorded.id()},
        {"offered", offered.id()},         {"declined", declined.id()},
        {"not held", core::Id{4}},
    };
    const auto same = [&](const char* when) {
        const core::AccountReads reads = c.account_reads();
        EXPECT_EQ(reads.holder, c.account()) << when;
        for (const auto& [what, id] : spaces) {
            EXPECT_EQ(c.telling(id, reads), c.telling(id)) << when << ": " << what;
            EXPECT_EQ(c.is_joined(id, reads), c.is_joined(id)) << when << ": " << what;
            EXPECT_EQ(c.not_contacts_in(id, reads.contacts), c.not_contacts_in(id)) << when << ": " << what;
            EXPECT_EQ(c.among_trusted(id, reads.contacts), c.among_trusted(id)) << when << ": " << what;
            EXPECT_EQ(c.chain_in(reads.spaces, id), c.chain(id)) << when << ": " << what;
            EXPECT_EQ(c.last_call_typed(id, reads.spaces), c.last_call_typed(id)) << when << ": " << what;
        }
    };
    same("with the account");
    c.forget_space(account_space.id());
    ASSERT_EQ(c.account(), nullptr);
    same("without it");
}

TEST_F(CoreTelling, ARefusedRecordBesideOneThatIsNot) {
    Written rel = relationship_of(me, bob);
    add_contact(bob, rel.id());
    write(account_space, me, {account::set_field(contact_node(bob), 8, 1)});
    Written g = group_of(me, {&bob});
    core::Core refused = with({&rel, &g}, {&bob});
    EXPECT_EQ(refused.not_contacts_in(g.id()), std::vector<core::Id>{bob.id()});
    EXPECT_FALSE(refused.among_trusted(g.id()));
    EXPECT_EQ(refused.telling(g.id()).strangers, std::vector<core::Id>{bob.id()});

    // A second record that is not refused makes bob a trusted contact again.
    add_contact(bob, rel.id());
    core::Core again = with({&rel, &g}, {&bob});
    EXPECT_TRUE(again.telling(g.id()).strangers.empty());
    EXPECT_TRUE(again.among_trusted(g.id()));
    // One untrusted, unrefused record counts as a contact but not as trusted.
    write(account_space, me, {account::set_field(contact_node(bob), 8, 1)});
    add_contact(bob, rel.id(), false);
    core::Core untrusted = with({&rel, &g}, {&bob});
    EXPECT_TRUE(untrusted.telling(g.id()).strangers.empty());
    EXPECT_FALSE(untrusted.among_trusted(g.id()));
}

TEST_F(CoreTelling, ReachNamedInAGroupAndTheOwnEntryDue) {
    Written rel = relationship_of(me, bob);
    add_contact(bob, rel.id());
    Written g = group_of(me, {&bob});
    // This device's host key: the X25519 part of its link key.
    const core::Id own_host = me.device.hybrid.public_key().x25519();
    relationship::Reach here{{}, own_host, {1}, {}};
    relationship::Reach elsewhere{{}, core::Id{9}, {2}, {}};
    write(g, me, {relationship::set_reach(me.id(), std::array{here, elsewhere})});
    core::Core c = with({&rel, &g}, {&bob});
    EXPECT_EQ(c.own_host_key(), own_host);

    const core::Telling t = c.telling(g.id());
    EXPECT_TRUE(t.reach_named && t.reach_set && !t.reach_conflict && !t.yes_kept);
    EXPECT_EQ(c.groups_naming_hosts_to(bob.id()), std::vector<core::Id>{g.id()});
    EXPECT_TRUE(c.groups_naming_hosts_to(carol.id()).empty());
    // This device serves no mailbox: its own record is withdrawn.
    auto due = c.own_entry_due(g.id(), false, {});
    ASSERT_TRUE(due);
    EXPECT_EQ(*due, std::vector<relationship::Reach>{elsewhere});
    // While serving the mailbox changes a copy of the list; the changed copy is due.
    int asked = 0;
    relationship::Reach renewed = here;
    renewed.token.fill(5);
    core::KeptCurrent current = [&](std::vector<relationship::Reach>& reach, const core::Id& host,
                                    std::span<const core::Token> tokens) {
        ++asked;
        if (reach.size() != 2 || host != own_host || !tokens.empty()) return false;
        reach[0].token = renewed.token;
        return true;
    };
    EXPECT_EQ(c.own_entry_due(g.id(), true, current), (std::vector<relationship::Reach>{renewed, elsewhere}));
    EXPECT_EQ(c.reach_of(g.id(), me.id()), (std::vector<relationship::Reach>{here, elsewhere}))
        << "the held list is not changed";
    EXPECT_FALSE(c.own_entry_due(g.id(), true, [](auto&, auto&, auto) { return false; }));
    EXPECT_EQ(asked, 1);
}

}  // namespace
