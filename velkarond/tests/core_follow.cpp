// Following successors over passes, the follow key that spares a repeat,
// the spaces never followed, and carrying a member's own work over once.

#include "velkarond/tests/core_succession_world.hpp"

namespace {

class CoreFollow : public Handing {};

TEST_F(CoreFollow, AnUnchangedKeySkipsTheAttempt) {
    DataDevice a = device_of(me, {&group});
    DataDevice b = device_of(bob, {&group});
    auto done = a->succeed(*a.store, group.id(), both());
    ASSERT_TRUE(done);
    const core::Id n = done->successor;
    // Only the succeed entry: the genesis is not here yet.
    ASSERT_TRUE(b->ingest_space(group.id(), std::span(done->old_entries).first(1)));
    auto tried = b->try_follow(*b.store, group.id());
    ASSERT_TRUE(tried);
    EXPECT_FALSE(*tried);
    EXPECT_FALSE(b.holder(group.id()).notes.verdict);
    EXPECT_EQ(b.holder(group.id()).last_follow_key, b->follow_key(group.id(), n));
    EXPECT_EQ(b->trail_wanted(), std::vector<core::Id>{group.id()});
    // Nothing changed: the attempt is skipped, even with the genesis put where it would be found.
    b.holder(group.id()).foreign.push_back(*velkaron_space::space::SealedEntry::decode(done->new_entries[0]));
    tried = b->try_follow(*b.store, group.id());
    ASSERT_TRUE(tried);
    EXPECT_FALSE(*tried);
    EXPECT_FALSE(b.open(n));
    // A new entry changes the key.
    ASSERT_TRUE(b->ingest_space(group.id(), std::span(done->old_entries).subspan(1)));
    tried = b->try_follow(*b.store, group.id());
    ASSERT_TRUE(tried && *tried);
    EXPECT_TRUE(b.holder(n).space);
    EXPECT_TRUE(b->trail_wanted().empty());
    EXPECT_EQ(b->unsynced_successors(), std::vector<core::Id>{n});
    b->mark_synced(n);
    EXPECT_TRUE(b->unsynced_successors().empty());
}

TEST_F(CoreFollow, LeftOutAndHandedOnAreNoted) {
    // Left out: the genesis does not open here, and the succeed op names bob.
    {
        DataDevice a = device_of(me, {&group});
        DataDevice b = device_of(bob, {&group});
        auto done = a->succeed(*a.store, group.id(), {{carol.id(), 1}});
        ASSERT_TRUE(done);
        ASSERT_TRUE(b->ingest_space(group.id(), done->old_entries));
        b->follow(*b.store);
        EXPECT_EQ(b.holder(group.id()).notes.verdict, "you were left out of what took its place");
        EXPECT_FALSE(b.open(done->successor));
    }
    // Handed on: the owner names a successor that someone else started.
    {
        Written old_group = climbers();
        DataDevice b = device_of(bob, {&old_group});
        DataDevice c = device_of(carol, {&old_group});
        velkaron_space::entry::Succession part;
        part.cut = old_group.made.space.heads();
        part.predecessor = old_group.id();
        std::vector<velkaron_crypto::hybrid::HybridPublicKey> recipients{bob.created.identity_key.public_key(),
                                                                         carol.created.identity_key.public_key()};
        auto made = Space::create_successor(NodeKind::uint(4), part, velkaron_space::entry::EpochKey::generate(),
                                            velkaron_space::state::State(NodeKind::uint(4)), bob.log(),
                                            bob.device.signing, recipients,
                                            {SpaceOp::add_member(bob.id(), 3), SpaceOp::add_member(carol.id(), 1)}, 1);
        ASSERT_TRUE(made);
        const SealedEntry succeed = write(old_group, me, {SpaceOp::succeed(made->space.id())});
        ASSERT_TRUE(c->ingest_space(old_group.id(), std::vector<Bytes>{succeed.encode(), made->genesis.encode()}));
        c->follow(*c.store);
        EXPECT_EQ(c.holder(old_group.id()).notes.verdict, "its owner handed it on to someone else");
        EXPECT_FALSE(c.open(made->space.id()));
    }
}

TEST_F(CoreFollow, TwoHandOnsInOneFollow) {
    DataDevice a = device_of(me, {&group});
    DataDevice b = device_of(bob, {&group});
    auto first = a->succeed(*a.store, group.id(), both());
    ASSERT_TRUE(first);
    auto second = a->succeed(*a.store, first->successor, both());
    ASSERT_TRUE(second);
    ASSERT_TRUE(b->ingest_space(group.id(), first->old_entries));
    // The second hand-on's entries reach bob by the first successor's log.
    ASSERT_TRUE(b->ingest_space(first->successor, second->old_entries));
    b->follow(*b.store);
    EXPECT_TRUE(b.holder(first->successor).space);
    ASSERT_TRUE(b.holder(second->successor).space);
    EXPECT_EQ(b->current(group.id()), second->successor);
    EXPECT_EQ(b.file(second->successor, "initial-state.bin"), a.file(second->successor, "initial-state.bin"));
}

// Marks the person's identity frozen in the states the core judges with.
void freeze(core::Core& c, const core::Id& who) {
    for (auto& s : c.states) {
        if (s->identity != who) continue;
        auto frozen = std::make_shared<velkaron_identity::log::IdentityState>(*s);
        frozen->frozen = true;
        s = frozen;
    }
}

TEST_F(CoreFollow, AFrozenOwnersHandOnIsNotFollowed) {
    write(group, me, {note("before")});
    DataDevice a = device_of(me, {&group});
    DataDevice b = device_of(bob, {&group});
    auto done = a->succeed(*a.store, group.id(), both());
    ASSERT_TRUE(done);
    const core::Id n = done->successor;
    ASSERT_TRUE(b->ingest_space(group.id(), done->old_entries));
    freeze(*b, me.id());
    EXPECT_TRUE(b->follow(*b.store).empty());
    EXPECT_EQ(b.holder(group.id()).notes.verdict,
              "it was moved by an owner whose identity is frozen, and is not followed");
    EXPECT_FALSE(b.open(n));
    EXPECT_FALSE(b.file(n, "initial-state.bin"));
    EXPECT_EQ(b->current(group.id()), group.id());
    EXPECT_EQ(b.holder(group.id()).last_follow_key, b->follow_key(group.id(), n));
    // The verdict stays after a restart, which forgets the frozen mark here.
    b.reload();
    EXPECT_EQ(b.holder(group.id()).notes.verdict,
              "it was moved by an owner whose identity is frozen, and is not followed");
    b->follow(*b.store);
    EXPECT_TRUE(b.open(n));
    EXPECT_FALSE(b.holder(group.id()).notes.verdict);
}

TEST_F(CoreFollow, ASpaceWithoutAnOwnerIsNeverHandedOn) {
    // Everyone a member, nobody its owner.
    auto genesis = group::genesis_ops(me.id(), "Open");
    genesis.erase(genesis.begin());
    for (const Person* p : {&me, &bob, &carol}) genesis.push_back(SpaceOp::add_member(p->id(), 1));
    Written open_group = shared(me, 4, {&me, &bob, &carol}, std::move(genesis));
    know(open_group, {&me, &bob, &carol});
    ASSERT_FALSE(open_group.made.space.owner());

    // A member starts a space that claims to succeed it. Nothing can name
    // it in the old space: without an owner nobody may write a hand-on there.
    velkaron_space::entry::Succession part;
    part.cut = open_group.made.space.heads();
    part.predecessor = open_group.id();
    std::vector<std::pair<core::Id, std::vector<core::Id>>> judged{{me.id(), me.log().all_heads()}};
    std::ranges::sort(judged[0].second);
    part.judged_with = judged;
    const velkaron_space::state::State claimed(NodeKind::uint(4));
    MemStore store;
    auto key = velkaron_space::entry::EpochKey::generate();
    part.initial = core::initial_ref(store, key, claimed)->first;
    std::vector<velkaron_crypto::hybrid::HybridPublicKey> recipients;
    for (const Person* p : {&me, &bob, &carol}) recipients.push_back(p->created.identity_key.public_key());
    auto made = Space::create_successor(
        NodeKind::uint(4), part, std::move(key), claimed, me.log(), me.device.signing, recipients,
        {SpaceOp::add_member(me.id(), 3), SpaceOp::add_member(bob.id(), 1), SpaceOp::add_member(carol.id(), 1)}, 1);
    ASSERT_TRUE(made);
    const core::Id n = made->space.id();
    ASSERT_FALSE(open_group.made.space.write(me.log(), me.device.signing, {SpaceOp::succeed(n)}, 2));

    // Where the old space is held, there is no successor to follow.
    {
        DataDevice b = device_of(bob, {&open_group});
        ASSERT_TRUE(b->ingest_space(open_group.id(), std::vector<Bytes>{made->genesis.encode()}));
        EXPECT_TRUE(b->follow(*b.store).empty());
        EXPECT_FALSE(b.open(n));
        EXPECT_FALSE(b.holder(open_group.id()).notes.verdict);
    }
    // Taken in unchecked, it is closed once the old space arrives.
    DataDevice c = device_of(carol, {});
    const Bytes genesis_bytes = made->genesis.encode();
    ASSERT_TRUE(c->ingest_space(n, std::span(&genesis_bytes, 1)));
    ASSERT_TRUE(c->take_initial(n, claimed.canonical().encode()));
    std::vector<Bytes> old_records;
    for (const auto& e : open_group.entries) old_records.push_back(e.encode());
    ASSERT_TRUE(c->ingest_space(open_group.id(), old_records));
    (void)c->follow(*c.store);
    EXPECT_FALSE(c.open(n));
    EXPECT_FALSE(c.file(n, "initial-state.bin"));
    EXPECT_FALSE(c.holder(n).notes.unchecked);
    EXPECT_EQ(c.holder(open_group.id()).notes.verdict,
              "it has ended, and what was put in its place does not match it: it does not succeed the space it names");
}

// The spaces of a chain that `passes` passes of following open, each pass
// walking the held ids in ascending order, from the first space alone open.
std::size_t opened_after(const std::vector<core::Id>& chain, int passes) {
    std::map<core::Id, std::size_t> at;
    for (std::size_t i = 0; i < chain.size(); ++i) at.emplace(chain[i], i);
    std::size_t open = 1;  // chain[0 .. open) are open
    for (int pass = 0; pass < passes; ++pass) {
        const std::size_t before = open;
        for (const auto& [id, i] : at) {
            if (i + 1 == open && open < chain.size()) ++open;
        }
        if (open == before) break;
    }
    return open;
}

TEST_F(CoreFollow, AtMostSixteenPassesAtATime) {
    DataDevice a = device_of(me, {&group});
    DataDevice b = device_of(bob, {&group});
    // Hand the group on again and again, until following the whole chain
    // takes more than sixteen passes in the order its ids give.
    std::vector<core::Id> chain{group.id()};
    std::vector<std::vector<Bytes>> logs;
    while (opened_after(chain, 16) == chain.size()) {
        ASSERT_LT(chain.size(), 60u);
        auto done = a->succeed(*a.store, chain.back(), both());
        ASSERT_TRUE(done) << done.error().message();
        logs.push_back(done->old_entries);
        chain.push_back(done->successor);
    }
    for (std::size_t i = 0; i < logs.size(); ++i) ASSERT_TRUE(b->ingest_space(chain[i], logs[i]));

    const auto open_in_b = [&] {
        std::size_t open = 0;
        while (open < chain.size() && b.open(chain[open]) && !b->awaits_initial(chain[open])) ++open;
        return open;
    };
    (void)b->follow(*b.store);
    const std::size_t first = opened_after(chain, 16);
    ASSERT_LT(first, chain.size());
    EXPECT_EQ(open_in_b(), first);
    for (std::size_t i = first; i < chain.size(); ++i) EXPECT_FALSE(b.open(chain[i])) << i;
    // The next follow goes on where the bound stopped the first.
    (void)b->follow(*b.store);
    std::vector<core::Id> rest(chain.begin() + static_cast<std::ptrdiff_t>(first) - 1, chain.end());
    EXPECT_EQ(open_in_b(), std::min(chain.size(), first - 1 + opened_after(rest, 16)));
    while (open_in_b() < chain.size()) {
        const std::size_t was = open_in_b();
        (void)b->follow(*b.store);
        ASSERT_GT(open_in_b(), was);
    }
    EXPECT_EQ(b->current(group.id()), chain.back());
}

TEST_F(CoreFollow, TheAccountAndFilesSpacesAreNeverFollowed) {
    Written files = space(me, 2);
    DataDevice a = device_of(me, {&account_space, &files, &group});
    auto account = a->account_id();
    ASSERT_EQ(account, account_space.id());
    ASSERT_EQ(a->files_id(), files.id());
    auto handed = a->succeed(*a.store, group.id(), both());
    ASSERT_TRUE(handed) << handed.error().message();
    // succeed refuses these two; a hand-on made another way is still not followed.
    auto acct = a->hand_on(*a.store, account_space.id(), {});
    ASSERT_TRUE(acct) << acct.error().message();
    auto moved = a->hand_on(*a.store, files.id(), {});
    ASSERT_TRUE(moved) << moved.error().message();
    // The successors gone from here: the group is followed again, the
    // account and the files space are not.
    a->forget_space(acct->successor);
    a->forget_space(handed->successor);
    a->forget_space(moved->successor);
    EXPECT_EQ(a->account_id(), account_space.id());
    EXPECT_EQ(a->files_id(), files.id());
    a->follow(*a.store);
    EXPECT_FALSE(a->holders.contains(acct->successor));
    EXPECT_FALSE(a->holders.contains(moved->successor));
    EXPECT_TRUE(a->holders.contains(handed->successor));
}

// Bob writes into the group before and after the owner cuts it.
class CoreCarry : public Handing {
  protected:
    void hand_on(core::Roles members) {
        a.emplace(device_of(me, {&group}));
        b.emplace(device_of(bob, {&group}));
        auto before = (*b)->write_entry(group.id(), {note("early", 2)});
        ASSERT_TRUE(before);
        ASSERT_TRUE((*a)->ingest_space(group.id(), std::vector<Bytes>{before->bytes}));
        auto after = (*b)->write_entry(group.id(), {note("late", 3)});
        ASSERT_TRUE(after);
        late = after->id;
        auto reach_only = (*b)->write_entry(
            group.id(), {velkaron_space::relationship::set_reach(bob.id(), std::vector<velkaron_space::relationship::Reach>{})});
        ASSERT_TRUE(reach_only);
        auto done = (*a)->succeed(*a->store, group.id(), members);
        ASSERT_TRUE(done);
        n = done->successor;
        ASSERT_TRUE((*b)->ingest_space(group.id(), done->old_entries));
        (*b)->follow(*b->store);
        ASSERT_TRUE(b->holder(n).space);
    }

    // Bob's entries in the successor beside its genesis.
    std::size_t bobs_in(DataDevice& d) {
        std::size_t count = 0;
        const Space& space = d.space(n);
        for (const core::Id& id : space.graph().sequence()) {
            const auto* e = space.entry(id);
            if (e && id != n && e->author() == bob.id()) ++count;
        }
        return count;
    }

    std::optional<DataDevice> a, b;
    core::Id n{};
    core::Id late{};
};

TEST_F(CoreCarry, WorkAfterTheCutIsCarriedOnce) {
    hand_on(both());
    DataDevice& d = *b;
    EXPECT_EQ(d->uncarried(n), (std::vector<std::pair<core::Id, core::Id>>{{group.id(), late}}));
    EXPECT_EQ(d->held_back(n), 1u);
    EXPECT_EQ(d->not_sendable(n), 0u);
    auto sent = d->send_again(n);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->size(), 1u);
    EXPECT_EQ(bobs_in(d), 1u);
    EXPECT_TRUE(d->uncarried(n).empty());
    EXPECT_EQ(d->held_back(n), 0u);
    ASSERT_TRUE(d->send_again(n));
    EXPECT_EQ(bobs_in(d), 1u);
    // Also after a restart, which forgets what was carried in memory.
    d.reload();
    EXPECT_TRUE(d->uncarried(n).empty());
    auto again = d->send_again(n);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    const auto& notes = d.holder(n).notes;
    EXPECT_TRUE(notes.pending.empty());
    EXPECT_EQ(notes.posted.size(), 1u);
    EXPECT_EQ(notes.posted.begin()->second, hex(late));
}

TEST_F(CoreCarry, RoleZeroCountsAsNotSendable) {
    hand_on({{bob.id(), 0}, {carol.id(), 1}});
    EXPECT_EQ((*b)->held_back(n), 0u);
    EXPECT_EQ((*b)->not_sendable(n), 1u);
    EXPECT_EQ((*b)->send_again(n).error().message(), "your role there no longer lets you write");
}

TEST_F(CoreCarry, AFailedPendingSaveWritesNoCopy) {
    hand_on(both());
    DataDevice& d = *b;
    const auto notes_tmp = core::Holder::dir(d.paths, n) / "succession.tmp";
    d.fs->fail = [&](MemOp op, const std::filesystem::path& path) -> std::optional<std::errc> {
        if (op == MemOp::Open && path == notes_tmp) return std::errc::no_space_on_device;
        return std::nullopt;
    };
    auto sent = d->send_again(n);
    EXPECT_FALSE(sent);
    EXPECT_EQ(bobs_in(d), 0u);
    EXPECT_TRUE(d.holder(n).notes.pending.empty());
    d.fs->fail = nullptr;
    ASSERT_TRUE(d->send_again(n));
    EXPECT_EQ(bobs_in(d), 1u);
}

}  // namespace
