// The keeps written after a recovery: leaves of forgotten devices, their
// earlier keeps, and the person's work in spaces the guardians gave back.

#include "velkarond/tests/core_people.hpp"

namespace {

using velkaron_space::entry::SpaceEntry;
using velkaron_space::entry::SpaceOpBody;

class CoreRecoveryKeeps : public CorePeople {
  protected:
    const core::Id second_key() const { return me.second.signing.public_key(); }
    // The forgotten device is removed from the identity after its work.
    void forget_second() { (void)*me.created.log.remove_key(me.device.signing, second_key()); }
    // The (device, ids) of the keep op a written keep carries.
    static std::pair<core::Id, std::vector<core::Id>> keep_in(const core::Core& c, const core::KeepWritten& kept) {
        auto sealed = SealedEntry::decode(kept.second);
        if (!sealed) std::abort();
        const Space& space = *c.holders.at(kept.first).space;
        for (const auto& ref : space.sealed_entries().forms) {
            if (ref.sealed.sealed_id() != sealed->sealed_id()) continue;
            for (const SpaceOp& op : space.entry(ref.id)->ops()) {
                if (const auto* k = op.get_if<SpaceOpBody::Keep>()) return {k->device, k->keep};
            }
        }
        std::abort();
    }
    // The space's epochs.json, gone from disk and memory until a settle writes it again.
    void unsettle(core::Core& c, const core::Id& space_id) {
        c.holders.at(space_id).epochs.clear();
        (void)ops.unlink(core::Holder::dir(paths, space_id) / "epochs.json");
    }
    bool settled(const core::Id& space_id) const {
        return ops.exists(core::Holder::dir(paths, space_id) / "epochs.json");
    }
};

TEST_F(CoreRecoveryKeeps, LeavesOfForgottenDevices) {
    me.add_second();
    Written left = group_of(bob, {&me});
    know(left, {&me, &bob});
    const auto leave = write(left, me, relationship::leave_ops(me.id()), 2, &me.second);
    // A leave in the same entry as the device's own hand-on is not kept.
    Written ended = group_of(me, {&bob});
    know(ended, {&me, &bob});
    auto ops_ = relationship::leave_ops(me.id());
    ops_.push_back(SpaceOp::succeed(core::Id{0x55}));
    write(ended, me, ops_, 2, &me.second);
    forget_second();
    core::Core c = with({&left, &ended}, {&bob});

    const std::array lost{second_key(), me.device.signing.public_key()};
    auto kept = c.keep_leaves(lost);
    ASSERT_TRUE(kept) << kept.error().message();
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].first, left.id());
    EXPECT_EQ(keep_in(c, (*kept)[0]), std::make_pair(second_key(), std::vector<core::Id>{entry_id(left, leave)}));
    EXPECT_FALSE(c.holders.at(left.id()).space->validity().pending.contains(entry_id(left, leave)));
    // Run again, nothing is left to keep.
    auto again = c.keep_leaves(lost);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    // Devices still in effect play no part; no identity, no keeps.
    EXPECT_TRUE(c.keep_leaves(std::array<core::Id, 1>{me.device.signing.public_key()})->empty());
    EXPECT_EQ(core::Core{}.keep_leaves(lost).error().message(), "this device has no identity yet");
}

TEST_F(CoreRecoveryKeeps, EarlierKeepsAreUnitedWithoutReduction) {
    me.add_second();
    const auto third = velkaron_identity::log::DeviceKeys::generate();
    (void)*me.created.log.add_key(me.device.signing, third.request(me.id(), Power::Device), &me.created.identity_key);
    Written w = space(me, 2);
    const auto a = write(w, me, {}, 2, &third);
    const auto b = write(w, me, {}, 3, &third);
    const core::Id third_key = third.signing.public_key();
    (void)*me.created.log.remove_key(me.device.signing, third_key);
    const core::Id ia = entry_id(w, a), ib = entry_id(w, b);
    // The second device kept the third's work in two entries whose lists overlap,
    // and once named itself, which does not count.
    auto keep = [&](std::vector<core::Id> ids, const core::Id& device) {
        auto kept = w.made.space.write_keeps(me.log(), me.second.signing, {SpaceOp::keep(device, ids)});
        if (!kept) std::abort();
        w.entries.push_back(kept->sealed);
    };
    keep({ib, ia}, third_key);
    keep({ib}, third_key);
    keep({ia}, second_key());
    forget_second();
    core::Core c = with({&w});

    const std::array<core::Id, 1> lost{second_key()};
    auto kept = c.keep_earlier_keeps(lost);
    ASSERT_TRUE(kept) << kept.error().message();
    ASSERT_EQ(kept->size(), 1u);
    std::vector<core::Id> both{ia, ib};
    std::ranges::sort(both);
    // b lies after a, and both stay.
    EXPECT_EQ(keep_in(c, (*kept)[0]), std::make_pair(third_key, both));
    // The earlier keeps stay unwitnessed, but this device wrote them again.
    auto again = c.keep_earlier_keeps(lost);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

TEST_F(CoreRecoveryKeeps, GivenBackWorkKeptToItsTips) {
    me.add_second();
    Written w = space(me, 2);
    const auto a = write(w, me, {}, 2, &me.second);
    const auto b = write(w, me, {}, 3, &me.second);
    forget_second();
    Written untouched = space(me, 2);
    Written not_open = space(bob, 2);
    core::Core c = with({&w, &untouched, &not_open});
    unsettle(c, untouched.id());

    // Listed twice, kept once; a space not held is skipped.
    const std::array given{w.id(), w.id(), untouched.id(), core::Id{7}, not_open.id()};
    auto kept = c.keep_given_back(given);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_FALSE(kept->error);
    ASSERT_EQ(kept->written.size(), 1u);
    EXPECT_EQ(keep_in(c, kept->written[0]), std::make_pair(second_key(), std::vector<core::Id>{entry_id(w, b)}));
    EXPECT_FALSE(c.holders.at(w.id()).space->validity().pending.contains(entry_id(w, a)));
    // Every held space of the list is settled, written to or not.
    EXPECT_TRUE(settled(untouched.id()));
    auto again = c.keep_given_back(given);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->written.empty());
}

TEST_F(CoreRecoveryKeeps, AFailedWriteKeepsWhatWasWrittenAndSettlesIt) {
    me.add_second();
    Written first = space(me, 2);
    Written second = space(me, 2);
    write(first, me, {}, 2, &me.second);
    write(second, me, {}, 2, &me.second);
    forget_second();
    core::Core c = with({&first, &second});
    unsettle(c, first.id());
    unsettle(c, second.id());
    const auto refused = core::Holder::dir(paths, second.id()) / "entries.log";
    ops.fail = [&](MemOp op, const std::filesystem::path& path) -> std::optional<std::errc> {
        if (op == MemOp::Write && path == refused) return std::errc::no_space_on_device;
        return std::nullopt;
    };

    auto kept = c.keep_given_back(std::array{first.id(), second.id()});
    ops.fail = {};
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->error);
    // The first space's keep is returned beside the error and settled; the
    // second, where nothing was written, is not.
    ASSERT_EQ(kept->written.size(), 1u);
    EXPECT_EQ(kept->written[0].first, first.id());
    EXPECT_TRUE(settled(first.id()));
    EXPECT_FALSE(settled(second.id()));
    EXPECT_EQ(core::Core{}.keep_given_back(std::array<core::Id, 1>{first.id()}).error().message(), "this device has no identity yet");
}

}  // namespace
