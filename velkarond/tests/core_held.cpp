// Offers and held copies in the relationship space of a contact, and the
// questions across all held spaces: who shares them, which blobs they name.

#include "velkarond/files/refs.hpp"
#include "velkarond/tests/core_people.hpp"

namespace {

using velkaron_blob::reference::BlobRef;
using velkaron_encoding::value::Record;

// The id is n repeated, the key starts with n and is zero after it, and the size is n, so a test
// can tell blobs apart by size alone.
BlobRef blob(std::uint8_t n) {
    BlobRef ref;
    ref.id.fill(n);
    ref.key = velkaron_crypto::secret::Secret32(std::array<std::uint8_t, 32>{n});
    ref.size = n;
    ref.levels = 1;
    return ref;
}

SpaceOp file_naming(const BlobRef& ref) {
    return SpaceOp::create(NodeKind::uint(7), velkaron_space::state::ROOT, "f", Record().with(1, ref.to_record()));
}

class CoreHeld : public CorePeople {};

TEST_F(CoreHeld, OffersFromAContactThatAreStillOpen) {
    Written rel = relationship_of(me, bob);
    know(rel, {&me, &bob});
    add_contact(bob, rel.id());
    Written joined = group_of(bob, {&me});
    Written files = space(me, 2);
    const core::Id open_offer{0x21}, declined{0x22}, by_carol{0x23}, mine{0x24};
    write(rel, bob, {group::create_offer(open_offer, "a", 4)});
    write(rel, bob, {group::create_offer(declined, "b", 4)});
    write(rel, bob, {group::create_offer(joined.id(), "c", 4)});
    write(rel, me, {group::create_offer(mine, "d", 4)});
    write(rel, me, {group::create_offer(files.id(), "e", 4)});
    // The refusal is written in my account space, not in rel: bob's offer stays there and
    // offers_from passes it over.
    write(account_space, me, {account::create_declined(declined, "no")});
    core::Core c = with({&rel, &joined, &files}, {&bob});

    std::vector<core::Id> from;
    for (const auto& o : c.offers_from(bob.id())) from.push_back(o.space);
    // The reader lists offers in its children order, not as written.
    std::ranges::sort(from);
    std::vector<core::Id> open{open_offer, joined.id()};
    std::ranges::sort(open);
    EXPECT_EQ(from, open);
    EXPECT_TRUE(c.offered_here(bob.id(), open_offer));
    // Already held and open here, or offered by someone else: not offered here.
    EXPECT_FALSE(c.offered_here(bob.id(), joined.id()));
    EXPECT_FALSE(c.offered_here(bob.id(), mine));
    EXPECT_FALSE(c.offered_here(bob.id(), by_carol));
    // What I offered bob that this device lacks.
    EXPECT_EQ(c.own_unheld_with(bob.id()), std::vector<core::Id>{mine});
    EXPECT_TRUE(c.offers_from(carol.id()).empty());
}

TEST_F(CoreHeld, AnUnopenedRelationshipIsAllThatLacks) {
    // This space is not passed to with below, so bob's contact record names a relationship the
    // device does not hold. Nothing can be read from it, which leaves its own id as the one thing
    // lacking.
    Written rel = relationship_of(bob, carol);
    add_contact(bob, rel.id());
    core::Core c = with({}, {&bob});
    EXPECT_EQ(c.own_unheld_with(bob.id()), std::vector<core::Id>{rel.id()});
    EXPECT_TRUE(c.offers_from(bob.id()).empty());
    EXPECT_EQ(c.held_nodes(bob.id()), core::HeldNodes{});
}

TEST_F(CoreHeld, HeldCopiesGivenAndTaken) {
    Written rel = relationship_of(me, bob);
    know(rel, {&me, &bob});
    add_contact(bob, rel.id());
    write(account_space, me, {account::set_field(contact_node(bob), 5, 1)});
    Written his = space(bob, 1);
    Written big = space(me, 2);
    Written other = space(me, 2);
    write(rel, me, {relationship::create_held(his.id())});
    // No such space is held here: the id shows in held_nodes but not in held_given.
    write(rel, me, {relationship::create_held(core::Id{0x31})});
    write(rel, bob, {relationship::create_held(big.id())});
    // Written after big, and that order matters: held_taken gives the first copy, big, and not
    // this one.
    write(rel, bob, {relationship::create_held(other.id())});

    // Only a persona named exactly "guardian" that names bob counts.
    write(account_space, me, {account::create_persona("Guardian", core::Id{1}, core::Id{2}, bob.id())});
    core::Core c = with({&rel, &his, &big, &other}, {&bob});
    EXPECT_EQ(c.held_nodes(bob.id()).mine, (std::vector<core::Id>{his.id(), core::Id{0x31}}));
    EXPECT_EQ(c.held_nodes(bob.id()).theirs, (std::vector<core::Id>{big.id(), other.id()}));
    EXPECT_EQ(c.held_given(bob.id()), std::vector<core::Id>{his.id()});
    EXPECT_FALSE(c.guards_through_persona(bob.id()));
    // Bob keeps two copies, yet none is taken while no persona makes him a guardian.
    EXPECT_TRUE(c.held_taken(bob.id()).empty());

    write(account_space, me, {account::create_persona("guardian", core::Id{1}, core::Id{2}, bob.id())});
    c = with({&rel, &his, &big, &other}, {&bob});
    EXPECT_TRUE(c.guards_through_persona(bob.id()));
    EXPECT_EQ(c.held_taken(bob.id()), std::vector<core::Id>{big.id()});

    // The limit is inclusive: one byte more and the first copy is full, and
    // no other copy is handed over in its place.
    const auto log = core::Holder::dir(paths, big.id()) / "entries.log";
    // The real log is set aside before zeros replace it, and goes back before the core is built
    // again.
    const Bytes kept = *ops.content(log);
    ops.put(log, Bytes(core::HELD_COPY_LIMIT, 0));
    // c is not rebuilt between the sizes, so held_full has to look at the stored file when asked:
    // HELD_COPY_LIMIT bytes still pass, one more does not.
    EXPECT_FALSE(c.held_full(big.id()));
    EXPECT_EQ(c.held_taken(bob.id()), std::vector<core::Id>{big.id()});
    ops.put(log, Bytes(core::HELD_COPY_LIMIT + 1, 0));
    EXPECT_TRUE(c.held_full(big.id()));
    EXPECT_TRUE(c.held_taken(bob.id()).empty());
    ops.put(log, kept);
    EXPECT_FALSE(c.held_full(core::Id{0x44}));

    // A refused record of bob's empties what is given.
    add_contact(bob, rel.id());
    write(account_space, me, {account::set_field(contact_node(bob), 8, 1)});
    c = with({&rel, &his, &big, &other}, {&bob});
    EXPECT_TRUE(c.held_given(bob.id()).empty());
}

TEST_F(CoreHeld, TheOneCopyFlagLimitsWhatIsTakenAndOnlyACoreThatClearsItSeesEveryCopy) {
    // Bob guards me through a persona and keeps three copies, the first
    // full, one named twice; carol helps recover someone (her record names
    // the person), as a recovery helper's guardians do.
    Written rel = relationship_of(me, bob);
    Written helping = relationship_of(me, carol);
    know(rel, {&me, &bob});
    know(helping, {&me, &carol});
    add_contact(bob, rel.id());
    // The last argument is the person carol helps to recover. It exempts her from held_one:
    // held_taken gives her copy with the flag set or cleared.
    write(account_space, me,
          {account::create_contact_for(carol.id(), "c", std::nullopt, helping.id(), true, true, std::nullopt,
                                       core::Id{0x77})});
    write(account_space, me, {account::create_persona("guardian", core::Id{1}, core::Id{2}, bob.id())});
    Written first = space(me, 2);
    Written second = space(me, 2);
    write(rel, bob, {relationship::create_held(first.id())});
    write(rel, bob, {relationship::create_held(second.id())});
    // A repeat of first, so three records name two spaces and the list must hold each once.
    write(rel, bob, {relationship::create_held(first.id())});
    write(helping, carol, {relationship::create_held(second.id())});
    core::Core c = with({&rel, &helping, &first, &second}, {&bob, &carol});
    // Goes in after c is made, so the core loads the real log and the zeros change just the size
    // on disk.
    ops.put(core::Holder::dir(paths, first.id()) / "entries.log", Bytes(core::HELD_COPY_LIMIT + 1, 0));

    ASSERT_EQ(c.held_one, 1) << "set in every core made";
    // With the flag set, held_taken stops at the first copy: first is one byte over the limit, so
    // the answer is empty though second is not full.
    EXPECT_TRUE(c.held_taken(bob.id()).empty()) << "the first copy is full and no other takes its place";
    EXPECT_EQ(c.held_taken(carol.id()), std::vector<core::Id>{second.id()})
        << "a record with a marker: a helper's guardian gives back every copy it keeps";

    c.held_one = 0;
    // With the flag cleared the size no longer counts: first is listed although full, and once
    // although named twice.
    EXPECT_EQ(c.held_taken(bob.id()), (std::vector<core::Id>{first.id(), second.id()}));
    EXPECT_EQ(c.held_taken(carol.id()), std::vector<core::Id>{second.id()});
    EXPECT_TRUE(c.held_taken(core::Id{0x55}).empty()) << "not a contact";
}

TEST_F(CoreHeld, DroppingAHeldCopyKeepsTheSyncedSet) {
    Written his = space(bob, 1);
    core::Core c = with({&his});
    c.synced.insert(his.id());
    // The holder and its directory go, but the synced mark is kept in a separate set and must
    // outlive them.
    c.drop_held(his.id());
    EXPECT_FALSE(c.holders.contains(his.id()));
    EXPECT_FALSE(ops.exists(core::Holder::dir(paths, his.id())));
    EXPECT_TRUE(c.synced.contains(his.id()));
    // Dropping an id that is not held must cost no file operation, so the counter has to stand
    // still.
    const auto count = ops.operations();
    c.drop_held(core::Id{3});
    EXPECT_EQ(ops.operations(), count);
    // Not opened again at the next load.
    EXPECT_FALSE(loaded(me).holders.contains(his.id()));
}

TEST_F(CoreHeld, SharedSpacesAndWhoStillWaits) {
    Written rel = relationship_of(me, bob);
    add_contact(bob, rel.id());
    add_contact(carol, core::Id{5});
    // Refused, so shared_spaces drops carol from g and has no entry for only_carol, where she is
    // the one other member.
    write(account_space, me, {account::set_field(contact_node(carol), 8, 1)});
    Written g = group_of(me, {&bob, &carol});
    Written only_carol = group_of(me, {&carol});
    core::Core c = with({&rel, &g, &only_carol}, {&bob, &carol});
    std::vector<core::SharedSpace> want{{rel.id(), {bob.id()}}, {g.id(), {bob.id()}}};
    // The result comes in ascending id order, and either id may be the lower, so the expected list
    // is sorted the same way.
    std::ranges::sort(want, {}, &core::SharedSpace::space);
    EXPECT_EQ(c.shared_spaces(), want);
    // Being refused hides carol from shared_spaces but not from here: she is still a member of g
    // beside bob.
    EXPECT_EQ(c.members_shared_with(bob.id()), std::vector<core::Id>{carol.id()});
    EXPECT_TRUE(c.members_shared_with(core::Id{8}).empty());
    // Started from a device still in effect: nobody is left waiting.
    EXPECT_TRUE(c.own_fallen_with(g.id()).empty());
    EXPECT_FALSE(c.hosts_here());
}

TEST_F(CoreHeld, NamedBlobsAndWhatCannotBeSaid) {
    Written a = space(me, 2);
    Written b = space(me, 2);
    write(a, me, {file_naming(blob(1)), file_naming(blob(2))});
    // Blob 2 is named in a as well and must count once: three names in two spaces give two
    // references.
    write(b, me, {file_naming(blob(2))});
    Written closed = space(bob, 2);
    // The space does not open for me, so blob 3 is missing from refs and a note about the space is
    // given instead.
    write(closed, bob, {file_naming(blob(3))});
    core::Core c = with({&a, &b, &closed});
    const auto named = c.named_blobs();
    std::set<std::uint8_t> sizes;
    for (const auto& ref : named.refs) sizes.insert(static_cast<std::uint8_t>(ref.size));
    EXPECT_EQ(named.refs.size(), 2u);
    EXPECT_EQ(sizes, (std::set<std::uint8_t>{1, 2}));
    EXPECT_EQ(named.notes, std::vector<std::string>{"the space " + hex(closed.id()) +
                                                    " is held and cannot be opened here, so nothing says what it names"});
    EXPECT_TRUE(c.is_waiting(closed.id()));
    EXPECT_FALSE(c.is_waiting(a.id()));
    EXPECT_FALSE(c.is_waiting(core::Id{6}));
}

TEST(CoreRefsIn, NestedListsAndRecords) {
    using velkaron_encoding::value::List;
    using velkaron_encoding::value::Value;
    // Blob 1 sits inside a list inside field 4, next to a plain number that yields nothing.
    Record deep = Record().with(4, Value(List{Value(blob(1).to_record()), Value(std::uint64_t{5})}));
    Record refused = blob(2).to_record();
    // with gives back the changed record, so the result is assigned. With 9 in field 4 it no
    // longer reads as a reference, and blob 2 must not turn up.
    refused = refused.with(4, std::uint64_t{9});
    // A record that reads as a reference is still looked into.
    Record outer = blob(3).to_record().with(9, Value(deep)).with(10, Value(refused));
    velkarond::cleanup::BlobRefs refs;
    velkarond::cleanup::refs_in(Value(outer), refs);
    // deep was already walked inside outer, so this pass meets blob 1 again and must add nothing.
    velkarond::cleanup::refs_in(Value(deep), refs);
    ASSERT_EQ(refs.size(), 2u);
    // A record comes before what it contains: outer itself is blob 3, then blob 1 follows from
    // field 9.
    EXPECT_EQ(refs.list()[0], blob(3));
    EXPECT_EQ(refs.list()[1], blob(1));
}

}  // namespace
