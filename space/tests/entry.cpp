// Space entries: the checks of from_signed in their order, the builder, op resolving inside an
// entry, epochs and profiles, skeletons and debug forms.

#include "space/entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "space/entry_text.hpp"
#include "space/tests/entry_fixture.hpp"

namespace {

using namespace space_test;
using Body = SpaceOpBody;
using velkaron_encoding::signed_::ObjectSignature;

// The function-local static builds the key on the first call and hands out the same object
// afterwards, so the epoch id written into entries and the key used later to seal and open them
// belong together.
const EpochKey& the_key() {
    static const EpochKey key = epoch_key(0x33);
    return key;
}

// A signed object whose one signature does not verify.
SignedObject badly_signed(Record body) {
    // The body is signed properly first and only the signature is altered, so a refusal of the
    // result comes from the signature check, unless the body passed in is itself at fault.
    SignedObject object = signed_by(std::move(body), {&key_a()});
    ObjectSignature sig = object.signatures().front();
    // XOR with 1 flips one bit, so the byte is sure to change whatever it was, while the signature
    // keeps its length and the object still carries exactly one.
    sig.signature[5] ^= 0x01;
    object.replace_signatures({sig});
    return object;
}

// Each refused row alters a valid body, and the exact message tells which check stopped it. Rows
// with two faults pin the order: a bad signature together with a missing author must report the
// signature, not missing field 3. Moving a check inside from_signed therefore changes the message
// of such a row even when every check still exists.
TEST(SpaceEntryRead, RefusesInCheckOrder) {
    const EpochId epoch = the_key().id();
    const Record plain = plain_body(epoch);
    // Field 1 holds the space and field 2 the parents. An entry without field 1 reads as genesis,
    // and a genesis may not have field 2 at all, not even as an empty list, so both are removed
    // together.
    const Record genesis = plain.without({1, 2});
    // The value is a proper list, so it passes the list check on field 2 and fails only on its
    // element, which is one byte short of a 32-byte id.
    const Value short_parent = Value::list({Value(bytes(31))});

    struct Case {
        const char* name;
        SignedObject object;
        std::string message;  // empty: accepted
    };
    // Bodies are altered before signed_by runs, so the signature covers the altered record.
    // Changing a record after signing would make the row stop at "bad signature" and hide the
    // check it is meant to reach. The accepted rows mark the edges: unsorted parents, an unknown
    // op number, a missing ops field and an unknown field 40 all pass.
    const std::vector<Case> cases = {
        {"plain entry", signed_by(plain, {&key_a()}), ""},
        {"genesis without field 2", signed_by(genesis, {&key_a()}), ""},
        {"no field 0", signed_by(plain.without({0}), {&key_a()}), "encoding: missing field 0"},
        {"kind 3", signed_by(plain.with(0, 3u), {&key_a()}), "malformed entry: not a space entry"},
        {"kind of 32 bytes", signed_by(plain.with(0, filled_id32(4)), {&key_a()}),
         "malformed entry: not a space entry"},
        // The kind is looked at before the signatures are counted.
        {"kind 3 unsigned", signed_by(plain.with(0, 3u), {}), "malformed entry: not a space entry"},
        {"no signature", signed_by(plain, {}),
         "malformed entry: an entry has exactly one signature"},
        {"two signatures", signed_by(plain, {&key_a(), &key_b()}),
         "malformed entry: an entry has exactly one signature"},
        {"bad signature", badly_signed(plain), "bad signature"},
        // A bad signature is found before any field but the kind is read.
        {"bad signature and a 31-byte parent", badly_signed(plain.with(2, short_parent)),
         "bad signature"},
        {"bad signature and no author", badly_signed(plain.without({3})), "bad signature"},
        {"space of 31 bytes", signed_by(plain.with(1, bytes(31)), {&key_a()}),
         "encoding: field 1: expected 32 bytes, found 31"},
        {"parents not a list", signed_by(plain.with(2, filled_id32(1)), {&key_a()}),
         "encoding: field 2: expected list, found bytes"},
        {"a 31-byte parent", signed_by(plain.with(2, short_parent), {&key_a()}),
         "malformed entry: parent"},
        // The parent check comes before the genesis shape.
        {"genesis with a 31-byte parent", signed_by(genesis.with(2, short_parent), {&key_a()}),
         "malformed entry: parent"},
        {"space without parents", signed_by(plain.without({2}), {&key_a()}),
         "malformed entry: a non-genesis entry has parents"},
        {"space with an empty parent list", signed_by(plain.with(2, List{}), {&key_a()}),
         "malformed entry: a non-genesis entry has parents"},
        {"genesis with an empty parent list", signed_by(genesis.with(2, List{}), {&key_a()}),
         "malformed entry: genesis has no parents"},
        {"genesis with a parent",
         signed_by(genesis.with(2, Value::list({Value(filled_id32(1))})), {&key_a()}),
         "malformed entry: genesis has no parents"},
        {"repeated parent",
         signed_by(plain.with(2, Value::list({Value(filled_id32(1)), Value(filled_id32(2)),
                                              Value(filled_id32(1))})),
                   {&key_a()}),
         "malformed entry: repeated parent"},
        {"parents out of order",
         signed_by(plain.with(2, Value::list({Value(filled_id32(2)), Value(filled_id32(1))})),
                   {&key_a()}),
         ""},
        {"ops not a list", signed_by(plain.with(5, 1u), {&key_a()}),
         "encoding: field 5: expected list, found uint"},
        {"an op that is a uint", signed_by(plain.with(5, Value::list({Value(1u)})), {&key_a()}),
         "malformed entry: an op is a record"},
        // Ops are read before the author.
        {"an op that is a uint, no author",
         signed_by(plain.without({3}).with(5, Value::list({Value(1u)})), {&key_a()}),
         "malformed entry: an op is a record"},
        {"an unknown op",
         signed_by(plain.with(5, Value::list({Record().with(0, 99u)})), {&key_a()}), ""},
        {"no ops field", signed_by(plain.without({5}), {&key_a()}), ""},
        {"no author", signed_by(plain.without({3}), {&key_a()}), "encoding: missing field 3"},
        {"cites of 33 bytes", signed_by(plain.with(4, bytes(33)), {&key_a()}),
         "encoding: field 4: expected 32 bytes, found 33"},
        {"negative time", signed_by(plain.with(6, -1), {&key_a()}),
         "encoding: field 6: expected uint, found neg"},
        {"no epoch", signed_by(plain.without({7}), {&key_a()}), "encoding: missing field 7"},
        {"epoch of 32 bytes", signed_by(plain.with(7, filled_id32(1)), {&key_a()}),
         "encoding: field 7: expected 16 bytes, found 32"},
        {"wraps hash of 16 bytes", signed_by(plain.with(8, node(1)), {&key_a()}),
         "encoding: field 8: expected 32 bytes, found 16"},
        {"an unknown field", signed_by(plain.with(40, "kept"), {&key_a()}), ""},
    };
    // SCOPED_TRACE adds the row name to a failure. A failed ASSERT leaves the whole test, so rows
    // after it are not run, while a failed EXPECT lets the loop go on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = SpaceEntry::from_signed(c.object);
        if (c.message.empty()) {
            ASSERT_TRUE(entry) << entry.error().message();
            EXPECT_EQ(entry->id(), c.object.id());
            EXPECT_EQ(entry->signer(), key_a().public_key());
            // Comparing whole encodings also covers what no accessor here shows: in the row with
            // field 40 the value "kept" must still be in the bytes.
            EXPECT_EQ(entry->encode(), c.object.encode());
        } else {
            // error() is read only once the result is known to hold no entry.
            ASSERT_FALSE(entry);
            EXPECT_EQ(entry.error().message(), c.message);
        }
    }
}

// Reading keeps what the signer wrote: parents given as 2, 1 stay 2, 1, because sorting them would
// no longer match the signed body. Sorting belongs to the builder. An op whose number is unknown
// stays at its position, so op indices keep their meaning.
TEST(SpaceEntryRead, KeepsParentsInRecordOrderAndUnknownOps) {
    const Record body =
        plain_body(the_key().id())
            .with(2, Value::list({Value(filled_id32(2)), Value(filled_id32(1))}))
            .with(5, Value::list({Record().with(0, 40u).with(1, "x"), Record().with(0, 4u)}));
    auto entry = SpaceEntry::from_signed(signed_by(body, {&key_a()}));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->parents(), (std::vector<Id32>{filled_id32(2), filled_id32(1)}));
    ASSERT_EQ(entry->ops().size(), 2u);
    // get_if gives a pointer that is dereferenced at once, so this line relies on op 0 being
    // unparsed; number 40 survives although the op could not be read.
    EXPECT_EQ(entry->ops()[0].get_if<Body::Unparsed>()->number, 40u);
    EXPECT_TRUE(entry->ops()[1].is<Body::Leave>());
    // Time is optional: a body without field 6 reads as an entry with no time rather than being
    // refused.
    EXPECT_FALSE(entry->time());
    EXPECT_FALSE(entry->is_genesis());
    // decode of the encoding gives the same entry.
    auto again = SpaceEntry::decode(entry->encode());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *entry);
    // Bytes that are not a signed object are an encoding error.
    auto garbage = SpaceEntry::decode(bytes(3, 0xff));
    ASSERT_FALSE(garbage);
    // Three 0xff bytes already fail as an object, before any entry rule applies, so the error kind
    // is compared and not a message about entries.
    EXPECT_EQ(garbage.error().kind(), Error::Kind::Encoding);
}

// An op may name its parent by the index of another op in the same entry. The index counts only if
// it is smaller than the op's own index and points at a create. An op that misses this stays in
// the list unparsed and the entry is still accepted: here ops 0, 3 and 5 of seven.
TEST(SpaceEntryRead, IndexParentsResolveOnlyToEarlierCreates) {
    const NodeKind kind = NodeKind::uint(2);
    // op 0: create under index 0 (itself: unresolved); op 1: create at the root;
    // op 2: create under op 1; op 3: create under op 4 (later); op 4: set;
    // op 5: create under op 4 (not a create); op 6: move under op 2.
    SpaceEntryBuilder builder(filled_id32(0x5a), std::vector<Id32>{filled_id32(1)}, ALICE,
                              filled_id32(0xc1), the_key().id());
    // Indices stand in for node ids because the id of a created node is derived from the entry's
    // id and the op's position, and the entry has no id until it is signed.
    builder.op(SpaceOp::create_under(kind, 0, "self", Record()))
        .op(SpaceOp::create(kind, node(0), "root", Record()))
        .op(SpaceOp::create_under(kind, 1, "child", Record()))
        .op(SpaceOp::create_under(kind, 4, "later", Record()))
        .op(SpaceOp::set(node(1), 1, Value(1u)))
        .op(SpaceOp::create_under(kind, 4, "under a set", Record()))
        .op(SpaceOp::mv_under(node(9), 2, "moved"));
    auto entry = builder.sign(key_a());
    ASSERT_TRUE(entry);
    const auto& ops = entry->ops();
    ASSERT_EQ(ops.size(), 7u);
    // Op 0 points at itself, and 0 is not smaller than 0. It keeps its own number, 32, which is
    // the number of a create.
    EXPECT_EQ(ops[0].get_if<Body::Unparsed>()->number, 32u);
    ASSERT_TRUE(ops[1].is<Body::Create>());
    ASSERT_TRUE(ops[2].is<Body::Create>());
    // Op 2 names index 1, an earlier create, so on reading the index is replaced by the node id
    // derived from this entry's id and position 1.
    EXPECT_EQ(ops[2].get_if<Body::Create>()->parent, derived_id(entry->id(), 1));
    EXPECT_TRUE(ops[3].is_unparsed());
    EXPECT_TRUE(ops[4].is<Body::Set>());
    // Index 4 is earlier than 5, so order alone would allow it, but op 4 is a set and creates no
    // node to be a parent.
    EXPECT_TRUE(ops[5].is_unparsed());
    ASSERT_TRUE(ops[6].is<Body::Move>());
    // Op 2 was itself placed by index, under op 1, and still serves as a parent here: a resolved
    // create counts like one at the root.
    EXPECT_EQ(ops[6].get_if<Body::Move>()->parent, derived_id(entry->id(), 2));
}

// Besides the field order, this pins what the builder tidies up without reporting an error:
// parents are sorted and freed of duplicates, and a time that is too large is left out.
TEST(SpaceEntryBuilder, WritesTheRecordInFieldOrder) {
    SpaceEntryBuilder builder(filled_id32(0x5a),
                              std::vector<Id32>{filled_id32(2), filled_id32(1), filled_id32(2)},
                              ALICE, filled_id32(0xc1), the_key().id());
    // The constructor turns 2, 1, 2 into 1, 2 before anything is signed. The duplicate has to go,
    // since from_signed refuses a repeated parent.
    EXPECT_EQ(builder.parents, (std::vector<Id32>{filled_id32(1), filled_id32(2)}));
    // 2^60 is the first time that does not fit. Signing still succeeds, but field 6 is not
    // written, so the entry reads back with no time.
    builder.time = std::uint64_t{1} << 60;
    auto entry = builder.sign(key_a());
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->record()->contains(6));
    EXPECT_FALSE(entry->time());
    // No ops: an empty list is written and reads back as no ops.
    ASSERT_NE(entry->record()->get(5), nullptr);
    EXPECT_EQ(*entry->record()->get(5), Value(List{}));
    EXPECT_TRUE(entry->ops().empty());
    EXPECT_EQ(entry->parents(), (std::vector<Id32>{filled_id32(1), filled_id32(2)}));

    // The same builder is changed and signed a second time, so sign must leave its contents in
    // place. 2^60 - 1 is the largest time that is written.
    builder.time = (std::uint64_t{1} << 60) - 1;
    auto timed = builder.sign(key_a());
    ASSERT_TRUE(timed);
    EXPECT_EQ(timed->time(), (std::uint64_t{1} << 60) - 1);

    // A genesis builder writes neither field 1 nor field 2.
    SpaceEntryBuilder genesis;
    // A builder made without a space is a genesis; the author, cites and epoch are still needed,
    // because reading refuses an entry that lacks the author or the epoch.
    genesis.author = ALICE;
    genesis.cites = filled_id32(0xc1);
    genesis.epoch = the_key().id();
    genesis.op(SpaceOp::start(NodeKind::uint(3))).op(SpaceOp::add_member(ALICE, 3));
    const std::vector<Sealed> wraps = {the_key().wrap(pair_b().public_key())};
    genesis.wraps(wraps);
    auto g = genesis.sign(key_a());
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->is_genesis());
    EXPECT_FALSE(g->record()->contains(1));
    EXPECT_FALSE(g->record()->contains(2));
    // The entry carries just a hash over the list of wraps, in field 8. The wraps themselves
    // travel apart from it and are handed over when the entry is sealed.
    EXPECT_EQ(g->wraps_hash(), wraps_hash(wraps));
    EXPECT_EQ(g->author(), ALICE);
    EXPECT_EQ(g->epoch(), the_key().id());
}

// A held entry keeps no signed body: it is written again from the fields on each ask, and must
// come back byte for byte for every op and field form, or be kept whole where it cannot.
TEST(SpaceEntry, SignedBodyIsWrittenAgainByteForByte) {
    const NodeKind kind = NodeKind::uint(2);
    const std::vector<EpochKey> keys = {epoch_key(9), epoch_key(10)};
    const std::vector<Id32> two = {filled_id32(3), filled_id32(4)};
    Succession succession;
    succession.cut = two;
    succession.predecessor = filled_id32(7);
    succession.judged_with = {{ALICE, two}};
    succession.flag = true;
    const std::vector<Sealed> wraps = {the_key().wrap(pair_b().public_key())};
    const Record fields = Record().with(1, "a message of ordinary length").with(2, bytes(40)).with(
        3, Value::list({Value(1u), Value(Record().with(0, "inner"))}));

    SpaceEntryBuilder many(filled_id32(0x5a), two, ALICE, filled_id32(0xc1), the_key().id());
    many.time = 1'700'000'000'123;
    // The create must stay at index 0: the create_under and mv_under further down both name index
    // 0 and would turn into unparsed ops if another op took that place. The last two ops have an
    // unknown number and no number, which must come back with their contents too.
    many.op(SpaceOp::create(kind, node(0), "named", fields))
        .op(SpaceOp::create_under(kind, 0, "under op 0", Record()))
        .op(SpaceOp::set(node(1), 7, Value("text")))
        .op(SpaceOp::set_beside(node(1), 8, std::nullopt))
        .op(SpaceOp::mv(node(2), node(3), "moved"))
        .op(SpaceOp::mv_under(node(2), 0, "under"))
        .op(SpaceOp::delete_(node(4)))
        .op(SpaceOp::delete_beside(node(5)))
        .op(SpaceOp::restore(node(6)))
        .op(SpaceOp::add_member(BOB, 1))
        .op(SpaceOp::add_agent(BOB, 2, filled_id32(9)))
        .op(SpaceOp::leave())
        .op(SpaceOp::rotate(keys))
        .op(SpaceOp::keep(filled_id32(3), two))
        .op(SpaceOp::succeed_with(filled_id32(8), two))
        .op(SpaceOp::checkpoint(two, filled_id32(8)))
        .op(SpaceOp::from_record(Record().with(0, 40u).with(1, "unknown op")))
        .op(SpaceOp::from_record(Record().with(1, "no number")));
    SpaceEntryBuilder genesis;
    genesis.author = ALICE;
    genesis.cites = filled_id32(0xc1);
    genesis.epoch = the_key().id();
    genesis.op(SpaceOp::start_with(NodeKind::named(filled_id32(6)), Record().with(1, 2u), succession))
        .op(SpaceOp::add_member(ALICE, 3))
        .wraps(wraps);
    SpaceEntryBuilder bare(filled_id32(0x5a), two, ALICE, filled_id32(0xc1), the_key().id());

    // This record is put together by hand because the builder would sort the parents to 1, 2.
    // Writing the entry again has to give 2, 1, the order that was signed.
    const Record out_of_order = plain_body(the_key().id())
                                    .with(2, Value::list({Value(filled_id32(2)), Value(filled_id32(1))}))
                                    .with(6, 5u);
    struct Case {
        const char* name;
        SignedObject object;
    };
    // An empty ops list and a missing field 5 both leave an entry without ops, yet their bytes
    // differ. Written from its fields alone, the last row would gain an empty list and no longer
    // match its signature, which is why such an entry is kept whole.
    const std::vector<Case> cases = {
        {"every op kind", signed_by(many.body(), {&key_a()})},
        {"genesis with a start and wraps", signed_by(genesis.body(), {&key_a()})},
        {"no ops", signed_by(bare.body(), {&key_a()})},
        {"parents out of order, a time", signed_by(out_of_order, {&key_a()})},
        // Kept whole: these hold what the fields do not.
        {"an unknown field", signed_by(out_of_order.with(40, "kept"), {&key_a()})},
        {"no ops field", signed_by(out_of_order.without({5}), {&key_a()})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> signed_bytes = c.object.encode();
        auto entry = SpaceEntry::decode(signed_bytes);
        ASSERT_TRUE(entry) << entry.error().message();
        // One changed byte in the body would make the signature fail for the next reader, so the
        // comparison is on exact bytes and not on equal fields.
        EXPECT_EQ(entry->encode(), signed_bytes);
        EXPECT_EQ(entry->signed_(), c.object);
        // signed_object gives an optional and is empty for a skeleton, whereas signed_ ends the
        // process there. For a full entry both yield the object that was signed.
        EXPECT_EQ(entry->signed_object(), c.object);
        EXPECT_EQ(entry->record().record(), *c.object.body());
        // A copy, and the entry sealed and opened again, give the same bytes.
        const SpaceEntry copy = *entry;
        EXPECT_EQ(copy, *entry);
        EXPECT_EQ(copy.encode(), signed_bytes);
        // The wraps go along just when the entry holds a wraps hash, as in the genesis row, whose
        // hash was taken from this same list.
        const bool carries_wraps = entry->wraps_hash().has_value();
        auto sealed = SealedEntry::seal(*entry, the_key(), carries_wraps ? std::optional(wraps) : std::nullopt);
        ASSERT_TRUE(sealed) << sealed.error().message();
        // The entries in the table name the epoch of the_key, so that key both seals and opens
        // them.
        auto opened = sealed->open_with(the_key());
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*opened, *entry);
        EXPECT_EQ(opened->encode(), signed_bytes);
    }
    // The builder's own entry is the one read from its bytes.
    auto signed_ = many.sign(key_a());
    ASSERT_TRUE(signed_);
    // This compares two separate signings of one body, so it also relies on the signature being
    // the same each time for the same key and body.
    EXPECT_EQ(signed_->encode(), signed_by(many.body(), {&key_a()}).encode());
}

// Entries that share where, by whom and under which epoch they were written share one copy of
// those fields: each still reads its own, across more origins than are shared at once, and a
// skeleton keeps them.
TEST(SpaceEntry, EachEntryReadsItsOwnOriginWhenOriginsRepeatAndAlternate) {
    struct Origin {
        std::optional<Id32> space;
        Id32 author;
        Id32 cites;
        const SigningKey* key;
        EpochId epoch;
    };
    std::vector<Origin> origins;
    // The different moduli make neighbours agree in some fields and differ in others. Origins 4
    // and 5 share cites 0xc2 and key_a, but 4 is a genesis by BOB in epoch 1 and 5 is in space
    // 0x51 by ALICE in epoch 2. All twelve differ, since cites separates the pairs and the author
    // the two within a pair.
    for (std::uint8_t n = 0; n < 12; ++n) {
        EpochId epoch;
        epoch.fill(n % 3);
        origins.push_back({n % 5 == 4 ? std::nullopt : std::optional(filled_id32(0x50 + n % 2)),
                           n % 2 ? ALICE : BOB, filled_id32(0xc0 + n / 2), n % 4 < 2 ? &key_a() : &key_b(),
                           epoch});
    }
    std::vector<SpaceEntry> read;
    for (int round = 0; round < 3; ++round) {
        for (const Origin& o : origins) {
            // Parents follow the space: reading refuses a genesis with parents and any other entry
            // without them.
            SpaceEntryBuilder b(o.space, o.space ? std::vector<Id32>{filled_id32(1)} : std::vector<Id32>{},
                                o.author, o.cites, o.epoch);
            // The running count, 0 to 35, makes entries of the same origin differ in content, so
            // they are separate entries that share only their origin.
            b.op(SpaceOp::set(node(1), 1, Value(std::uint64_t(read.size()))));
            auto entry = b.sign(*o.key);
            ASSERT_TRUE(entry);
            auto back = SpaceEntry::decode(entry->encode());
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, *entry);
            read.push_back(std::move(*back));
        }
    }
    // The checks wait until all 36 entries exist, so damage done to an early one by a later read
    // is seen. Entry 29 belongs to origin 29 % 12 = 5.
    for (std::size_t i = 0; i < read.size(); ++i) {
        const Origin& o = origins[i % origins.size()];
        const SpaceEntry& e = read[i];
        EXPECT_EQ(e.space(), o.space) << i;
        EXPECT_EQ(e.is_genesis(), !o.space) << i;
        EXPECT_EQ(e.author(), o.author) << i;
        EXPECT_EQ(e.cites(), o.cites) << i;
        EXPECT_EQ(e.signer(), o.key->public_key()) << i;
        EXPECT_EQ(e.epoch(), o.epoch) << i;
        const SpaceEntry skeleton = e.skeleton();
        EXPECT_EQ(skeleton.author(), o.author) << i;
        EXPECT_EQ(skeleton.cites(), o.cites) << i;
        EXPECT_EQ(skeleton.epoch(), o.epoch) << i;
    }
}

TEST(SpaceEntry, StartsEpochAndProfile) {
    auto build = [](std::optional<Id32> space, std::vector<SpaceOp> ops) {
        SpaceEntryBuilder b(space, space ? std::vector<Id32>{filled_id32(1)} : std::vector<Id32>{},
                            ALICE, filled_id32(0xc1), the_key().id());
        b.with_ops(std::move(ops));
        return *b.sign(key_a());
    };
    const std::vector<EpochKey> keys = {epoch_key(9)};
    const SpaceEntry genesis = build(std::nullopt, {SpaceOp::add_member(ALICE, 3)});
    // A genesis starts an epoch without any rotate op.
    EXPECT_TRUE(genesis.starts_epoch());
    // No start op means no profile, and the entry is still valid.
    EXPECT_FALSE(genesis.profile());
    const SpaceEntry rotating = build(filled_id32(0x5a), {SpaceOp::leave(), SpaceOp::rotate(keys)});
    // The rotate is the second op, so the whole list counts and not just its head.
    EXPECT_TRUE(rotating.starts_epoch());
    const SpaceEntry plain = build(filled_id32(0x5a), {SpaceOp::leave()});
    EXPECT_FALSE(plain.starts_epoch());
    // The first start op that reads gives the profile; an unreadable start does not.
    const SpaceEntry started = build(std::nullopt, {SpaceOp::from_record(Record().with(0, 1u)),
                                                    SpaceOp::start(NodeKind::named(filled_id32(6))),
                                                    SpaceOp::start(NodeKind::uint(3))});
    // The first op has the start number but none of its fields and is passed over. The second
    // gives the profile, and the third, uint 3, does not replace it.
    EXPECT_EQ(started.profile(), NodeKind::named(filled_id32(6)));
}

// A skeleton drops content but keeps the ops about membership and keys. Of the fourteen ops twelve
// remain, because the three creates shrink to a single placeholder at the place of the first.
// Positions therefore shift, and an index into the skeleton's ops is not an index into the
// entry's.
TEST(SpaceEntry, SkeletonKeepsMembershipAndOnePlaceholderPerNumber) {
    const NodeKind kind = NodeKind::uint(2);
    const std::vector<EpochKey> keys = {epoch_key(9)};
    const std::vector<Id32> none;
    SpaceEntryBuilder b(filled_id32(0x5a), std::vector<Id32>{filled_id32(1)}, ALICE,
                        filled_id32(0xc1), the_key().id());
    b.time = 77;
    b.op(SpaceOp::start(NodeKind::uint(3)))
        .op(SpaceOp::create(kind, node(0), "a", Record()))
        .op(SpaceOp::add_member(BOB, 1))
        .op(SpaceOp::create(kind, node(0), "b", Record()))
        .op(SpaceOp::delete_(node(4)))
        .op(SpaceOp::create(kind, node(0), "c", Record()))
        .op(SpaceOp::set(reach_node_id(ALICE), 1, Value(List{})))
        .op(SpaceOp::set(reach_node_id(BOB), 1, Value(List{})))
        .op(SpaceOp::from_record(Record().with(0, 40u).with(1, "x")))
        .op(SpaceOp::from_record(Record().with(0, 9u).with(1, "y")))
        .op(SpaceOp::from_record(Record().with(1, "no number")))
        .op(SpaceOp::rotate(keys))
        .op(SpaceOp::keep(filled_id32(3), none))
        .op(SpaceOp::checkpoint(none, filled_id32(8)));
    auto entry = b.sign(key_a());
    ASSERT_TRUE(entry);
    const SpaceEntry skeleton = entry->skeleton();

    EXPECT_TRUE(skeleton.is_skeleton());
    EXPECT_FALSE(skeleton.signed_object());
    // The id equals the full entry's although the ops have been cut down, so it has to be carried
    // over and cannot be worked out from what the skeleton holds.
    EXPECT_EQ(skeleton.id(), entry->id());
    EXPECT_EQ(skeleton.signer(), entry->signer());
    EXPECT_EQ(skeleton.parents(), entry->parents());
    EXPECT_EQ(skeleton.time(), 77u);
    EXPECT_EQ(skeleton.epoch(), entry->epoch());

    const auto& ops = entry->ops();
    // Placeholders hold the number alone: op 40 loses its "x", while unreadable op 9, below 32,
    // keeps its "y". The set on the author's own reach node stays whole and does not stand in for
    // number 33, so the set on BOB's node still leaves a placeholder.
    const std::vector<SpaceOp> expected = {
        ops[0],                                       // start
        SpaceOp::from_record(Record().with(0, 32u)),  // first create
        ops[2],                                       // add
        SpaceOp::from_record(Record().with(0, 35u)),  // delete
        ops[6],                                       // own reach node
        SpaceOp::from_record(Record().with(0, 33u)),  // another node's set
        SpaceOp::from_record(Record().with(0, 40u)),  // unreadable, 32 or more
        ops[9],                                       // unreadable below 32
        ops[10],                                      // no op number
        ops[11],                                      // rotate
        ops[12],                                      // keep
        SpaceOp::from_record(Record().with(0, 37u)),  // checkpoint
    };
    EXPECT_EQ(skeleton.ops(), expected);
    // The answers below still hold because the rotate and the start op were kept whole.
    EXPECT_TRUE(skeleton.starts_epoch());
    EXPECT_EQ(skeleton.profile(), NodeKind::uint(3));
    // A copy of a skeleton is a skeleton.
    const SpaceEntry copy = skeleton;
    EXPECT_TRUE(copy.is_skeleton());
}

// Asking a skeleton for its signed form is a broken precondition that ends the process, not an
// error to handle. Callers that may hold a skeleton check is_skeleton or signed_object first.
TEST(SpaceEntryDeathTest, SkeletonHasNoSignedObject) {
    SpaceEntryBuilder b(filled_id32(0x5a), std::vector<Id32>{filled_id32(1)}, ALICE,
                        filled_id32(0xc1), the_key().id());
    const SpaceEntry skeleton = b.sign(key_a())->skeleton();
    // EXPECT_DEATH runs the call in a child process and matches the text against its stderr, so
    // the three checks do not disturb each other.
    EXPECT_DEATH((void)skeleton.encode(), "a skeleton has no signed object");
    EXPECT_DEATH((void)skeleton.record(), "a skeleton has no signed object");
    EXPECT_DEATH((void)skeleton.signed_(), "a skeleton has no signed object");
}

TEST(SpaceEntry, DebugHidesCarriedKeys) {
    const EpochKey carried = epoch_key(0x6d);
    const std::vector<EpochKey> keys = {carried};
    SpaceEntryBuilder b(filled_id32(0x5a), std::vector<Id32>{filled_id32(1)}, ALICE,
                        filled_id32(0xc1), the_key().id());
    b.op(SpaceOp::rotate(keys));
    auto entry = b.sign(key_a());
    ASSERT_TRUE(entry);
    const std::string text = entry->debug();
    // Only the first eight hex digits, four bytes, are searched for, so a shortened form of the
    // key in the text is caught as well as the full one.
    EXPECT_EQ(text.find(velkaron_space::entry::text::hex(carried.bytes()).substr(0, 8)),
              std::string::npos);
    // The op itself must be printed, otherwise the search above would succeed merely because the
    // rotate was left out.
    EXPECT_NE(text.find("Rotate("), std::string::npos);
    std::ostringstream out;
    // The stream operator has to give the same text as debug, so the key stays out of logged
    // entries too.
    out << *entry;
    EXPECT_EQ(out.str(), text);
}

}  // namespace
