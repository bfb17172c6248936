// Groups that moved on, read from cores: the list after another device of
// the owner handed a group on (moved, to_confirm), confirming the moves,
// the note that a move was seen, and the sentences of a kept change's undo.

#include "velkarond/groups/moves.hpp"
#include "velkarond/groups/views.hpp"
#include "velkarond/tests/core_succession_world.hpp"

namespace groups_moves_test {

namespace groups = velkarond::groups;

class GroupsMoves : public Handing {
  protected:
    GroupsMoves() {
        // Member nodes, as a group made here has them.
        write(group, me, {group::create_member(me.id(), "Me", true), group::create_member(bob.id(), "Bob", true),
                          group::create_member(carol.id(), "Carol", true)});
        (void)me.add_second();
        other.emplace(device_of(me, {&group}, &me.second));
        here.emplace(device_of(me, {&group}));
    }

    // The other device hands the space on with the roles given; this one
    // receives its entries and follows.
    core::Id move(const core::Id& from, const core::Roles& roles) {
        auto done = (*other)->succeed(*other->store, from, roles);
        if (!done) {
            ADD_FAILURE() << done.error().message();
            return {};
        }
        if (!(*here)->ingest_space(from, done->old_entries)) ADD_FAILURE();
        (*here)->follow(*here->store);
        return done->successor;
    }

    // The listed group of that id, if listed.
    static std::optional<velkaron_interface::table::Group> listed(core::Core& c, const core::Id& id) {
        for (auto& g : groups::list_of(c).groups) {
            if (g.group == id) return g;
        }
        return std::nullopt;
    }

    std::optional<DataDevice> other, here;
};

TEST_F(GroupsMoves, AMoveByAnotherDeviceIsListedUntilConfirmedAndSeenOnce) {
    const core::Id next = move(group.id(), {{bob.id(), 2}});
    ASSERT_TRUE(here->open(next));
    auto g = listed(**here, next);
    ASSERT_TRUE(g) << "the successor is listed";
    EXPECT_EQ(g->was, group.id());
    ASSERT_TRUE(g->moved);
    EXPECT_EQ(g->moved->to, next);
    EXPECT_EQ(g->moved->group, group.id());
    ASSERT_TRUE(g->to_confirm);
    ASSERT_EQ(g->to_confirm->size(), 1u);
    EXPECT_EQ(g->to_confirm->at(0).to, next);
    ASSERT_TRUE(g->confirm);
    EXPECT_EQ(*g->confirm, std::vector<core::Id>{next});
    EXPECT_FALSE(listed(**here, group.id())) << "the group it moved from is not listed beside it";

    // What confirm_move answers and pushes: the entries the core wrote.
    const std::array<core::Id, 1> seen{group.id()};
    auto kept = (*here)->confirm_moves(next, seen);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->size(), 2u) << "the succeed entry and the genesis are kept";
    g = listed(**here, next);
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->to_confirm);
    EXPECT_FALSE(g->moved) << "confirming marks the move seen";

    // A move on this same device never waits: moved shows until it is seen,
    // and seeing it twice writes the notes once.
    auto own = here->core->succeed(*here->store, next, {{bob.id(), 2}, {carol.id(), 1}});
    ASSERT_TRUE(own) << own.error().message();
    g = listed(**here, own->successor);
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->to_confirm);
    ASSERT_TRUE(g->moved);
    EXPECT_EQ(g->moved->to, own->successor);
    EXPECT_EQ(g->moved->group, next);
    (*here)->moved_seen(own->successor);
    const auto notes = here->file(own->successor, "succession.json");
    const auto operations = here->fs->operations();
    (*here)->moved_seen(own->successor);
    EXPECT_EQ(here->fs->operations(), operations) << "nothing written the second time";
    EXPECT_EQ(here->file(own->successor, "succession.json"), notes);
    EXPECT_FALSE(listed(**here, own->successor)->moved);
    here->reload();
    EXPECT_FALSE(listed(**here, own->successor)->moved) << "the note outlives a restart";
}

TEST_F(GroupsMoves, TheUndoSentences) {
    DataDevice a = device_of(me, {&group});
    auto done = a->succeed(*a.store, group.id(), {{bob.id(), 2}});
    ASSERT_TRUE(done) << done.error().message();
    const core::Id to = done->successor;
    const std::string sixty_four(64, 'a');
    core::Id all_a{};
    all_a.fill(0xaa);
    struct Case {
        const char* what;
        std::optional<std::string> undo;
        std::optional<core::Id> undone;
    };
    const Case cases[] = {
        {"no undo yet", std::nullopt, std::nullopt},
        {"64 hex digits", sixty_four, all_a},
        {"63 digits", std::string(63, 'a'), std::nullopt},
        {"64 characters, not hex", std::string(63, 'a') + "g", std::nullopt},
        {"65 digits", std::string(65, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto view = groups::kept_change_of(*a, group.id(), to, c.undo);
        ASSERT_TRUE(view);
        EXPECT_TRUE(view->can_undo) << "the owner may move it on again";
        EXPECT_FALSE(view->handed_to);
        EXPECT_EQ(view->name, "Climbers");
        EXPECT_EQ(view->undone, c.undone);
        ASSERT_EQ(view->taken_out.size(), 1u);
        ASSERT_EQ(view->roles.size(), 1u);
        EXPECT_EQ(view->undo, "Undo moves Climbers on again: it adds back " + view->taken_out[0] + ", and gives " +
                                  view->roles[0].name + " back the role of member.");
    }

    // A group bob owns and hands on: only he can hand it back.
    auto ops_ = group::genesis_ops(bob.id(), "Ropes");
    ops_.push_back(SpaceOp::add_member(me.id(), 1));
    ops_.push_back(SpaceOp::add_member(carol.id(), 1));
    Written ropes = shared(bob, 4, {&bob, &me, &carol}, std::move(ops_));
    know(ropes, {&me, &bob, &carol});
    DataDevice b = device_of(bob, {&ropes});
    auto handed = b->succeed(*b.store, ropes.id(), {{me.id(), 1}});
    ASSERT_TRUE(handed) << handed.error().message();
    DataDevice mine = device_of(me, {&ropes});
    ASSERT_TRUE(mine->ingest_space(ropes.id(), handed->old_entries));
    mine->follow(*mine.store);
    ASSERT_TRUE(mine.open(handed->successor));
    const auto view = groups::kept_change_of(*mine, ropes.id(), handed->successor, std::nullopt);
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->can_undo);
    ASSERT_TRUE(view->handed_to);
    EXPECT_EQ(view->undo, "Undo cannot take Ropes back: it was handed on to " + *view->handed_to +
                              ", who holds it now. Only they can hand it back.");
    EXPECT_FALSE(groups::kept_change_of(*a, to, core::Id{7}, std::nullopt)) << "a successor not held";
}

}  // namespace groups_moves_test
