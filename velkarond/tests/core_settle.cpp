// The core's writes and settling: refusals, entries written before a failed
// batch, the epoch records, member keys and rotations that settling keeps in
// line, and a second settle that touches no file.

#include <gtest/gtest.h>

#include "crypto/derive.hpp"
#include "velkarond/store/state_files.hpp"
#include "velkarond/tests/core_world.hpp"

namespace {

using velkaron_space::space::NewMember;

// The field holds n bytes, so n sets the size of the entry made from it. 1 gives a small one; two
// ops of 60'000 end up in separate entries of one write, which the failing batch test depends on.
SpaceOp settle_note(std::size_t n) {
    return SpaceOp::create(NodeKind::uint(7), velkaron_space::state::ROOT, "n",
                           velkaron_encoding::value::Record().with(1, Bytes(n, 7)));
}

// A files space of mine with b added as a member and one entry of b's.
class CoreSettle : public CoreWorld {
  protected:
    CoreSettle() : w(setup()) {}

    Written setup() {
        install(me);
        store_other(b);
        Written made = space(me, 2);
        // b joins with role 1 and the public identity key that becomes its member key. The add is
        // made on the space itself and not through write(), so its entry is appended to the list
        // by hand, ahead of b's own entry.
        std::array added{NewMember{b.id(), 1, b.created.identity_key.public_key()}};
        auto add = made.made.space.add_members(me.log(), me.device.signing, added, {}, 2);
        // setup() returns a value and runs from the constructor, where the ASSERT macros of
        // GoogleTest cannot be used, so a failure here ends the program.
        if (!add) std::abort();
        made.entries.push_back(*add);
        made.made.space.set_identities(std::vector{me.log().state(), b.log().state()});
        write(made, b, {settle_note(1)}, 3, &b.device);
        store(made);
        return made;
    }

    // Loaded and settled once, so that the epochs are recorded.
    core::Core settled() {
        core::Core c = loaded(me);
        c.judge_all();
        return c;
    }
    core::Holder& held(core::Core& c) { return c.holders.at(w.id()); }
    // b's state as the core sees it, changed by `change`.
    template <class F>
    void change_b(core::Core& c, F change) {
        // The state is shared by pointer. A changed copy takes its place, so anything still
        // holding the old pointer does not see the change.
        for (auto& s : c.states) {
            if (s->identity != b.id()) continue;
            auto next = std::make_shared<velkaron_identity::log::IdentityState>(*s);
            change(*next);
            s = next;
        }
        // The swap alone changes only c.states. Judging again brings member_keys and
        // rotation_due_flag in line, and the tests read those right after.
        c.judge_all();
    }
    std::string fingerprint_of_b(core::Core& c) {
        // Epochs are found by the hex of the current epoch's id, and the keys in a record by the
        // hex of the member's id. A record that is absent makes at() throw, which fails the test.
        const auto& epochs = held(c).epochs;
        const auto& current = held(c).space->epoch();
        return epochs.at(hex(current->epoch)).keys.at(hex(b.id()));
    }

    // Members are built in the order they are declared, and w's initializer runs setup(), which
    // uses both people. They have to stay above w.
    Person me, b;
    Written w;
};

TEST_F(CoreSettle, RefusalsComeFirstAndDropTheOps) {
    // Paths and file operations are in place, so the identity is what this core lacks, and the
    // refusals below are about that.
    core::Core none;
    none.paths = paths;
    none.ops = &ops;
    EXPECT_EQ(none.write(w.id(), {settle_note(1)}).error->message(),
              "this device has no identity yet");
    EXPECT_EQ(none.write_entry(w.id(), {}).error().message(), "this device has no identity yet");
    EXPECT_EQ(none.go_light(w.id()).error().message(), "this device has no identity yet");

    core::Core c = loaded(me);
    core::Id other = w.id();
    // One flipped bit gives an id that is certain to differ from w's.
    other[0] ^= 1;
    const auto refused = c.write(other, {settle_note(1)});
    EXPECT_TRUE(refused.written.empty());
    EXPECT_EQ(refused.error->message(), "space not held");
    EXPECT_EQ(c.rotate_if_due(other).error().message(), "space not held");
    EXPECT_EQ(c.witness(other, w.id()).error().message(), "space not held");
}

TEST_F(CoreSettle, AFailedLaterBatchReturnsTheEntriesWrittenBeforeItAndReopens) {
    core::Core c = loaded(me);
    const auto before = held(c).ids.size();
    // Counts file writes and nothing else, as the test on op comes first in the condition. The
    // first write sees 1 and passes; the second sees 0 and fails, as does each write after it.
    int writes_left = 1;
    ops.fail = [&](MemOp op, const std::filesystem::path&) -> std::optional<std::errc> {
        if (op == MemOp::Write && writes_left-- <= 0) return std::errc::no_space_on_device;
        return std::nullopt;
    };
    const auto writes = c.write(w.id(), {settle_note(60'000), settle_note(60'000)});
    ops.fail = nullptr;
    ASSERT_TRUE(writes.error);
    ASSERT_EQ(writes.written.size(), 1u);
    // Settling opened the space again from its folder: only what is stored counts.
    EXPECT_FALSE(held(c).unsaved);
    EXPECT_EQ(held(c).ids.size(), before + 1);
    // An entry is held under the hash of its encoded bytes, so the returned bytes are enough to
    // look it up.
    EXPECT_TRUE(held(c).get(velkaron_crypto::derive::hash(writes.written[0].bytes)));
}

TEST_F(CoreSettle, EpochRecordsAndASecondSettleThatWritesNothing) {
    core::Core c = loaded(me);
    c.settle(w.id());
    const auto& h = held(c);
    ASSERT_EQ(h.epochs.size(), h.space->keyring().size());
    const auto epochs_file = ops.content(h.epochs_path);
    ASSERT_TRUE(epochs_file);
    EXPECT_EQ(core::read_epochs(*epochs_file), h.epochs);
    EXPECT_EQ(fingerprint_of_b(c), hex(b.created.identity_key.public_key().fingerprint()));
    // b's key is the one listed: the person whose device this is has no key of their own here.
    ASSERT_EQ(h.member_keys.size(), 1u);
    EXPECT_EQ(h.member_keys[0], b.created.identity_key.public_key());
    EXPECT_FALSE(h.rotation_due_flag);

    // h refers to the live holder, so both counters are copied out before the second settle to
    // have something to compare with.
    const auto operations = ops.operations();
    const auto changes = h.changes;
    c.settle(w.id());
    EXPECT_EQ(ops.operations(), operations);
    EXPECT_EQ(h.changes, changes);
}

TEST_F(CoreSettle, AChangedMemberKeyMakesARotationDueOnce) {
    core::Core c = settled();
    const auto next = velkaron_identity::log::HybridKeyPair::generate();
    // The epoch on record still carries the fingerprint of b's old key. The new key no longer
    // matches it, and that makes the rotation due.
    change_b(c, [&](velkaron_identity::log::IdentityState& s) { s.encryption_key->key = next.public_key(); });
    EXPECT_TRUE(held(c).rotation_due_flag);
    EXPECT_EQ(held(c).member_keys, std::vector{next.public_key()});

    const auto rotated = c.rotate_if_due(w.id());
    ASSERT_TRUE(rotated) << rotated.error().message();
    ASSERT_TRUE(*rotated);
    // The rotation's entry opens a new epoch, whose record has the new fingerprint. With the two
    // equal again, the second call succeeds and returns no entry.
    EXPECT_EQ(held(c).space->epoch()->entry, (*rotated)->id);
    EXPECT_FALSE(held(c).rotation_due_flag);
    EXPECT_EQ(fingerprint_of_b(c), hex(next.public_key().fingerprint()));
    const auto again = c.rotate_if_due(w.id());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST_F(CoreSettle, AFrozenMemberHasNoMemberKeyAndMakesARotationDue) {
    core::Core c = settled();
    change_b(c, [](velkaron_identity::log::IdentityState& s) { s.frozen = true; });
    EXPECT_TRUE(held(c).member_keys.empty());
    EXPECT_TRUE(held(c).rotation_due_flag);
}

TEST_F(CoreSettle, WitnessingWritesOnlyForADeviceWithUnwitnessedEntries) {
    core::Core c = loaded(me);
    const core::Id device = b.device.signing.public_key();
    const auto first = c.witness(w.id(), device);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(*first);
    // Being the single head, the witness entry stands on top of b's entry and everything else in
    // the space.
    EXPECT_EQ(held(c).space->heads(), std::vector<core::Id>{(*first)->id});
    const auto none = c.witness(w.id(), w.id());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << "a key that signed nothing here";
}

TEST_F(CoreSettle, WithoutAReachRecordNothingIsDue) {
    core::Core c = loaded(me);
    core::Arrivals stale = held(c).arrivals;
    stale.due.emplace(std::string(64, 'a'), hex(b.id()));
    // The stale entry is put on record first, so that settling has something to drop, from memory
    // and from the file.
    c.keep_arrivals(w.id(), stale);
    c.settle(w.id());
    EXPECT_TRUE(held(c).arrivals.due.empty());
    const auto file = ops.content(held(c).arrivals_path);
    ASSERT_TRUE(file);
    EXPECT_TRUE(core::read_arrivals(*file).due.empty());
}

}  // namespace
