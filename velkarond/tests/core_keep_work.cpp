// Keeping the unwitnessed work of a removed device: what is selected, one
// keep per space naming only its tips, and the keeps written before a
// failed write returned and settled.

#include "velkarond/store/queries.hpp"
#include "velkarond/tests/core_world.hpp"

namespace {

class CoreKeepWork : public CoreWorld {
  protected:
    // The second device joins before any test creates a space, so its entries are written while
    // its key is still valid.
    CoreKeepWork() { me.add_second(); }

    // Without a `time` the entry carries none, which matters when work is selected by a point in
    // time.
    SealedEntry by_second(Written& w, std::vector<SpaceOp> ops_, std::optional<std::uint64_t> time) {
        return write(w, me, std::move(ops_), time, &me.second);
    }
    // Removes the second device and loads the spaces.
    core::Core removed(std::initializer_list<const Written*> spaces) {
        (void)*me.created.log.remove_key(me.device.signing, second_key());
        // The removal is in the log before the install, so the loaded core sees the second device
        // as removed. The spaces must be stored before `loaded` as well, or it would not find
        // them.
        install(me);
        for (const Written* w : spaces) store(*w);
        return loaded(me);
    }
    core::Id second_key() const { return me.second.signing.public_key(); }
    // The ids the keep written into `space` names.
    static std::vector<core::Id> kept_ids(core::Core& c, const core::WrittenKeep& keep) {
        const Space& space = *c.holders.at(keep.space).space;
        for (const core::Id& id : space.graph().sequence()) {
            const auto s = space.sealed(id);
            // The keep is found by its encoded bytes, which ties the returned record to the entry
            // really held in the space. If no entry matches, the list is empty and the caller's
            // comparison fails.
            if (!s || s->encode() != keep.bytes) continue;
            for (const SpaceOp& op : space.entry(id)->ops()) {
                if (const auto* k = op.get_if<velkaron_space::entry::SpaceOpBody::Keep>()) return k->keep;
            }
        }
        return {};
    }

    Person me;
};

TEST_F(CoreKeepWork, OneKeepPerSpaceNamesItsTipsAndCountsEveryItem) {
    Written a = space(me, 2);
    const SealedEntry a1 = by_second(a, {}, 5);
    by_second(a, {}, 6);
    // The three entries in `a` follow one another, so `a3` is the only tip and stands for the two
    // before it.
    const SealedEntry a3 = by_second(a, {}, 7);
    Written b = space(me, 2);
    const SealedEntry b1 = by_second(b, {}, 8);
    core::Core c = removed({&a, &b});
    ASSERT_EQ(c.unwitnessed_by(second_key()), 4u);

    const core::KeptWork kept = c.keep_work(second_key(), std::nullopt);
    ASSERT_FALSE(kept.error) << kept.error->message();
    // `kept` counts the items covered, 3 in `a` and 1 in `b`, although only two keeps are written
    // and each names a single id.
    EXPECT_EQ(kept.kept, 4u);
    ASSERT_EQ(kept.written.size(), 2u);
    // Keeps are written in ascending order of space id. Which of `a` and `b` comes first differs
    // from run to run, so the loop finds out by id.
    EXPECT_LT(kept.written[0].space, kept.written[1].space);
    for (const auto& keep : kept.written) {
        const bool in_a = keep.space == a.id();
        EXPECT_EQ(kept_ids(c, keep), std::vector<core::Id>{in_a ? entry_id(a, a3) : entry_id(b, b1)});
    }
    EXPECT_TRUE(c.kept_by_me_now(a.id(), second_key(), entry_id(a, a3)));
    // Only an id named by a keep answers true. `a1` is covered through `a3`, which is why the
    // count below still drops to zero.
    EXPECT_FALSE(c.kept_by_me_now(a.id(), second_key(), entry_id(a, a1)));
    EXPECT_EQ(c.unwitnessed_by(second_key()), 0u);
    auto left = c.unwitnessed_work(second_key());
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());

    // Stored: a reload counts nothing as unwitnessed either.
    EXPECT_EQ(loaded(me).unwitnessed_by(second_key()), 0u);
    // Nothing is left to select, so a repeated call succeeds without writing another keep.
    const core::KeptWork again = c.keep_work(second_key(), std::nullopt);
    EXPECT_FALSE(again.error);
    EXPECT_TRUE(again.written.empty());
}

TEST_F(CoreKeepWork, APointSelectsOlderWorkAndEveryLeaveButNeverAnEnd) {
    Written g = space(me, 4);
    const SealedEntry old = by_second(g, {}, 5);
    const SealedEntry late = by_second(g, {}, 20);
    const SealedEntry untimed = by_second(g, {}, std::nullopt);
    Written l = space(me, 4);
    const SealedEntry leave = by_second(l, {SpaceOp::leave()}, 50);
    Written s = space(me, 4);
    // Its time, 1, lies before the point used below, so only its being an end can leave it out.
    by_second(s, {SpaceOp::succeed(core::Id{7})}, 1);
    core::Core c = removed({&g, &l, &s});

    const core::KeptWork kept = c.keep_work(second_key(), 10);
    ASSERT_FALSE(kept.error) << kept.error->message();
    // With the point at 10, `old` (time 5) is selected, while `late` (20) and `untimed` are not.
    // The leave counts despite its time of 50, which makes two.
    EXPECT_EQ(kept.kept, 2u);
    ASSERT_EQ(kept.written.size(), 2u);
    EXPECT_TRUE(c.kept_by_me_now(g.id(), second_key(), entry_id(g, old)));
    EXPECT_FALSE(c.kept_by_me_now(g.id(), second_key(), entry_id(g, late)));
    EXPECT_FALSE(c.kept_by_me_now(g.id(), second_key(), entry_id(g, untimed)));
    EXPECT_TRUE(c.kept_by_me_now(l.id(), second_key(), entry_id(l, leave)));
    EXPECT_TRUE(c.holders.at(l.id()).space->has_left(me.id()));
    EXPECT_EQ(c.holders.at(s.id()).space->sealed_count(), s.entries.size()) << "an end is never kept";
}

TEST_F(CoreKeepWork, AFailedWriteReturnsAndSettlesTheKeepsWrittenBeforeIt) {
    Written a = space(me, 2);
    by_second(a, {}, 5);
    Written b = space(me, 2);
    by_second(b, {}, 6);
    core::Core c = removed({&a, &b});
    // Keeps are written in order of space id, so the smaller id is done before the failing one is
    // reached, whichever of `a` and `b` that is.
    const core::Id first = std::min(a.id(), b.id());
    const core::Id second = std::max(a.id(), b.id());
    const auto failing = core::Holder::dir(paths, second);
    // Only writes inside the folder of the second space fail, so the keep for the first one
    // reaches the disk.
    ops.fail = [&](MemOp op, const std::filesystem::path& path) -> std::optional<std::errc> {
        if (op == MemOp::Write && path.parent_path() == failing) return std::errc::no_space_on_device;
        return std::nullopt;
    };
    const std::size_t stored = c.holders.at(second).ids.size();
    const core::KeptWork kept = c.keep_work(second_key(), std::nullopt);
    ops.fail = nullptr;
    ASSERT_TRUE(kept.error);
    EXPECT_EQ(kept.error->code(), std::errc::no_space_on_device);
    // An error does not empty the result. The caller still gets the keep already written, since
    // that one is stored and has to be passed on.
    ASSERT_EQ(kept.written.size(), 1u);
    EXPECT_EQ(kept.written[0].space, first);
    EXPECT_EQ(kept.kept, 1u);
    // The failed space was read again from its folder: nothing unsaved is counted.
    EXPECT_FALSE(c.holders.at(second).unsaved);
    EXPECT_EQ(c.holders.at(second).ids.size(), stored);
    // The one item left is the entry in the second space; the first space is settled although the
    // call failed.
    EXPECT_EQ(c.unwitnessed_by(second_key()), 1u);

    auto reloaded = loaded(me);
    EXPECT_EQ(reloaded.holders.at(first).space->unwitnessed_by(second_key()), 0u);
    // The rest is kept by the next call.
    const core::KeptWork rest = c.keep_work(second_key(), std::nullopt);
    ASSERT_FALSE(rest.error);
    ASSERT_EQ(rest.written.size(), 1u);
    EXPECT_EQ(rest.written[0].space, second);
}

TEST_F(CoreKeepWork, RefusalsOfTheListWriteNothing) {
    Written a = space(me, 2);
    by_second(a, {}, 5);
    core::Core c = removed({&a});
    const auto before = ops.operations();
    const core::KeptWork refused = c.keep_work(me.device.signing.public_key(), std::nullopt);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->message(), "that device is still one of yours: its work counts as it is");
    EXPECT_TRUE(refused.written.empty());
    // The refusal comes before any file is touched, which the unchanged count of operations shows.
    EXPECT_EQ(ops.operations(), before);
    // A default core has neither identity nor files, so the identity has to be checked before
    // anything else is used.
    core::Core none;
    EXPECT_EQ(none.keep_work(second_key(), std::nullopt).error->message(), "this device has no identity yet");
}

}  // namespace
