// Moves of a group made by another of the person's devices: waiting until
// this device keeps what that device signed, and confirmed in parts.

#include "velkarond/tests/core_succession_world.hpp"

namespace {

class CoreMoves : public Handing {
  protected:
    CoreMoves() {
        (void)me.add_second();
        other.emplace(device_of(me, {&group}, &me.second));
        here.emplace(device_of(me, {&group}));
    }

    // The other device hands the space on; this one receives the entries and follows.
    core::Id move(const core::Id& from) {
        auto done = (*other)->succeed(*other->store, from, both());
        if (!done) {
            ADD_FAILURE() << done.error().message();
            return {};
        }
        if (!(*here)->ingest_space(from, done->old_entries)) ADD_FAILURE();
        return done->successor;
    }

    std::optional<DataDevice> other, here;
};

TEST_F(CoreMoves, TwoMovesByAnotherDeviceWaitUntilKept) {
    const core::Id p1 = move(group.id());
    const core::Id g = move(p1);
    (*here)->follow(*here->store);
    ASSERT_TRUE(here->holder(g).space);
    const std::vector<core::Move> both_moves{{p1, g}, {group.id(), p1}};
    EXPECT_EQ((*here)->moves_to_confirm(g), both_moves);
    // Moves made by a device never wait there.
    EXPECT_TRUE((*other)->moves_to_confirm(g).empty());
    auto keep = (*other)->keep_succession_to(p1, g);
    ASSERT_TRUE(keep);
    EXPECT_TRUE(keep->empty());

    // Confirming one of them keeps its two entries and leaves the flag.
    const std::array first{core::Move{p1, g}};
    auto kept = (*here)->confirm_moves_to(g, first);
    ASSERT_TRUE(kept) << kept.error().message();
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].space, p1);
    EXPECT_EQ((*kept)[1].space, g);
    EXPECT_EQ((*here)->moves_to_confirm(g), (std::vector<core::Move>{{group.id(), p1}}));
    EXPECT_FALSE(here->holder(g).notes.moved_seen);

    // The rest, by the predecessor the person saw.
    const std::array<core::Id, 1> seen{group.id()};
    kept = (*here)->confirm_moves(g, seen);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->size(), 2u);
    EXPECT_TRUE((*here)->moves_to_confirm(g).empty());
    EXPECT_TRUE(here->holder(g).notes.moved_seen);
    here->reload();
    EXPECT_TRUE(here->holder(g).notes.moved_seen);
    EXPECT_TRUE((*here)->moves_to_confirm(g).empty());
    kept = (*here)->confirm_moves_to(g, {});
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->empty());
}

TEST_F(CoreMoves, KeepingTheSuccessionsOfADevice) {
    const core::Id p1 = move(group.id());
    (*here)->follow(*here->store);
    auto kept = (*here)->keep_successions_of(me.second.signing.public_key());
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_TRUE((*here)->moves_to_confirm(p1).empty());
    EXPECT_EQ((*here)->keep_succession(p1).error().message(), "nothing stands in its place");
    EXPECT_EQ((*here)->keep_succession_to(group.id(), core::Id{}).error().message(),
              "that succession is not this person's");
}

TEST_F(CoreMoves, TheWalkStopsAfterSixtyFourSteps) {
    core::Id last = group.id();
    for (int i = 0; i < 66; ++i) last = move(last);
    for (int i = 0; i < 6; ++i) (*here)->follow(*here->store);
    ASSERT_TRUE(here->holder(last).space);
    EXPECT_EQ((*here)->moves_to_confirm(last).size(), 64u);
}

}  // namespace
