// Crashes at every file operation of handing on, following and carrying
// over: every image the crash leaves loads, and following from it reaches
// the same end as the run that was not cut short.

#include <functional>

#include "velkarond/tests/core_succession_world.hpp"

namespace {

// Runs one core call on copies of a prepared device, cut off after each possible number of file
// operations, and checks a core loaded from what the cut left. The action's result is thrown away,
// since a cut call may fail. The check then repeats the interrupted work on the loaded core, so it
// has to hold when nothing was stored, when part was, and after the final run that was not cut.
// The prepared device is only copied, so each round starts from the same files.
class CoreSuccessionCrash : public Handing {
  protected:
    // The entry whose id is the space's own is skipped, so a founder's count does not include the
    // start of the space. Ids without a held entry are passed over.
    std::size_t authored_in(DataDevice& d, const core::Id& space_id, const core::Id& who) {
        std::size_t count = 0;
        const Space& space = d.space(space_id);
        for (const core::Id& id : space.graph().sequence()) {
            const auto* e = space.entry(id);
            if (e && id != space_id && e->author() == who) ++count;
        }
        return count;
    }
};

TEST_F(CoreSuccessionCrash, Succeed) {
    write(group, me, {note("before")});
    DataDevice a = device_of(me, {&group});
    crash_everywhere(
        a, [&](DataDevice& d) { (void)d->succeed(*d.store, group.id(), both()); },
        [&](DataDevice& d) {
            // The loaded copy starts with an empty object store, so follow has to work from the
            // files alone. It runs before the successor is read, because a cut may have left the
            // hand-on half done.
            d->follow(*d.store);
            auto named = d.space(group.id()).successor();
            if (!named) {
                // Nothing names a successor: handing on again makes one.
                auto done = d->succeed(*d.store, group.id(), both());
                ASSERT_TRUE(done) << done.error().message();
                named = done->successor;
            }
            ASSERT_TRUE(d->holders.contains(*named));
            ASSERT_TRUE(d.holder(*named).space);
            EXPECT_FALSE(d->awaits_initial(*named));
            const auto initial = d.file(*named, "initial-state.bin");
            ASSERT_TRUE(initial);
            // A member following from this image, with both logs as a peer
            // offers them, reaches the same successor.
            DataDevice b = device_of(bob, {&group});
            // Bob's device has its own files and store, so what it reaches comes from these
            // records and not from the state file compared below.
            ASSERT_TRUE(b->ingest_space(group.id(), records_of(d, group.id())));
            ASSERT_TRUE(b->ingest_space(*named, records_of(d, *named)));
            b->follow(*b.store);
            ASSERT_TRUE(b->holders.contains(*named));
            EXPECT_TRUE(b.holder(*named).space);
            EXPECT_EQ(b.file(*named, "initial-state.bin"), initial);
        });
}

TEST_F(CoreSuccessionCrash, TakeInitialMarksUncheckedBeforeTheStateIsOnDisk) {
    DataDevice a = device_of(me, {&group});
    auto done = a->succeed(*a.store, group.id(), both());
    ASSERT_TRUE(done);
    const core::Id n = done->successor;
    const Bytes initial = *a.file(n, "initial-state.bin");
    DataDevice c = device_of(carol, {});
    // Carol holds neither space beforehand. The new entries alone give her a holder that still
    // waits for its initial state.
    ASSERT_TRUE(c->ingest_space(n, done->new_entries));
    crash_everywhere(
        c, [&](DataDevice& d) { (void)d->take_initial(n, initial); },
        [&](DataDevice& d) {
            // A state taken from a peer is never on disk without the mark.
            if (d.file(n, "initial-state.bin")) {
                EXPECT_TRUE(d.holder(n).notes.unchecked);
            }
            // After an early cut the state is still awaited and is offered again; after a late one
            // it is in place, and this step is skipped.
            if (d->awaits_initial(n)) {
                ASSERT_TRUE(d->take_initial(n, initial));
            }
            EXPECT_TRUE(d.holder(n).notes.unchecked);
            EXPECT_FALSE(d->awaits_initial(n));
        });
}

TEST_F(CoreSuccessionCrash, Follow) {
    write(group, me, {note("before")});
    DataDevice a = device_of(me, {&group});
    auto done = a->succeed(*a.store, group.id(), both());
    ASSERT_TRUE(done);
    const core::Id n = done->successor;
    DataDevice b = device_of(bob, {&group});
    // Bob gets the old space's entries and nothing of the new space, so follow has to produce the
    // successor and its state itself.
    ASSERT_TRUE(b->ingest_space(group.id(), done->old_entries));
    crash_everywhere(
        b, [&](DataDevice& d) { (void)d->follow(*d.store); },
        [&](DataDevice& d) {
            d->follow(*d.store);
            ASSERT_TRUE(d->holders.contains(n));
            ASSERT_TRUE(d.holder(n).space);
            EXPECT_FALSE(d->awaits_initial(n));
            EXPECT_EQ(d.file(n, "initial-state.bin"), a.file(n, "initial-state.bin"));
            EXPECT_FALSE(d.holder(group.id()).notes.verdict);
            EXPECT_EQ(d->current(group.id()), n);
        });
}

TEST_F(CoreSuccessionCrash, SendAgain) {
    DataDevice a = device_of(me, {&group});
    DataDevice b = device_of(bob, {&group});
    // This entry stays on bob's device: the hand-on below is made by a device that has not seen
    // it, which leaves exactly one entry uncarried.
    auto late = b->write_entry(group.id(), {note("late", 3)});
    ASSERT_TRUE(late);
    auto done = a->succeed(*a.store, group.id(), both());
    ASSERT_TRUE(done);
    const core::Id n = done->successor;
    ASSERT_TRUE(b->ingest_space(group.id(), done->old_entries));
    b->follow(*b.store);
    ASSERT_EQ(b->uncarried(n).size(), 1u);
    crash_everywhere(
        b, [&](DataDevice& d) { (void)d->send_again(n); },
        [&](DataDevice& d) {
            d->follow(*d.store);
            auto sent = d->send_again(n);
            ASSERT_TRUE(sent) << sent.error().message();
            // One, not two: an entry stored just before the cut must not be written again by the
            // repeated call, nor be lost if the cut came earlier.
            EXPECT_EQ(authored_in(d, n, bob.id()), 1u);
            EXPECT_TRUE(d->uncarried(n).empty());
            EXPECT_TRUE(d.holder(n).notes.pending.empty());
        });
}

}  // namespace
