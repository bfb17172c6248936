// Making relationship, group and application spaces, checking a
// relationship another device made, and adding members.

#include "velkarond/tests/core_people.hpp"

namespace {

// Puts a loaded core through judging a space another device made and making spaces itself. The
// first test hands encoded genesis entries to check_relationship: a refusal must leave no holder
// behind, an acceptance an open space. The second test is one sequence whose steps build on each
// other, since the group made in it is later enlarged and read again through the same reference.
class CoreMakeSpaces : public CorePeople {};

TEST_F(CoreMakeSpaces, OnlyASpaceBetweenTheTwoPassesTheCheck) {
    auto add = [](const Person& p, std::uint32_t role) { return SpaceOp::add_member(p.id(), role); };
    struct Case {
        const char* what;
        const Person* author;
        std::uint64_t kind;
        std::vector<SpaceOp> genesis;
    };
    // Each row departs from a good relationship in one respect: a member too many, another role, a
    // missing add, a foreign author or another kind.
    const Case refused[] = {
        {"a third member", &bob, 3, {add(bob, 1), add(me, 1), add(carol, 1)}},
        {"role 2", &bob, 3, {add(bob, 1), add(me, 2)}},
        {"a single add", &bob, 3, {add(me, 1)}},
        {"a third person's", &carol, 3, {add(bob, 1), add(me, 1)}},
        {"kind 4", &bob, 4, {add(bob, 1), add(me, 1)}},
    };
    core::Core c = with({}, {&bob, &carol});
    for (const Case& k : refused) {
        // me is among the recipients in every row, so the epoch key is wrapped for this person too
        // and a refusal cannot be put down to a missing key.
        Written w = shared(*k.author, k.kind, {k.author, &me, &bob}, k.genesis);
        auto checked = c.check_relationship(w.made.genesis.encode(), bob.id());
        ASSERT_FALSE(checked) << k.what;
        EXPECT_EQ(checked.error().message(), "that is not a space between the two of you") << k.what;
        EXPECT_FALSE(c.holders.contains(w.id())) << k.what;
    }
    EXPECT_FALSE(c.check_relationship(text_bytes("no entry"), bob.id()));
    Written theirs = relationship_of(bob, me);
    // A good genesis, refused because no log is stored for id 3. It stays unheld, as the next
    // check still reports it as new.
    EXPECT_EQ(c.check_relationship(theirs.made.genesis.encode(), core::Id{3}).error().message(),
              "their identity log is not here");

    // Made by either side; taken in once, then found held.
    auto first = c.check_relationship(theirs.made.genesis.encode(), bob.id());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, (core::RelationshipCheck{false, false, theirs.id()}));
    ASSERT_TRUE(c.holders.contains(theirs.id()));
    EXPECT_TRUE(c.holders.at(theirs.id()).space);
    EXPECT_EQ(*c.check_relationship(theirs.made.genesis.encode(), bob.id()),
              (core::RelationshipCheck{true, false, theirs.id()}));
    // A second space between the same two is taken in beside the first. The middle flag is set
    // because me wrote it.
    Written mine = relationship_of(me, bob);
    EXPECT_EQ(*c.check_relationship(mine.made.genesis.encode(), bob.id()),
              (core::RelationshipCheck{false, true, mine.id()}));
}

TEST_F(CoreMakeSpaces, RelationshipsAndGroupsMadeHere) {
    core::Core c = with({}, {&bob});
    EXPECT_EQ(c.create_relationship(carol.id()).error().message(), "their identity log has no encryption key");
    auto made = c.create_relationship(bob.id());
    ASSERT_TRUE(made) << made.error().message();
    const Space* rel = core::open_in(c.holders, made->space);
    ASSERT_TRUE(rel);
    EXPECT_TRUE(rel->kind().is(3));
    EXPECT_EQ(rel->validity().identities().size(), 2u);
    // bob can take the genesis as a space between the two of us.
    auto decoded = SealedEntry::decode(made->genesis);
    ASSERT_TRUE(decoded);
    const std::vector bobs{bob.created.identity_key};
    EXPECT_TRUE(Space::open_genesis(*decoded, bobs, bob.log().state()));

    // A first member without a log here: nothing is made.
    const std::size_t held = c.holders.size();
    // bob's log is here and carol's is not: one member without a log refuses the whole list.
    const core::GroupMember missing[] = {{bob.id(), "Bob"}, {carol.id(), "Carol"}};
    EXPECT_EQ(c.create_group_with("walks", "Me", missing, false).error().message(),
              "their identity log has no encryption key");
    EXPECT_EQ(c.holders.size(), held);

    auto alone = c.create_group_with("walks", "Me", {}, false);
    ASSERT_TRUE(alone);
    // A space's id is also the id of its genesis entry, so one value finds both. g refers to the
    // held space itself and shows the later add.
    const Space& g = *c.holders.at(*alone).space;
    const auto* genesis = g.entry(*alone);
    ASSERT_TRUE(genesis);
    // After the start: the owner's add, the conversation, the owner's member node.
    ASSERT_EQ(genesis->ops().size(), 4u);
    EXPECT_TRUE(genesis->ops()[1].is<velkaron_space::entry::SpaceOpBody::Add>());
    EXPECT_EQ(group::name(g), "walks");
    ASSERT_EQ(group::members(g).size(), 1u);

    const core::GroupMember one[] = {{bob.id(), "Bob"}};
    EXPECT_EQ(c.add_to_group(core::Id{4}, one).error().message(), "space not held");
    EXPECT_EQ(c.add_to_group(*alone, missing).error().message(), "their identity log has no encryption key");
    auto added = c.add_to_group(*alone, one);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(g.role_of(bob.id()), 1u);
    EXPECT_EQ(group::members(g).size(), 2u);

    const core::Id app{0xAB};
    auto app_space = c.create_app_space(app, {});
    ASSERT_TRUE(app_space);
    const Space& a = *c.holders.at(*app_space).space;
    EXPECT_TRUE(a.kind() == NodeKind::named(app));
    EXPECT_EQ(a.role_of(me.id()), 3u);
    // The role comes from the caller here, while add_to_group gave bob role 1 unasked.
    EXPECT_TRUE(c.add_to_space(*app_space, std::array<core::Id, 1>{bob.id()}, 0));
    EXPECT_EQ(a.role_of(bob.id()), 0u);
    EXPECT_EQ(core::Core{}.create_app_space(app, {}).error().message(), "this device has no identity yet");
}

}  // namespace
