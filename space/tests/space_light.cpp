// Checkpoints and light holders on real spaces: a checkpoint holds, a member goes light at it,
// its file restores a fresh space to the same state, and the skeletons fetched back make the
// space whole again.

#include <gtest/gtest.h>

#include "crypto/derive.hpp"
#include "space/light.hpp"
#include "space/tests/folders.hpp"
#include "space/tests/space_people.hpp"

namespace {

using namespace velkaron_space::testing;
using velkaron_space::entry::NodeId;
using velkaron_space::space::CheckpointCheck;
using velkaron_space::space::LightParts;
using velkaron_space::space::Stale;
using velkaron_space::state::ROOT;

// A makes the space and adds B; A writes a1, B writes b1 on it, A writes a2 on b1 and then a
// checkpoint at a2. a1 and b1 are built on by another signer; the rest is not, or is kept.
struct Checkpointed : ::testing::Test {
    Person a, b;
    Space sa = make_space();
    std::vector<IdentityRef> states;
    Id32 add{}, a1{}, b1{}, a2{}, checkpoint{};

    Space make_space() {
        auto made = Space::create(FILES, a.log(), a.key(), std::array{a.pub()}, 1000);
        EXPECT_TRUE(made) << made.error();
        return std::move(made->space);
    }

    Id32 write(Space& s, Person& who, Ops ops, std::uint64_t time) {
        auto w = s.write_entry(who.log(), who.key(), std::move(ops), time);
        EXPECT_TRUE(w) << w.error();
        return w ? w->id : Id32{};
    }

    void SetUp() override {
        states = {a.state(), b.state()};
        sa.set_identities(states);
        ASSERT_TRUE(sa.add_members(a.log(), a.key(), std::array{b.as(1)}, {}, 1001));
        add = sa.heads().front();
        a1 = write(sa, a, ops_of(folder(ROOT, "a1")), 1002);
        Space sb = replica_of(sealed_of(sa), b, states);
        b1 = write(sb, b, ops_of(folder(ROOT, "b1")), 1003);
        deliver(sa, sb, a.pairs());
        a2 = write(sa, a, ops_of(folder(ROOT, "a2")), 1004);
        auto c = sa.write_checkpoint(a.log(), a.key(), 1005);
        ASSERT_TRUE(c) << c.error();
        checkpoint = c->id;
    }

    // B's replica of everything A holds.
    Space replica() { return replica_of(sealed_of(sa), b, states); }

    // A fresh space opened from the sealed entries a light holder still has, restored from
    // its file, checked, as the core store opens one.
    Space reopen(const Space& light) {
        auto parts = light.light_parts();
        EXPECT_TRUE(parts);
        auto bytes = parts->encode();
        auto read = LightParts::decode(bytes, light.id());
        EXPECT_TRUE(read) << read.error();
        const std::vector<SealedEntry> sealed = sealed_of(light);
        Keyring ring = Space::keys_in(sealed, b.pairs());
        Space s = *Space::open_genesis_with(sealed.front(), std::move(ring), nullptr);
        for (std::size_t i = 1; i < sealed.size(); ++i) (void)s.receive(sealed[i], b.pairs());
        auto restored = s.restore_light(std::move(*read));
        EXPECT_TRUE(restored) << restored.error();
        s.set_identities(states);
        s.check_light();
        return s;
    }
};

TEST_F(Checkpointed, CheckpointIsFoundAndHolds) {
    Space sb = replica();
    auto found = sb.checkpoint_in(checkpoint);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, std::vector<Id32>{a2});
    ASSERT_TRUE(found->second);
    EXPECT_EQ(sb.check_checkpoint(checkpoint), CheckpointCheck::Holds);
    EXPECT_EQ(sb.check_checkpoint(a2), CheckpointCheck::NoCheckpoint);
    EXPECT_FALSE(sb.checkpoint_in(Id32{0x77}));
    EXPECT_EQ(sb.checkpoints_by(a.id()), std::vector<Id32>{checkpoint});
    EXPECT_TRUE(sb.checkpoints_by(b.id()).empty());
}

TEST_F(Checkpointed, LightHolderRestoresAndBecomesWholeAgain) {
    Space sb = replica();
    const auto whole_state = sb.state().canonical().encode();
    const std::size_t sealed_before = sb.sealed_count();
    auto found = sb.checkpoint_in(checkpoint);
    auto root = sb.go_light(found->first, checkpoint);
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, *found->second);

    // a1 and b1 became skeletons; the genesis, the add (it carries wraps), the frontier and
    // the checkpoint stay whole with their sealed forms.
    auto summary = sb.light();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->frontier, std::vector<Id32>{a2});
    EXPECT_EQ(summary->root, *root);
    EXPECT_EQ(summary->before, 5u);
    EXPECT_EQ(summary->skeletons, 2u);
    EXPECT_EQ(summary->by_id, 2u);
    EXPECT_EQ(summary->checkpoint, checkpoint);
    EXPECT_FALSE(summary->stale);
    EXPECT_TRUE(sb.graph().get(a1)->is_skeleton());
    EXPECT_TRUE(sb.graph().get(b1)->is_skeleton());
    for (const Id32& whole : {sb.id(), add, a2, checkpoint}) {
        EXPECT_FALSE(sb.graph().get(whole)->is_skeleton());
        EXPECT_TRUE(sb.holds_sealed(whole));
    }
    EXPECT_FALSE(sb.holds_sealed(a1));
    EXPECT_EQ(sb.sealed_count(), sealed_before - 2);
    EXPECT_TRUE(sb.holds_by_id(sa.sealed(a1)->sealed_id()));
    EXPECT_TRUE(sb.holds_by_id(sa.sealed(b1)->sealed_id()));
    std::vector<Id32> dropped{sa.sealed(a1)->sealed_id(), sa.sealed(b1)->sealed_id()};
    std::ranges::sort(dropped);
    EXPECT_EQ(sb.held_by_id(), dropped);
    // The tree is the same, now folded from the checkpoint's state.
    EXPECT_EQ(sb.state().root_hash(), sa.state().root_hash());
    EXPECT_EQ(sb.state().canonical().encode(), whole_state);
    EXPECT_FALSE(sb.whole_again());

    // Work after the checkpoint folds on top of the restarted state.
    const Id32 a3 = write(sa, a, ops_of(folder(ROOT, "a3")), 1006);
    ASSERT_EQ(sb.receive(*sa.sealed(a3), b.pairs())->kind, Insertion::Kind::Placed);
    EXPECT_EQ(sb.state().root_hash(), sa.state().root_hash());

    // The file restores a fresh space to the same root and state.
    Space sc = reopen(sb);
    ASSERT_TRUE(sc.light());
    EXPECT_EQ(sc.light()->root, *root);
    EXPECT_EQ(sc.light()->skeletons, 2u);
    EXPECT_FALSE(sc.light()->stale);
    EXPECT_EQ(sc.heads(), sb.heads());
    EXPECT_EQ(sc.state().root_hash(), sb.state().root_hash());
    EXPECT_EQ(sc.state().canonical().encode(), sb.state().canonical().encode());
    EXPECT_EQ(sc.held_by_id(), dropped);
    EXPECT_FALSE(sc.whole_again());
    auto refused = sc.go_full();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::not_allowed("not all of the history is here"));
    ASSERT_TRUE(sc.light());

    // Fetching the skeletons' sealed forms makes it whole again.
    for (const Id32& id : {a1, b1})
        EXPECT_EQ(sc.receive(*sa.sealed(id), b.pairs())->kind, Insertion::Kind::Known);
    EXPECT_TRUE(sc.held_by_id().empty());
    EXPECT_TRUE(sc.whole_again());
    ASSERT_TRUE(sc.go_full());
    EXPECT_FALSE(sc.light());
    EXPECT_EQ(sc.state().canonical().encode(), sa.state().canonical().encode());
    EXPECT_EQ(Outcome::of(sc), Outcome::of(sa));
}

TEST_F(Checkpointed, FrontierInAnyOrderWithRepeatsGivesOneFrontier) {
    Space sb = replica();
    const std::vector<Id32> given{a2, a1, a2};
    ASSERT_TRUE(sb.go_light(given, std::nullopt));
    std::vector<Id32> want{a1, a2};
    std::ranges::sort(want);
    EXPECT_EQ(sb.light()->frontier, want);
    EXPECT_FALSE(sb.light()->checkpoint);
    // a1 is in the frontier now, so only b1 is made a skeleton.
    EXPECT_FALSE(sb.graph().get(a1)->is_skeleton());
    EXPECT_TRUE(sb.graph().get(b1)->is_skeleton());
}

TEST_F(Checkpointed, CheckpointThatDoesNotMatchChangesNothing) {
    Space sb = replica();
    const auto before = Outcome::of(sb);
    // Another frontier than the checkpoint's; an entry without a checkpoint.
    for (auto [frontier, cp] : std::vector<std::pair<std::vector<Id32>, Id32>>{
             {{b1}, checkpoint}, {{a2}, a2}, {{a2}, Id32{0x44}}}) {
        auto r = sb.go_light(frontier, cp);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::mismatch("checkpoint"));
    }
    auto missing = sb.go_light(std::vector<Id32>{Id32{0x45}}, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Error::not_allowed("the frontier is not all here"));
    EXPECT_FALSE(sb.light());
    EXPECT_FALSE(sb.graph().get(a1)->is_skeleton());
    EXPECT_EQ(Outcome::of(sb), before);
}

TEST_F(Checkpointed, GoingLightTwiceKeepsTheFirstStart) {
    Space sb = replica();
    const StateRef first_start = sb.initial_state();
    ASSERT_TRUE(sb.go_light(std::vector<Id32>{b1}, std::nullopt));
    EXPECT_TRUE(sb.graph().get(a1)->is_skeleton());
    ASSERT_TRUE(sb.go_light(std::vector<Id32>{a2}, checkpoint));
    EXPECT_EQ(sb.light()->by_id, 2u);
    EXPECT_EQ(sb.light_data()->previous_start, first_start);
    // A frontier before the current checkpoint is refused.
    auto back = sb.go_light(std::vector<Id32>{a1}, std::nullopt);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().kind(), Error::Kind::NotAllowed);

    for (const Id32& id : {a1, b1}) (void)sb.receive(*sa.sealed(id), b.pairs());
    ASSERT_TRUE(sb.go_full());
    EXPECT_EQ(sb.initial_state(), first_start);
    EXPECT_EQ(Outcome::of(sb), Outcome::of(sa));
}

TEST_F(Checkpointed, WholeHolderQueries) {
    Space sb = replica();
    EXPECT_FALSE(sb.light());
    EXPECT_FALSE(sb.whole_again());
    EXPECT_FALSE(sb.light_parts());
    EXPECT_TRUE(sb.held_by_id().empty());
    EXPECT_FALSE(sb.holds_by_id(sa.sealed(a1)->sealed_id()));
    const auto before = Outcome::of(sb);
    EXPECT_TRUE(sb.go_full());
    EXPECT_EQ(Outcome::of(sb), before);
    sb.light_saw({a1});
    sb.check_light();
    EXPECT_FALSE(sb.light());
}

TEST_F(Checkpointed, HashOfValidEntriesBefore) {
    Space sb = replica();
    const auto empty = velkaron_crypto::derive::hash(std::span<const std::uint8_t>{});
    EXPECT_EQ(sb.hash_valid_before({}), empty);
    EXPECT_EQ(sb.hash_valid_before({Id32{1}, Id32{2}}), empty);
    std::vector<Id32> ids{a2, a1};
    std::ranges::sort(ids);
    std::vector<std::uint8_t> joined;
    for (const Id32& id : ids) joined.insert(joined.end(), id.begin(), id.end());
    EXPECT_EQ(sb.hash_valid_before({a1, a2, Id32{3}}), velkaron_crypto::derive::hash(joined));
}

TEST_F(Checkpointed, StaleMarksAreSetOnceAndNotWhileUnchecked) {
    Space sb = replica();
    ASSERT_TRUE(sb.go_light(std::vector<Id32>{a2}, checkpoint));
    sb.light_saw({});
    EXPECT_FALSE(sb.light()->stale);
    sb.light_saw({Id32{0x99}});
    EXPECT_FALSE(sb.light()->stale);
    sb.light_saw({a1, b1});
    EXPECT_EQ(sb.light()->stale, Stale::validity_changed(a1));
    sb.light_saw({b1});
    EXPECT_EQ(sb.light()->stale, Stale::validity_changed(a1));
    EXPECT_EQ(sb.light()->stale->shown(), "validity");
    // A stale holder refuses what needs the checkpoint to hold.
    EXPECT_EQ(sb.check_checkpoint(checkpoint), CheckpointCheck::CannotTell);

    // A restored holder notes nothing until it has been checked.
    Space sc = reopen(sb);
    ASSERT_TRUE(sc.light());
    EXPECT_FALSE(sc.light()->stale);
    auto parts = sb.light_parts();
    Space sd = [&] {
        const std::vector<SealedEntry> sealed = sealed_of(sb);
        Keyring ring = Space::keys_in(sealed, b.pairs());
        Space s = *Space::open_genesis_with(sealed.front(), std::move(ring), nullptr);
        for (std::size_t i = 1; i < sealed.size(); ++i) (void)s.receive(sealed[i], b.pairs());
        EXPECT_TRUE(s.restore_light(std::move(*parts)));
        return s;
    }();
    sd.light_saw({a1});
    EXPECT_FALSE(sd.light()->stale);
    // Judged without identity states, the entries before the frontier are no longer valid.
    sd.check_light();
    EXPECT_EQ(sd.light()->stale, Stale::validity_changed(sd.light()->frontier.front()));
}

TEST_F(Checkpointed, RestoreRefusals) {
    Space sb = replica();
    ASSERT_TRUE(sb.go_light(std::vector<Id32>{a2}, checkpoint));
    const LightParts good = *sb.light_parts();

    auto fresh = [&] {
        const std::vector<SealedEntry> sealed = sealed_of(sb);
        Keyring ring = Space::keys_in(sealed, b.pairs());
        return *Space::open_genesis_with(sealed.front(), std::move(ring), nullptr);
    };
    {
        LightParts p = good;
        p.frontier.clear();
        Space s = fresh();
        auto r = s.restore_light(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::not_allowed("the frontier is not all here"));
        EXPECT_EQ(s.graph().size(), 1u);
    }
    {
        // The frontier is neither held, waiting nor a skeleton.
        LightParts p = good;
        p.frontier = {Id32{0x61}};
        Space s = fresh();
        auto r = s.restore_light(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::not_allowed("the frontier is not all here"));
    }
    {
        // Skeletons read for another space.
        auto bytes = good.encode();
        LightParts p = *LightParts::decode(bytes, Id32{0x62});
        Space s = fresh();
        auto r = s.restore_light(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::wrong_space());
    }
    {
        // The frontier is a skeleton whose parents are not all here.
        LightParts p = good;
        p.frontier = {b1};
        p.skeletons.erase(p.skeletons.begin());
        Space s = fresh();
        auto r = s.restore_light(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::not_allowed("the history before the frontier is not all here"));
        EXPECT_FALSE(s.light());
    }
    {
        LightParts p = good;
        p.state = velkaron_encoding::value::Record().with(0, 99u);
        Space s = fresh();
        auto r = s.restore_light(p);
        ASSERT_FALSE(r);
        EXPECT_FALSE(s.light());
    }
}

TEST_F(Checkpointed, SucceededSpaceDoesNotGoLight) {
    Space sb = replica();
    ASSERT_TRUE(sa.write_entry(a.log(), a.key(), ops_of(SpaceOp::succeed(Id32{0x5c})), 1010));
    deliver(sb, sa, b.pairs());
    ASSERT_TRUE(sb.successor());
    auto r = sb.go_light(std::vector<Id32>{a2}, checkpoint);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::not_allowed("the space has been succeeded"));
    EXPECT_FALSE(sb.light());
}

}  // namespace

namespace {

TEST_F(Checkpointed, EntriesNotAfterTheCheckpointAndSuccessionMarkTheHolder) {
    Space sb = replica();
    ASSERT_TRUE(sb.go_light(std::vector<Id32>{a2}, checkpoint));
    // B writes on a1 from a whole copy: not after the checkpoint.
    Space whole = replica();
    auto beside = whole.write_on(b.log(), b.key(), std::vector<Id32>{a1},
                                 ops_of(folder(ROOT, "beside")), 1020);
    ASSERT_TRUE(beside) << beside.error();
    (void)sb.receive(beside->sealed, b.pairs());
    sb.light_saw({beside->id});
    EXPECT_EQ(sb.light()->tainted, 1u);
    EXPECT_EQ(sb.light()->stale, Stale::not_after(beside->id));
    EXPECT_EQ(sb.light()->stale->shown(), "not after");
    // The tree is not folded from it.
    EXPECT_EQ(sb.state().root_hash(), sa.state().root_hash());

    Space sc = replica();
    ASSERT_TRUE(sc.go_light(std::vector<Id32>{a2}, checkpoint));
    auto end = sa.write_entry(a.log(), a.key(), ops_of(SpaceOp::succeed(Id32{0x5d})), 1021);
    ASSERT_TRUE(end) << end.error();
    (void)sc.receive(*sa.sealed(end->id), b.pairs());
    sc.light_saw({end->id});
    EXPECT_EQ(sc.light()->stale, Stale::succeeded());
    EXPECT_FALSE(sc.light()->stale->entry);
    sc.check_light();
    EXPECT_EQ(sc.light()->stale, Stale::succeeded());
}

}  // namespace
