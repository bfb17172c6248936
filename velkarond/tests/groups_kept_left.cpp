// Read from cores: the undo sentence of a kept change that took out two
// members and raised a third, and which groups one left may be come back to.

#include <set>

#include "space/relationship.hpp"
#include "velkarond/groups/moves.hpp"
#include "velkarond/tests/core_succession_world.hpp"

namespace groups_kept_left_test {

namespace groups = velkarond::groups;

// Builds on the people and device helpers of Handing. Both tests write a group's entries first,
// load them into a device, and then ask the groups functions what that device's core shows.
class GroupsKeptLeft : public Handing {
  protected:
    // A group bob owns, with me at `my_role` and carol a member.
    Written bobs(const char* name, std::uint64_t my_role) {
        auto ops_ = group::genesis_ops(bob.id(), name);
        ops_.push_back(SpaceOp::add_member(me.id(), my_role));
        ops_.push_back(SpaceOp::add_member(carol.id(), 1));
        Written w = shared(bob, 4, {&bob, &me, &carol}, std::move(ops_));
        know(w, {&me, &bob, &carol});
        write(w, me, relationship::leave_ops(me.id()));
        return w;
    }

    Person dave;
};

TEST_F(GroupsKeptLeft, TheUndoOfTwoTakenOutAndOneRaisedNamesThemAllInOneSentence) {
    auto ops_ = group::genesis_ops(me.id(), "Ridge");
    for (const Person* p : {&bob, &carol, &dave}) ops_.push_back(SpaceOp::add_member(p->id(), 1));
    Written ridge = shared(me, 4, {&me, &bob, &carol, &dave}, std::move(ops_));
    know(ridge, {&me, &bob, &carol, &dave});
    write(ridge, me, {group::create_member(me.id(), "Me", true), group::create_member(bob.id(), "Bob", true),
                      group::create_member(carol.id(), "Carol", true), group::create_member(dave.id(), "Dave", true)});
    DataDevice d = device_of(me, {&ridge});
    // Dave's entries go straight into the device's file system, so the reload has to follow for
    // the core to read them before the hand-over names him.
    d.fs->put(d.paths.others() / hex(dave.id()), framed(dave.entries()));
    d.reload();
    // The list names only Dave, going from role 1 to role 2. Bob and Carol count as taken out
    // because they are missing from it.
    auto done = d->succeed(*d.store, ridge.id(), {{dave.id(), 2}});
    ASSERT_TRUE(done) << done.error().message();

    const auto view = groups::kept_change_of(*d, ridge.id(), done->successor, std::nullopt);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->can_undo);
    EXPECT_FALSE(view->undone);
    // Stops the test here on any other count, since the lines below index both elements.
    ASSERT_EQ(view->taken_out.size(), 2u);
    // Compared as sets, so either order of the two names passes.
    EXPECT_EQ((std::set<std::string>{view->taken_out[0], view->taken_out[1]}), (std::set<std::string>{"Bob", "Carol"}))
        << "the taken out keep their names from the group they were in";
    ASSERT_EQ(view->roles.size(), 1u);
    EXPECT_EQ(view->roles[0].name, "Dave");
    EXPECT_EQ(view->roles[0].from, "member");
    EXPECT_EQ(view->roles[0].to, "admin");
    // The names are taken from the view in its own order, so the sentence must follow that order
    // too. With Bob first it reads "adds back Bob, Carol, and gives Dave back the role of member."
    EXPECT_EQ(view->undo, "Undo moves Ridge on again: it adds back " + view->taken_out[0] + ", " + view->taken_out[1] +
                              ", and gives Dave back the role of member.");
}

TEST_F(GroupsKeptLeft, OnlyGroupsLeftAsAnAdminThatStillStandAreLeftToComeBackTo) {
    Written as_admin = bobs("Ropes", 2);
    Written as_member = bobs("Knots", 1);
    // Left as an admin, like Ropes, so only its ending can keep it off the list.
    Written ended = bobs("Cliffs", 2);
    // Bob hands Cliffs on without me: it ends here, with nothing in its place.
    DataDevice b = device_of(bob, {&ended});
    auto handed = b->succeed(*b.store, ended.id(), {{carol.id(), 1}});
    ASSERT_TRUE(handed) << handed.error().message();

    DataDevice mine = device_of(me, {&as_admin, &as_member, &ended, &group});
    // This device was built from Cliffs as it stood before the hand-over, so it learns of the
    // ending from Bob's old entries.
    ASSERT_TRUE(mine->ingest_space(ended.id(), handed->old_entries));
    mine->follow(*mine.store);
    // These two checks make sure Cliffs has ended and my leaving Knots was read; otherwise their
    // absence below would prove nothing.
    ASSERT_TRUE(mine.space(ended.id()).ended());
    ASSERT_TRUE(mine.space(as_member.id()).has_left(me.id()));

    std::vector<std::string> names;
    for (const auto& g : groups::left_groups(*mine, me.id())) {
        EXPECT_FALSE(g.joined);
        names.push_back(g.name);
    }
    EXPECT_EQ(names, std::vector<std::string>{"Ropes"})
        << "not a group left as a plain member, one that ended, or one still in";
    // The same core is asked about another person, so the answer must depend on the id passed in.
    EXPECT_TRUE(groups::left_groups(*mine, carol.id()).empty()) << "carol left none";
}

}  // namespace groups_kept_left_test
