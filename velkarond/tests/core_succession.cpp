// Handing a group on and following it on other cores: the successor's
// initial state, taking it unchecked and checking it later, refusals, and
// what a failed hand-on leaves behind.

#include "velkarond/tests/core_succession_world.hpp"

namespace {

using velkaron_space::succession::Verdict;
using Id32Heads = std::pair<core::Id, std::vector<core::Id>>;

class CoreSuccession : public Handing {};

TEST_F(CoreSuccession, FollowedByAMemberWithTheSameInitialState) {
    write(group, me, {note("before")});
    DataDevice a = device_of(me, {&group});
    // b's copy is made before the group is handed on, so it learns of the successor only from the
    // entries passed to it below.
    DataDevice b = device_of(bob, {&group});
    auto done = a->succeed(*a.store, group.id(), both());
    ASSERT_TRUE(done) << done.error().message();
    const core::Id n = done->successor;
    // old_entries is for those who hold the old space: the succeed entry, then the successor's
    // genesis. new_entries is the genesis alone, for someone who holds only the successor.
    ASSERT_EQ(done->old_entries.size(), 2u);
    EXPECT_EQ(done->new_entries, std::vector<Bytes>{done->old_entries[1]});
    EXPECT_TRUE(done->left_out.empty());
    EXPECT_EQ(a.space(group.id()).successor(), n);
    EXPECT_FALSE(a->awaits_initial(n));

    // The old space's log ends with the succeed entry, then the genesis.
    const auto log = a.file(group.id(), "entries.log");
    ASSERT_TRUE(log);
    const Bytes tail = framed(std::vector<Bytes>{done->old_entries[0], done->old_entries[1]});
    // The comparison below runs backwards from the end of both. A log shorter than the tail would
    // be read past its front, so the length is checked first.
    ASSERT_GE(log->size(), tail.size());
    EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), log->rbegin()));

    // b is given entries and no state. follow() works the initial state out from b's own copy of
    // the old space, and the result has to equal a's file byte for byte.
    ASSERT_TRUE(b->ingest_space(group.id(), done->old_entries));
    b->follow(*b.store);
    ASSERT_TRUE(b.holder(n).space);
    EXPECT_FALSE(b->awaits_initial(n));
    EXPECT_EQ(b.file(n, "initial-state.bin"), a.file(n, "initial-state.bin"));
    EXPECT_EQ(group::name(b.space(n)), "Climbers");
    EXPECT_EQ(b.space(n).state().root_hash(), a.space(n).state().root_hash());
    EXPECT_EQ(b->current(group.id()), n);
    // A verdict is kept on the old space when its successor is refused. None here means that it
    // was followed.
    EXPECT_FALSE(b.holder(group.id()).notes.verdict);
    // The initial state decodes back to the state at the cut.
    auto record = velkaron_encoding::value::Record::decode(*a.file(n, "initial-state.bin"));
    ASSERT_TRUE(record);
    auto state = velkaron_space::state::State::from_canonical(NodeKind::uint(4), *record);
    ASSERT_TRUE(state);
    EXPECT_EQ(*a.space(n).initial_state(), *state);
}

TEST_F(CoreSuccession, MembersAndRefusals) {
    DataDevice a = device_of(me, {&group});
    // Me named with role 1 is still the owner, once; a member named twice is added twice.
    auto done = a->succeed(*a.store, group.id(), {{me.id(), 1}, {bob.id(), 1}, {bob.id(), 2}});
    ASSERT_TRUE(done) << done.error().message();
    // Carol was not named in the call, and that alone leaves her out.
    EXPECT_EQ(done->left_out, std::vector<core::Id>{carol.id()});
    const auto* genesis = a.space(done->successor).entry(done->successor);
    ASSERT_TRUE(genesis);
    std::vector<std::pair<core::Id, std::uint64_t>> adds;
    // The adds are read from the genesis itself, in order. Asking for bob's role would show one
    // result and hide that he was added twice.
    for (const SpaceOp& op : genesis->ops()) {
        if (const auto* add = op.get_if<velkaron_space::entry::SpaceOpBody::Add>()) adds.emplace_back(add->identity, add->role);
    }
    const std::vector<std::pair<core::Id, std::uint64_t>> want{{me.id(), 3}, {bob.id(), 1}, {bob.id(), 2}};
    EXPECT_EQ(adds, want);
    // The old space has ended; a member who does not own it cannot hand it on.
    EXPECT_EQ(a->succeed(*a.store, group.id(), both()).error().message(), "it has ended already");
    // This copy comes from the group as it was before the hand-on and does not know that it ended,
    // so the refusal is about ownership.
    DataDevice b = device_of(bob, {&group});
    EXPECT_EQ(b->succeed(*b.store, group.id(), both()).error().message(), "only its owner can do that");
    EXPECT_EQ(b->succeed(*b.store, core::Id{}, both()).error().message(), "that space is not open here");
}

TEST_F(CoreSuccession, TheAccountAndTheFilesStayThePersons) {
    const Written files = space(me, 2);
    DataDevice a = device_of(me, {&account_space, &files, &group});
    const struct {
        core::Id id;
        const char* refusal;
    } cases[] = {
        {account_space.id(), "the account space cannot be handed on"},
        {files.id(), "the files space cannot be handed on"},
    };
    for (const auto& c : cases) {
        // Heads, the number of holders and the ended flag are taken before and compared after: the
        // refusal has to come before anything is written.
        const auto heads = a.space(c.id).heads();
        const std::size_t held = a->holders.size();
        auto refused = a->succeed(*a.store, c.id, both());
        ASSERT_FALSE(refused) << c.refusal;
        EXPECT_EQ(refused.error().message(), c.refusal);
        EXPECT_EQ(a.space(c.id).heads(), heads) << c.refusal;
        EXPECT_EQ(a->holders.size(), held) << c.refusal;
        EXPECT_FALSE(a.space(c.id).ended()) << c.refusal;
    }
    // The same device and store still hand on a group, so the refusals above depend on the space
    // and not on the device.
    EXPECT_TRUE(a->succeed(*a.store, group.id(), both())) << "a group is still handed on";
}

TEST_F(CoreSuccession, AFailedSucceedEntryLeavesNoSuccessor) {
    DataDevice a = device_of(me, {&group});
    const auto old_log = core::Holder::dir(a.paths, group.id()) / "entries.log";
    // Only writes to the old space's log fail, so the succeed entry cannot be stored. Writes to
    // any other path still pass, which is why the folders are counted afterwards: the old space's
    // must be the only one.
    a.fs->fail = [&](MemOp op, const std::filesystem::path& path) -> std::optional<std::errc> {
        if (op == MemOp::Write && path == old_log) return std::errc::io_error;
        return std::nullopt;
    };
    const auto before = a->holders.size();
    auto done = a->succeed(*a.store, group.id(), both());
    ASSERT_FALSE(done);
    EXPECT_EQ(a->holders.size(), before);
    auto listed = a.fs->list(a.paths.spaces());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
    // Nothing names a successor, and the next hand-on makes one.
    a.fs->fail = nullptr;
    // Loading again from the files would bring back a successor left on disk, or a succeed entry
    // that had been stored after all.
    a.reload();
    EXPECT_FALSE(a.space(group.id()).successor());
    ASSERT_TRUE(a->succeed(*a.store, group.id(), both()));
    EXPECT_EQ(a->holders.size(), before + 1);
}

TEST_F(CoreSuccession, TakenUncheckedThenChecked) {
    write(group, me, {note("before")});
    DataDevice a = device_of(me, {&group});
    auto done = a->succeed(*a.store, group.id(), both());
    ASSERT_TRUE(done);
    const core::Id n = done->successor;
    const Bytes initial = *a.file(n, "initial-state.bin");

    DataDevice c = device_of(carol, {});
    // Carol holds neither the old space nor its state. The genesis alone makes the successor a
    // held space that waits for its initial state.
    ASSERT_TRUE(c->ingest_space(n, done->new_entries));
    ASSERT_TRUE(c->awaits_initial(n));
    auto wanted = c->initial_wanted();
    ASSERT_EQ(wanted.size(), 1u);
    EXPECT_EQ(wanted[0].first, n);
    // The wanted list pairs the space with the reference to its state, the same reference a's
    // successor carries.
    EXPECT_EQ(wanted[0].second, *a.space(n).succession()->initial);
    // Bytes that are no record write nothing.
    EXPECT_FALSE(c->take_initial(n, Bytes{0xff}));
    EXPECT_FALSE(c.file(n, "initial-state.bin"));
    EXPECT_FALSE(c.holder(n).notes.unchecked);

    ASSERT_TRUE(c->take_initial(n, initial));
    // Without the old space there is nothing to compare the state with. It is used, but marked
    // unchecked until the predecessor can be read.
    EXPECT_TRUE(c.holder(n).notes.unchecked);
    EXPECT_FALSE(c->awaits_initial(n));
    EXPECT_TRUE(c->initial_wanted().empty());
    EXPECT_EQ(c->take_initial(n, initial).error().message(), "it waits for no initial state");
    EXPECT_EQ(group::name(c.space(n)), "Climbers");

    // The predecessor arrives: the check passes.
    ASSERT_TRUE(c->ingest_space(group.id(), records_of(a, group.id())));
    c->follow(*c.store);
    EXPECT_FALSE(c.holder(n).notes.unchecked);
    ASSERT_TRUE(c.holder(n).space);
    EXPECT_EQ(c.file(n, "initial-state.bin"), initial);
    // Shows that the cleared mark was stored and not just changed in memory.
    c.reload();
    EXPECT_FALSE(c.holder(n).notes.unchecked);
}

// The state taken from a peer, and how the predecessor's owner stands.
struct Unchecked {
    // The owner's own successor carries a state that is not the one at its cut.
    bool tampered;
    // The owner is frozen in the checking device's view alone; the entries are the same as in the
    // good case.
    bool owner_frozen;
    // What is expected: whether the successor and its state file are still there after the check.
    bool kept;
};

class CoreUnchecked : public Handing, public testing::WithParamInterface<Unchecked> {};

TEST_P(CoreUnchecked, ACheckThatFailsClosesTheSuccessor) {
    const Unchecked with = GetParam();
    write(group, me, {note("before")});
    DataDevice a = device_of(me, {&group});
    core::Id n{};
    Bytes genesis, taken;
    std::vector<Bytes> old_records;
    if (with.tampered) {
        // The owner's successor claims an empty state, and its reference names that state.
        velkaron_space::entry::Succession part;
        // The heads are taken before the succeed entry is written, so the cut lies behind the end
        // of the old space and is not itself a reason to refuse.
        part.cut = group.made.space.heads();
        part.predecessor = group.id();
        std::vector<Id32Heads> judged{{me.id(), me.log().all_heads()}};
        std::ranges::sort(judged[0].second);
        part.judged_with = judged;
        const velkaron_space::state::State claimed(NodeKind::uint(4));
        auto key = velkaron_space::entry::EpochKey::generate();
        // The reference has to be made before the key is moved into create_successor below. Made
        // with that same key, it agrees with the claimed state, so the mismatch shows only against
        // the predecessor.
        part.initial = core::initial_ref(*a.store, key, claimed)->first;
        std::vector<velkaron_crypto::hybrid::HybridPublicKey> recipients;
        for (const Person* p : {&me, &bob, &carol}) recipients.push_back(p->created.identity_key.public_key());
        auto made = Space::create_successor(NodeKind::uint(4), part, std::move(key), claimed, me.log(), me.device.signing,
                                            recipients,
                                            {SpaceOp::add_member(me.id(), 3), SpaceOp::add_member(bob.id(), 1),
                                             SpaceOp::add_member(carol.id(), 1)},
                                            1);
        ASSERT_TRUE(made);
        n = made->space.id();
        genesis = made->genesis.encode();
        taken = claimed.canonical().encode();
        // The old group names this successor as usual, so the entries collected next include a
        // proper succeed entry.
        write(group, me, {SpaceOp::succeed(n)});
        for (const auto& e : group.entries) old_records.push_back(e.encode());
    } else {
        auto done = a->succeed(*a.store, group.id(), both());
        ASSERT_TRUE(done);
        n = done->successor;
        genesis = done->new_entries[0];
        taken = *a.file(n, "initial-state.bin");
        old_records = records_of(a, group.id());
    }
    DataDevice c = device_of(carol, {});
    // Genesis, state, then the old records: carol accepts the state while she has nothing to check
    // it against.
    ASSERT_TRUE(c->ingest_space(n, std::span(&genesis, 1)));
    ASSERT_TRUE(c->take_initial(n, taken));
    ASSERT_TRUE(c->ingest_space(group.id(), old_records));
    if (with.owner_frozen) {
        for (auto& s : c->states) {
            if (s->identity != me.id()) continue;
            // Replaced by a frozen copy rather than changed in place, since states are shared by
            // pointer.
            auto frozen = std::make_shared<velkaron_identity::log::IdentityState>(*s);
            frozen->frozen = true;
            s = frozen;
        }
    }
    c->check_unchecked(*c.store);
    // The mark goes in each of the three cases. The check has been made, whichever way it ended.
    EXPECT_FALSE(c.holder(n).notes.unchecked);
    EXPECT_EQ(c.holder(n).space.has_value(), with.kept);
    EXPECT_EQ(c.file(n, "initial-state.bin").has_value(), with.kept);
    // The verdict stands on the old space's holder, because a refused successor no longer has an
    // open space.
    const auto& verdict = c.holder(group.id()).notes.verdict;
    if (with.kept) {
        EXPECT_FALSE(verdict);
    } else {
        const std::string why = with.owner_frozen ? "it does not succeed the space it names"
                                                  : "its initial state is not the state at its cut";
        EXPECT_EQ(verdict, "it has ended, and what was put in its place does not match it: " + why);
    }
}

// Each cause of failure is tried alone, so that the reason in the verdict can be told apart.
INSTANTIATE_TEST_SUITE_P(Cases, CoreUnchecked,
                         testing::Values(Unchecked{false, false, true}, Unchecked{true, false, false},
                                         Unchecked{false, true, false}));

TEST(CoreFollowRefusal, TheVerdictTable) {
    const std::string prefix = "it has ended, and what was put in its place does not match it: ";
    // This prefix is for refusals that bring a reason of their own. The other kinds have a fixed
    // sentence, and Member has no text because it is followed.
    const std::vector<std::pair<Verdict, std::optional<std::string>>> table{
        {Verdict::of(Verdict::Kind::Member), std::nullopt},
        {Verdict::of(Verdict::Kind::NotMember), "you were left out of what took its place"},
        {Verdict::of(Verdict::Kind::HandedOn), "its owner handed it on to someone else"},
        {Verdict::of(Verdict::Kind::OwnerFrozen), "it was moved by an owner whose identity is frozen, and is not followed"},
        {Verdict::refused("its cut is not behind the end of the space"), prefix + "its cut is not behind the end of the space"},
        {Verdict::of(Verdict::Kind::NoOwner), "its members proposed to start it afresh"},
    };
    for (const auto& [verdict, text] : table) EXPECT_EQ(core::follow_refusal(verdict), text);
}

TEST_F(CoreSuccession, UndoRestoresTheLeftOut) {
    DataDevice a = device_of(me, {&group});
    // Two changes at once for the undo to find: bob goes from role 1 to 2, and carol, who is not
    // named, is left out.
    auto done = a->succeed(*a.store, group.id(), {{bob.id(), 2}});
    ASSERT_TRUE(done);
    const core::Id n = done->successor;
    auto undo = a->undo_of(n);
    ASSERT_TRUE(undo) << undo.error().message();
    EXPECT_EQ(undo->left_out, (core::Roles{{carol.id(), 1}}));
    ASSERT_EQ(undo->role_changes.size(), 1u);
    // A role change is the person, the role before and the role now: bob, 1, 2.
    EXPECT_EQ(undo->role_changes[0], std::tuple(bob.id(), std::uint64_t{1}, std::uint64_t{2}));
    // Turns the undo into a list of people and roles that succeed() takes. Undoing is thus another
    // hand-on, from n to a third space, and not a return to the first group.
    auto named = core::undo_named(a.space(n), *undo);
    ASSERT_TRUE(named) << named.error().message();
    auto again = a->succeed(*a.store, n, *named);
    ASSERT_TRUE(again) << again.error().message();
    // Handed back as it was: nothing of the first change is left to undo.
    EXPECT_EQ(a.space(again->successor).role_of(bob.id()), 1u);
    EXPECT_EQ(a.space(again->successor).role_of(carol.id()), 1u);
    // The same undo is held against the roles as they are now. Bob has 1 again and carol is back,
    // so nothing remains to be named.
    EXPECT_EQ(core::undo_named(a.space(again->successor), *undo).error().message(),
              "nothing of that change is left to undo: it is as it was");
    // The first group succeeded no other space, so there is no earlier one to compare it with.
    EXPECT_EQ(a->undo_of(group.id()).error().message(), "the group it moved from is not held here");
}

TEST_F(CoreSuccession, ACutDifferingOnlyByItsEpochKey) {
    write(group, me, {note("before")});
    DataDevice a = device_of(me, {&group});
    auto done = a->succeed(*a.store, group.id(), both());
    ASSERT_TRUE(done);
    const Space& old_space = a.space(group.id());
    const Space& made = a.space(done->successor);
    auto checked = a->check_cut(*a.store, old_space, made);
    ASSERT_TRUE(checked) << checked.error();
    // The check works the state out from the old space again and returns its bytes, which must
    // equal the stored file. accepted holds the entries that counted at the cut, the note among
    // them.
    EXPECT_EQ(checked->state, *a.file(done->successor, "initial-state.bin"));
    EXPECT_TRUE(checked->accepted.contains(entry_id(group, group.entries.back())));

    // The same state under a reference made with another epoch's secret.
    velkaron_space::entry::Succession part = *made.succession();
    const auto state = *made.initial_state();
    // State and cut stay as they were and only the key differs. The reference changes with the
    // key, so it no longer matches the one the check expects.
    part.initial = core::initial_ref(*a.store, velkaron_space::entry::EpochKey::generate(), state)->first;
    // One recipient and one member are enough here: the expected refusal is about the state.
    std::array recipients{me.created.identity_key.public_key()};
    auto other = Space::create_successor(NodeKind::uint(4), part, velkaron_space::entry::EpochKey::generate(), state,
                                         me.log(), me.device.signing, recipients, {SpaceOp::add_member(me.id(), 3)}, 1);
    ASSERT_TRUE(other);
    EXPECT_EQ(a->check_cut(*a.store, old_space, other->space).error(), "its initial state is not the state at its cut");
    // No reference while the state at the cut holds nodes.
    part.initial.reset();
    auto bare = Space::create_successor(NodeKind::uint(4), part, velkaron_space::entry::EpochKey::generate(), state,
                                        me.log(), me.device.signing, recipients, {SpaceOp::add_member(me.id(), 3)}, 1);
    ASSERT_TRUE(bare);
    EXPECT_EQ(a->check_cut(*a.store, old_space, bare->space).error(), "its initial state is not the state at its cut");
    EXPECT_EQ(a->check_cut(*a.store, old_space, old_space).error(), "it succeeds nothing");
}

}  // namespace

namespace {

class CoreAccountHandedOn : public Handing {};

TEST_F(CoreAccountHandedOn, TheAccountIsTheSpaceThatTookItsPlace) {
    // The successor's id falls either side of the old one's: try both, with
    // a new account each time, since an old id near either end of the range
    // would leave one side out for many more tries than these.
    std::set<bool> orders;
    // Runs until both orders have been seen. The limit of 64 turns a long run of one order into a
    // failure instead of an endless loop.
    for (int attempt = 0; orders.size() < 2; ++attempt) {
        ASSERT_LT(attempt, 64);
        if (attempt > 0) account_space = space(me, 1);
        // Each new account gets one contact, so the counts below show whether contacts are read
        // from the space taken as the account.
        add_contact(bob, group.id());
        const core::Id old_id = account_space.id();
        DataDevice a = device_of(me, {&account_space});
        // This build never hands the account on; one that did wrote this.
        auto done = a->hand_on(*a.store, old_id, {});
        ASSERT_TRUE(done) << done.error().message();
        const core::Id n = done->successor;
        const bool first = n < old_id;
        // insert reports false for an order seen before. That attempt is dropped and the next one
        // starts with a new account.
        if (!orders.insert(first).second) continue;
        SCOPED_TRACE(first ? "the successor first by id" : "the old space first by id");

        // Where it was handed on, the account takes writes again.
        EXPECT_EQ(a->account_id(), n);
        EXPECT_EQ(a->contacts().size(), 1u);
        // The write goes to whatever account_id() names, so it also shows that this is a space
        // still open to writes and not the ended one.
        auto written = a->write_entry(*a->account_id(), {account::create_device(core::Id{}, "Lamp", false, false)});
        EXPECT_TRUE(written) << written.error().message();
        // After loading, the account is picked again from the stored spaces. The answer must be
        // the same whichever id sorts first.
        a.reload();
        EXPECT_EQ(a->account_id(), n);

        // Another copy holds the old space and the successor without the
        // state it starts from: the old space, whole, stays the account.
        DataDevice b = device_of(me, {&account_space});
        ASSERT_TRUE(b->ingest_space(old_id, done->old_entries));
        ASSERT_TRUE(b->ingest_space(n, done->new_entries));
        b.reload();
        ASSERT_TRUE(b->awaits_initial(n));
        EXPECT_EQ(b->account_id(), old_id);
        // The contact is still found, read from the old space while the successor waits for its
        // state.
        EXPECT_EQ(b->contacts().size(), 1u);
    }
}

}  // namespace
