// The core as the set store of reconciliation: labels resolved in their
// order, and the labels offered to own devices and to another person.

#include "sync/set.hpp"
#include "velkarond/tests/core_people.hpp"

namespace {

using velkaron_sync::identity_log_label;

class CoreSets : public CorePeople {};

TEST_F(CoreSets, ADeviceWithoutIdentityOffersNothing) {
    store(account_space);
    core::Core c = loaded(me);
    EXPECT_FALSE(c.identity);
    EXPECT_TRUE(c.holders.empty());
    EXPECT_TRUE(c.labels().empty());
    EXPECT_FALSE(c.get(identity_log_label(me.id()), me.id()));
    EXPECT_EQ(c.set(identity_log_label(me.id())).size(), 0u);
    EXPECT_TRUE(c.heads(account_space.id()).empty());
}

TEST_F(CoreSets, AnIdentityLogWinsOverASpaceWithItsLabel) {
    core::Core c = with({}, {&bob});
    const core::Id label = identity_log_label(bob.id());
    ASSERT_TRUE(c.open_space(label));
    ASSERT_TRUE(c.holders.contains(label));
    const core::Id genesis = bob.genesis().id();
    EXPECT_TRUE(c.has(label, genesis));
    EXPECT_EQ(c.set(label).size(), bob.entries().size());
    EXPECT_EQ(c.heads(label), bob.log().all_heads());
    EXPECT_EQ(c.get(label, genesis), std::optional<Bytes>(bob.genesis().encode()));
    EXPECT_EQ(c.other_of_label(label), bob.id());
    // The own log resolves first of all, and an unknown label names nothing.
    const core::Id own = identity_log_label(me.id());
    EXPECT_TRUE(c.has(own, me.genesis().id()));
    EXPECT_FALSE(c.other_of_label(own));
    EXPECT_FALSE(c.has(core::Id{9}, genesis));
    EXPECT_FALSE(c.get(core::Id{9}, genesis));
}

TEST_F(CoreSets, OwnLabelsListAContactOnceForEachRecord) {
    Written rel = relationship_of(me, bob);
    add_contact(bob, rel.id());
    add_contact(bob, rel.id(), false);
    Written g = group_of(me, {&carol});
    core::Core c = with({&rel, &g}, {&bob, &carol});
    std::vector<core::Id> ids{account_space.id(), rel.id(), g.id()};
    std::ranges::sort(ids);
    std::vector<core::Id> want{identity_log_label(me.id()), identity_log_label(bob.id()),
                               identity_log_label(bob.id()), identity_log_label(carol.id())};
    want.insert(want.end(), ids.begin(), ids.end());
    EXPECT_EQ(c.labels(), want);
}

TEST_F(CoreSets, LabelsWithAPersonFollowTheirSevenSteps) {
    Written rel = relationship_of(me, bob);
    know(rel, {&me, &bob});
    add_contact(bob, rel.id());
    write(account_space, me, {account::set_field(contact_node(bob), 5, 1)});
    // bob keeps a copy of one of my spaces, and I am his guardian.
    Written files = space(me, 2);
    write(account_space, me, {account::create_persona("guardian", core::Id{1}, core::Id{2}, bob.id())});
    // I keep a copy of a space of bob's that I cannot open.
    Written his = space(bob, 1);
    const core::Id offered{0x77};
    write(rel, me, {relationship::create_held(his.id())});
    write(rel, bob, {relationship::create_held(files.id()), group::create_offer(offered, "hikes", 4)});
    Written g = group_of(me, {&bob, &carol});
    core::Core c = with({&rel, &files, &his, &g}, {&bob, &carol});

    std::vector<core::Id> shared{rel.id(), g.id()};
    std::ranges::sort(shared);
    std::vector<core::Id> want{identity_log_label(me.id()), his.id(), files.id(), identity_log_label(bob.id())};
    want.insert(want.end(), shared.begin(), shared.end());
    want.push_back(offered);
    want.push_back(identity_log_label(carol.id()));
    EXPECT_EQ(c.labels_with(bob.id()), want);
    // Someone this device knows nothing of gets the own log and theirs.
    EXPECT_EQ(c.labels_with(core::Id{5}), (std::vector<core::Id>{identity_log_label(me.id()), identity_log_label(core::Id{5})}));
}

TEST_F(CoreSets, EntriesOfASpaceByDeviceAndWhetherTheyCount) {
    me.add_second();
    Written w = space(me, 2);
    const auto first = write(w, me, {}, 2, &me.second);
    const auto mine = write(w, me, {});
    const auto second = write(w, me, {}, 4, &me.second);
    core::Core c = with({&w});
    // Loaded from its folder, the space holds no sealed bytes: what follows is read from the log.
    EXPECT_EQ(c.holders.at(w.id()).space->unstored_count(), 0u);
    const auto by = c.entries_by(w.id(), me.second.signing.public_key());
    ASSERT_EQ(by.size(), 2u);
    EXPECT_EQ(by[0].id, entry_id(w, first));
    EXPECT_EQ(by[1].id, entry_id(w, second));
    EXPECT_EQ(by[1].bytes, second.encode());
    // The ids alone come in the same order; a set of ids picks among them.
    EXPECT_EQ(c.ids_by(w.id(), me.second.signing.public_key()), (std::vector<core::Id>{by[0].id, by[1].id}));
    const std::set<core::Id> among{by[1].id, entry_id(w, mine)};
    const auto picked = c.entries_by(w.id(), me.second.signing.public_key(), &among);
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].id, by[1].id);
    EXPECT_EQ(picked[0].bytes, by[1].bytes);
    // Picked ones come in the graph's order too, whatever the order of their ids.
    const std::set<core::Id> both{by[0].id, by[1].id};
    const auto two = c.entries_by(w.id(), me.second.signing.public_key(), &both);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].id, by[0].id);
    EXPECT_EQ(two[1].id, by[1].id);
    EXPECT_TRUE(c.ids_by(core::Id{3}, me.second.signing.public_key()).empty());
    EXPECT_TRUE(c.entry_counts(w.id(), mine.encode()));
    EXPECT_FALSE(c.entry_counts(w.id(), text_bytes("not an entry")));
    EXPECT_FALSE(c.entry_counts(core::Id{3}, mine.encode()));
    EXPECT_TRUE(c.entries_by(core::Id{3}, me.second.signing.public_key()).empty());
}

TEST_F(CoreSets, WhatADeviceWroteIsListedAsEntriesComeAsAWalkOfTheWholeGraphListsIt) {
    me.add_second();
    Written w = space(me, 2);
    (void)write(w, me, {}, 2, &me.second);
    (void)write(w, me, {});
    core::Core c = with({&w});
    const core::Id device = me.second.signing.public_key();
    const auto walked = [&] { return core::WrittenIndex::walk(*c.holders.at(w.id()).space, device); };
    auto listed = c.ids_by_from(w.id(), device, 0, 0);
    ASSERT_NE(listed.generation, 0u);
    EXPECT_EQ(listed.from, 0u);
    EXPECT_EQ(listed.ids, walked());
    std::vector<core::Id> all = listed.ids;
    // Entries by both devices, one of them arriving before its parent.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const SealedEntry parent = write(w, me, {}, 10 + round, &me.second);
        const SealedEntry child = write(w, me, {}, 20 + round, round % 2 ? &me.second : nullptr);
        const SealedEntry other = write(w, me, {}, 30 + round);
        for (const SealedEntry* e : {&child, &other, &parent}) {
            auto taken = c.ingest_space(w.id(), std::vector<Bytes>{e->encode()});
            ASSERT_TRUE(taken) << taken.error().message();
        }
        const auto more = c.ids_by_from(w.id(), device, listed.generation, listed.end);
        EXPECT_EQ(more.generation, listed.generation);
        EXPECT_EQ(more.from, listed.end);
        all.insert(all.end(), more.ids.begin(), more.ids.end());
        EXPECT_EQ(all, walked());
        EXPECT_EQ(c.ids_by(w.id(), device), walked());
        listed = more;
    }
    // Another generation's place counts for nothing: the list from its start.
    const auto again = c.ids_by_from(w.id(), device, listed.generation + 1000, listed.end);
    EXPECT_EQ(again.from, 0u);
    EXPECT_EQ(again.ids, walked());
    // A list that starts over has a generation of its own.
    c.holders.at(w.id()).written.reset();
    const auto fresh = c.ids_by_from(w.id(), device, listed.generation, listed.end);
    EXPECT_NE(fresh.generation, listed.generation);
    EXPECT_EQ(fresh.from, 0u);
    EXPECT_EQ(fresh.ids, walked());
}

}  // namespace
