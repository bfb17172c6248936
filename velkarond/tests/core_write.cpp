// Writing into held spaces and taking entries in: batches, rotations when a
// key changed or a member left, failed appends, refused objects, numbered
// notes saves, and holding light and whole again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/derive.hpp"
#include "space/space.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/tests/log_records.hpp"
#include "velkarond/tests/mem_fs.hpp"
#include "velkarond/tests/store_people.hpp"

namespace {

namespace core = velkarond::core;
using core::Holder;
using velkaron_encoding::value::Record;
using velkaron_space::space::SealedEntry;
using velkaron_space::space::Space;
using velkaron_space::space::SpaceOp;
using Bytes = std::vector<std::uint8_t>;

// Drives a Holder, which keeps one space's log on disk and its state in memory, through writing,
// taking entries in, saving notes and going light and whole again. The fixture stores a genesis
// and opens holders from the same in-memory files, so opening a second one acts as a restart.
// Replicas of other people take the sealed entries without a disk and show what those people can
// read. Tests compare the space's entries, the ids on offer and the records on disk, which may
// rightly differ. Injected failures stay active until ops.fail is cleared, so that comes before
// the log is read back.
const velkaron_space::entry::NodeKind kFiles = velkaron_space::entry::NodeKind::uint(2);
const velkaron_space::entry::NodeKind kNote = velkaron_space::entry::NodeKind::uint(7);

// Ops made with the same n are equal; tests that need different sizes vary n alone.
SpaceOp op_of_payload(std::size_t n) {
    return SpaceOp::create(kNote, velkaron_space::state::ROOT, "n", Record().with(1, Bytes(n, 7)));
}

// The split cases rest on this sum matching what split_ops charges for an op. If one of the two
// changes alone, the cases at the exact limit fail.
std::size_t amount(const SpaceOp& op) { return op.record().encoded_len() + 8; }

// An op that counts exactly `target` bytes against a batch.
SpaceOp op_of_amount(std::size_t target) {
    // The payload is a little smaller than the total it costs, so the search starts 64 below the
    // target: for 50,000 it tries 49,936 first. The check keeps a small target from wrapping below
    // zero.
    for (std::size_t n = target > 64 ? target - 64 : 0; n <= target; ++n) {
        SpaceOp op = op_of_payload(n);
        if (amount(op) == target) return op;
    }
    // Reached when no payload gives the exact total, as for a target of 1, where the fixed 8 is
    // already too much. A near match would make the boundary cases meaningless.
    std::abort();
}

core::Ops ops_of_amounts(std::initializer_list<std::size_t> amounts) {
    core::Ops out;
    for (std::size_t a : amounts) out.push_back(op_of_amount(a));
    return out;
}

// A space made by `me`, its genesis stored in its folder; two more people
// known to the core.
class CoreStoreWrite : public ::testing::Test {
  protected:
    CoreStoreWrite()
        : made(std::move(*Space::create(kFiles, me.log(), me.device.signing, std::array{me.pub()}, 1))),
          space_id(made.space.id()) {
        paths.data_dir = "/data";
        ops.mkdirs("/data");
        identity.emplace(me.identity(ops));
        const auto dir = Holder::dir(paths, space_id);
        ops.mkdirs(dir);
        // The log starts with one record, so the counts in the tests include the genesis: two
        // writes make three records.
        ops.put(dir / "entries.log", framed(std::vector<Bytes>{made.genesis.encode()}));
    }

    // Built anew at each call, because a test may change a person's log and then hand the states
    // over again.
    std::vector<core::IdentityRef> states() const { return {me.state(), b.state(), c.state()}; }
    Holder open(const StorePerson& who) {
        auto pairs = who.pairs();
        auto s = states();
        auto h = Holder::open(paths, space_id, pairs, s, ops);
        if (!h) std::abort();
        return std::move(*h);
    }
    Holder open() { return open(me); }
    core::Result<core::Ingested> ingest(Holder& h, const std::vector<Bytes>& objects) {
        auto pairs = me.pairs();
        auto s = states();
        return h.ingest(objects, pairs, s);
    }
    // A replica of another person from the given entries, genesis first.
    Space replica(const StorePerson& who, const std::vector<SealedEntry>& entries) {
        auto pairs = who.pairs();
        // The keys are gathered from the whole list, not from the genesis alone. The genesis is
        // sealed for me only, so b can open it just because a later entry, the one adding b,
        // brings the keys.
        auto opened = Space::open_genesis_with(entries.front(), Space::keys_in(entries, pairs), nullptr);
        if (!opened) std::abort();
        Space s = std::move(*opened);
        // The authors' identities have to be known before their entries are received.
        s.set_identities(states());
        // A refused entry does not stop the replica; a test that depends on one checks the outcome
        // itself.
        for (std::size_t i = 1; i < entries.size(); ++i) (void)s.receive(entries[i], pairs);
        return s;
    }
    std::vector<SealedEntry> sealed_of(const std::vector<Bytes>& encoded) {
        // The genesis is put in front here, so callers pass the later entries without it.
        std::vector<SealedEntry> out{made.genesis};
        for (const Bytes& e : encoded) out.push_back(*SealedEntry::decode(e));
        return out;
    }
    // My entries, then one of b's on top of them: b witnesses mine, so a
    // light holder keeps mine by id only. The encodings, genesis first.
    std::vector<Bytes> witnessed(Holder& h) {
        // The result has five encodings: the genesis, the entry adding b, two notes of mine and
        // b's note.
        std::vector<Bytes> history{made.genesis.encode()};
        history.push_back(*h.add_members(*identity, me.keys, std::vector<core::Member>{{b.id(), b.pub()}}, 1, {}));
        for (int i = 0; i < 2; ++i) history.push_back(h.write_one(*identity, me.keys, {op_of_payload(1)})->bytes);
        Space bs = replica(b, sealed_of({history.begin() + 1, history.end()}));
        history.push_back(bs.write(b.log(), b.device.signing, {op_of_payload(2)}, 3)->encode());
        // Only b's entry is taken in, since the holder wrote the others itself.
        if (!ingest(h, {history.back()})) std::abort();
        return history;
    }
    std::vector<Bytes> records_on_disk() {
        // Reads the log afresh from the files instead of asking a holder, so the tests see what
        // was really stored.
        auto opened = velkarond::applog::AppendLog::open(Holder::dir(paths, space_id) / "entries.log", ops);
        std::vector<Bytes> out;
        for (auto& r : opened->records) out.push_back(std::move(r.bytes));
        return out;
    }

    MemFs ops;
    velkarond::paths::Paths paths;
    // Members are initialised in the order declared: made reads me, and space_id reads made, so
    // these three must keep their order.
    StorePerson me, b, c;
    velkaron_space::space::NewSpace made;
    core::Id space_id;
    std::optional<core::Identity> identity;
};

TEST(CoreStoreSplit, BatchesCloseBeforeTheOpThatCrossesTheLimit) {
    struct Case {
        const char* name;
        std::vector<std::size_t> amounts;
        std::vector<std::size_t> batch_sizes;
    };
    // The pairs fix the limit at 98,304: 50,000 + 48,304 still share a batch, one byte more does
    // not. In the fourth case 40,000 + 40,000 + 20,000 would be 100,000, so the third op opens a
    // new batch and the last joins it. An op over the limit is not refused but gets a batch of its
    // own.
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"exactly the limit", {50'000, 48'304}, {2}},
        {"one byte over", {50'000, 48'305}, {1, 1}},
        {"the crossing op starts the next", {40'000, 40'000, 20'000, 100}, {2, 2}},
        {"a large op alone", {100, 120'000, 100}, {1, 1, 1}},
        {"a large op first", {120'000, 100, 100}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::Ops ops;
        for (std::size_t a : c.amounts) ops.push_back(op_of_amount(a));
        const auto batches = core::split_ops(ops);
        std::vector<std::size_t> sizes;
        std::vector<SpaceOp> flat;
        for (const auto& batch : batches) {
            sizes.push_back(batch.size());
            flat.insert(flat.end(), batch.begin(), batch.end());
        }
        EXPECT_EQ(sizes, c.batch_sizes);
        // Joined together, the batches give back the input, so no op is lost, doubled or moved. An
        // empty input gives no batch at all, not an empty one.
        EXPECT_EQ(flat, ops);
    }
}

TEST_F(CoreStoreWrite, OpsJustOverTheLimitAreWrittenAsTwoEntries) {
    Holder h = open();
    ASSERT_TRUE(h.space);
    const auto writes = h.write(*identity, me.keys, ops_of_amounts({50'000, 48'305}));
    ASSERT_FALSE(writes.error) << writes.error->message();
    ASSERT_EQ(writes.written.size(), 2u);
    // A single head means the second entry was written on top of the first, not beside it.
    EXPECT_EQ(h.space->heads(), std::vector<core::Id>{writes.written[1].id});
    EXPECT_EQ(records_on_disk().size(), 3u);
    EXPECT_EQ(h.ids.size(), 3u);
    EXPECT_EQ(h.changes, 3u);
    // Stored objects are looked up by the hash of their encoding, not by the entry id.
    for (const auto& w : writes.written) EXPECT_EQ(*h.get(velkaron_crypto::derive::hash(w.bytes)), w.bytes);
    EXPECT_TRUE(h.write(*identity, me.keys, {}).written.empty());
}

TEST_F(CoreStoreWrite, AChangedEncryptionKeyRotatesOnceAndTheNextEntryDoesNot) {
    Holder h = open();
    const auto next = velkaron_identity::log::HybridKeyPair::generate();
    ASSERT_TRUE(me.created.log.set_encryption_key(me.device.signing, next, &me.created.identity_key));
    // The identity is built again so that its first key pair is the new one, and the space is
    // given the new states below; the rotation check needs both sides up to date.
    identity.emplace(me.identity(ops));
    ASSERT_EQ(identity->key_pairs.front().public_key(), next.public_key());
    h.space->set_identities(states());
    EXPECT_TRUE(h.rotation_due(*identity));

    const auto first = h.write_one(*identity, me.keys, {op_of_payload(1)});
    ASSERT_TRUE(first) << first.error().message();
    // The rotation has no entry of its own: the entry that carries the op also starts the new
    // epoch.
    EXPECT_EQ(h.space->epoch()->entry, first->id);
    EXPECT_FALSE(h.rotation_due(*identity));
    const auto second = h.write_one(*identity, me.keys, {op_of_payload(1)});
    ASSERT_TRUE(second);
    EXPECT_EQ(h.space->epoch()->entry, first->id);
}

TEST_F(CoreStoreWrite, AfterALeaveTheOthersReadTheNewEpochAndTheLeaverCannot) {
    Holder h = open();
    const std::vector<core::Member> members{{b.id(), b.pub()}, {c.id(), c.pub()}};
    auto add = h.add_members(*identity, me.keys, members, 1, {});
    ASSERT_TRUE(add) << add.error().message();

    Space bs = replica(b, sealed_of({*add}));
    auto leave = bs.write_entry(b.log(), b.device.signing, {SpaceOp::leave()}, 5);
    ASSERT_TRUE(leave);
    const Bytes leave_bytes = leave->sealed.encode();
    auto in = ingest(h, {leave_bytes});
    ASSERT_TRUE(in);
    EXPECT_EQ(in->taken, 1u);
    EXPECT_TRUE(h.space->has_left(b.id()));

    // What settling records after the leave: the mark and the members' keys.
    ASSERT_TRUE(h.space->left_since_epoch());
    // The leave alone does not make a rotation due, though the space knows of it. The flag and the
    // remaining members' keys have to be set first, which the next two lines do by hand.
    EXPECT_FALSE(h.rotation_due(*identity));
    h.rotation_due_flag = true;
    // b's key is missing from the list, so the new epoch is not sealed for the one who left.
    h.member_keys = {c.pub()};
    EXPECT_TRUE(h.rotation_due(*identity));
    const auto writes = h.write(*identity, me.keys, {op_of_payload(3)});
    ASSERT_FALSE(writes.error);
    const auto after = h.write_one(*identity, me.keys, {op_of_payload(4)});
    ASSERT_TRUE(after);
    EXPECT_FALSE(h.rotation_due_flag);

    const std::vector<Bytes> all = {*add, leave_bytes, writes.written[0].bytes, after->bytes};
    // This replica of c has the add and the leave, so the loop below starts at index 2 with the
    // entry that rotates.
    Space cs = replica(c, sealed_of({*add, leave_bytes}));
    for (std::size_t i = 2; i < all.size(); ++i) {
        EXPECT_TRUE(cs.receive(*SealedEntry::decode(all[i]), c.pairs())) << i;
    }
    EXPECT_EQ(cs.heads(), std::vector<core::Id>{after->id});
    // b's replica wrote the leave itself and so lacks no earlier entry; the refusal comes from the
    // missing epoch key.
    auto refused = bs.receive(*SealedEntry::decode(writes.written[0].bytes), b.pairs());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), velkaron_space::error::Error::Kind::NoEpochKey);
}

TEST_F(CoreStoreWrite, AFailedBatchReturnsTheEarlierOnesAndMarksTheHolderUnsaved) {
    Holder h = open();
    // The first write passes and later ones fail. Two ops of 60,000 exceed the limit together, so
    // each is its own batch: the first is stored and the second meets the error.
    int writes_left = 1;
    ops.fail = [&](MemOp op, const std::filesystem::path&) -> std::optional<std::errc> {
        if (op == MemOp::Write && writes_left-- <= 0) return std::errc::no_space_on_device;
        return std::nullopt;
    };
    const auto writes = h.write(*identity, me.keys, ops_of_amounts({60'000, 60'000, 60'000}));
    ASSERT_TRUE(writes.error);
    ASSERT_EQ(writes.written.size(), 1u);
    EXPECT_TRUE(h.unsaved);
    ops.fail = nullptr;
    EXPECT_EQ(records_on_disk().size(), 2u);
    // The failed entry is not on offer: the ids count the genesis and the first batch, the same
    // two as on disk.
    EXPECT_EQ(h.ids.size(), 2u);
}

TEST_F(CoreStoreWrite, RefusalsOfTheWriters) {
    Holder h = open();
    // An ordinary write rotates when this is set, but a concurrent write refuses and stores
    // nothing.
    h.rotation_due_flag = true;
    auto concurrent = h.write_concurrent(*identity, me.keys, {}, {op_of_payload(1)});
    ASSERT_FALSE(concurrent);
    EXPECT_EQ(concurrent.error().message(), "an epoch rotation is due");
    EXPECT_EQ(records_on_disk().size(), 1u);

    identity->key_pairs.clear();
    auto no_key = h.write_one(*identity, me.keys, {});
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().message(), "no encryption key");
    auto no_key_add = h.add_members(*identity, me.keys, std::vector<core::Member>{{b.id(), b.pub()}}, 1, {});
    ASSERT_FALSE(no_key_add);
    EXPECT_EQ(no_key_add.error().message(), "no encryption key");

    ops.put(Holder::dir(paths, space_id) / "entries.log", {});
    Holder empty = open();
    // The key pairs were cleared above. Without a fresh identity the calls below could fail for
    // the missing key instead of the closed space.
    identity.emplace(me.identity(ops));
    for (auto result : {empty.write_one(*identity, me.keys, {}),
                        empty.write_concurrent(*identity, me.keys, {}, {})}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "space not open yet");
    }
    // The space is still not open, yet the answer names the device: a device that is not in the
    // identity is turned away before the space is looked at.
    auto stranger = empty.write_one(*identity, keys_of(b.device), {});
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().message(), "this device was removed");
}

TEST_F(CoreStoreWrite, WritingBesideAnEntryLeavesItOut) {
    Holder h = open();
    const auto first = h.write_one(*identity, me.keys, {op_of_payload(1)});
    ASSERT_TRUE(first);
    const std::vector<core::Id> excluded{first->id};
    const auto beside = h.write_concurrent(*identity, me.keys, excluded, {op_of_payload(2)});
    ASSERT_TRUE(beside) << beside.error().message();
    // With the first entry left out, the new one does not build on it, so both remain heads.
    EXPECT_EQ(h.space->heads().size(), 2u);
}

// Entries written by `me` elsewhere, to be sent to the holder.
class CoreStoreIngest : public CoreStoreWrite {
  protected:
    std::vector<Bytes> entries(std::size_t n) {
        std::vector<Bytes> out;
        for (std::size_t i = 0; i < n; ++i) {
            // Writing moves the made space on, so a second call continues the chain where the
            // first ended. A holder opened earlier knows nothing of these entries until they are
            // sent to it.
            out.push_back(made.space.write(me.log(), me.device.signing, {op_of_payload(i)}, 2)->encode());
        }
        return out;
    }
};

TEST_F(CoreStoreIngest, SixteenAreTakenOneByOneAndSeventeenAllTogether) {
    Holder h = open();
    auto sixteen = entries(16);
    // Seventeen objects are sent but two are the same. The repeat is dropped before counting, so
    // the batch stays at sixteen and its entries are listed in added.
    sixteen.push_back(sixteen.front());
    auto one = ingest(h, sixteen);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->decoded, 16u);
    EXPECT_EQ(one->taken, 16u);
    EXPECT_EQ(one->added.size(), 16u);
    EXPECT_FALSE(one->more);

    const auto seventeen = entries(17);
    auto all = ingest(h, seventeen);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->decoded, 17u);
    EXPECT_EQ(all->taken, 17u);
    // Seventeen distinct entries are taken together, and added stays empty although taken is 17.
    // An empty list therefore does not mean that nothing came in.
    EXPECT_TRUE(all->added.empty());
    // The genesis, sixteen and seventeen make 34.
    EXPECT_EQ(h.space->sealed_count(), 34u);
    EXPECT_EQ(h.space->heads(), made.space.heads());

    const auto before = ops.operations();
    auto again = ingest(h, seventeen);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->decoded, 0u);
    // Objects already held are dropped before decoding, and the log is not touched at all.
    EXPECT_EQ(ops.operations(), before);
    EXPECT_EQ(records_on_disk().size(), 34u);
}

TEST_F(CoreStoreIngest, AHolderNotOpenStoresEverythingAndOpensWithItsGenesis) {
    // With an empty log the holder has no genesis, so it cannot open its space.
    ops.put(Holder::dir(paths, space_id) / "entries.log", {});
    Holder h = open();
    ASSERT_FALSE(h.space);
    const auto later = entries(3);
    auto stored = ingest(h, later);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->decoded, 3u);
    // The entries are stored and wait in memory; more tells the caller that something is still to
    // come.
    EXPECT_TRUE(stored->more);
    EXPECT_FALSE(h.space);
    EXPECT_EQ(h.waiting.size(), 3u);

    // The three loose bytes do not decode. They are skipped and do not fail the call, so decoded
    // counts the genesis alone.
    auto opened = ingest(h, {made.genesis.encode(), Bytes{1, 2, 3}});
    ASSERT_TRUE(opened);
    ASSERT_TRUE(h.space);
    EXPECT_EQ(opened->decoded, 1u);
    EXPECT_FALSE(opened->more);
    // The genesis lets the three waiting entries in during the same call.
    EXPECT_EQ(h.space->sealed_count(), 4u);
    EXPECT_TRUE(h.waiting.empty());
}

TEST_F(CoreStoreIngest, AnObjectRefusedForGoodIsNeitherOfferedNorStoredAgain) {
    Holder h = open();
    Bytes damaged = entries(1).front();
    // One flipped bit in the last byte leaves the object decodable, so it is the space that
    // refuses it, not the decoder.
    damaged.back() ^= 1;
    ASSERT_TRUE(SealedEntry::decode(damaged));
    const auto damaged_id = velkaron_crypto::derive::hash(damaged);
    auto first = ingest(h, {damaged});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->decoded, 1u);
    EXPECT_EQ(first->taken, 0u);
    EXPECT_FALSE(h.ids.contains(damaged_id));
    EXPECT_FALSE(h.get(damaged_id));
    auto second = ingest(h, {damaged});
    ASSERT_TRUE(second);
    // The refused object is remembered by its hash, so it is not even decoded a second time.
    EXPECT_EQ(second->decoded, 0u);
    // Objects are appended before the space judges them, so the damaged one is on disk beside the
    // genesis, but once only.
    EXPECT_EQ(records_on_disk().size(), 2u);

    // Opened again, the stored record is refused again and stays unoffered.
    Holder reopened = open();
    EXPECT_FALSE(reopened.ids.contains(damaged_id));
    EXPECT_EQ(reopened.ids.size(), 1u);
}

TEST_F(CoreStoreIngest, AFailedAppendTakesNothingIn) {
    Holder h = open();
    ops.fail = fail_writes;
    auto in = ingest(h, entries(2));
    ASSERT_FALSE(in);
    ops.fail = nullptr;
    // The append comes before the space takes anything in. When it fails, the memory still matches
    // the log: the genesis and nothing more.
    EXPECT_EQ(h.space->sealed_count(), 1u);
    EXPECT_EQ(h.ids.size(), 1u);
}

TEST(CoreStoreHeld, WaitingEntriesAreBoundedAndReadAgainFromTheLog) {
    StorePerson me;
    auto made = std::move(*Space::create(kFiles, me.log(), me.device.signing, std::array{me.pub()}, 1));
    MemFs ops;
    ops.mkdirs("/data");
    velkarond::paths::Paths paths;
    paths.data_dir = "/data";
    auto pairs = me.pairs();
    std::vector<core::IdentityRef> states{me.state()};
    auto h = std::move(*Holder::open(paths, made.space.id(), pairs, states, ops));
    // At most five entries, or one MiB, may wait in memory.
    h.waiting_limits = {5, std::size_t{1} << 20};
    std::vector<Bytes> big;
    for (int i = 0; i < 12; ++i) {
        // The first payload has 225,000 bytes and the others 10, so the twelve stay under the size
        // limit and the count is what stops them at five.
        big.push_back(made.space.write(me.log(), me.device.signing, {op_of_payload(i == 0 ? 900'000 / 4 : 10)}, 2)->encode());
    }
    ASSERT_TRUE(h.ingest(big, pairs, states));
    EXPECT_EQ(h.waiting.size(), 5u);
    EXPECT_TRUE(h.waiting_dropped);
    // Entries dropped from memory are still in the log and still on offer.
    EXPECT_EQ(h.ids.size(), big.size());
    ASSERT_TRUE(h.ingest(std::vector<Bytes>{made.genesis.encode()}, pairs, states));
    ASSERT_TRUE(h.space);
    // Seven of the twelve were no longer waiting, so opening has to read them back from the log;
    // otherwise the space would hold six entries instead of thirteen.
    EXPECT_EQ(h.space->sealed_count(), big.size() + 1);
    EXPECT_FALSE(h.waiting_dropped);
}

TEST_F(CoreStoreWrite, NotesSavedOutOfOrderKeepTheLaterOnes) {
    Holder h = open();
    h.notes.moved_seen = true;
    // A save is a copy of the notes with a number, taken now and written later, so changes made
    // afterwards belong to the next save.
    const core::NotesSave first = h.notes_to_save();
    h.notes.unchecked = true;
    const core::NotesSave second = h.notes_to_save();
    EXPECT_EQ(second.number, first.number + 1);
    second.write();
    // The older save comes last and has the lower number, so it leaves the file alone. Written
    // blindly, it would lose the unchecked mark.
    first.write();
    const auto file = ops.content(Holder::dir(paths, space_id) / "succession.json");
    ASSERT_TRUE(file);
    EXPECT_EQ(core::succession::read_notes(*file), h.notes);
    EXPECT_EQ(h.notes_saved->number, second.number);

    // A failed write leaves the number, so the same save can be tried again.
    h.notes.verdict = "kept";
    const core::NotesSave third = h.notes_to_save();
    ops.fail = fail_writes;
    third.write();
    ops.fail = nullptr;
    EXPECT_EQ(h.notes_saved->number, second.number);
    third.write_later();
    EXPECT_EQ(core::succession::read_notes(*ops.content(Holder::dir(paths, space_id) / "succession.json")), h.notes);
}

TEST_F(CoreStoreWrite, GoingLightAndWholeAgain) {
    Holder h = open();
    const std::vector<Bytes> history = witnessed(h);

    auto written = h.go_light(*identity, me.keys);
    ASSERT_TRUE(written) << written.error().message();
    ASSERT_EQ(written->size(), 1u);  // the checkpoint
    ASSERT_TRUE(h.space->light());
    const auto light_file = Holder::dir(paths, space_id) / "light.bin";
    EXPECT_TRUE(ops.exists(light_file));
    const auto by_id = h.space->held_by_id();
    ASSERT_FALSE(by_id.empty());
    // Five entries and the checkpoint make six. Entries held by id alone still count here, though
    // their bytes are gone from the log.
    EXPECT_EQ(h.ids.size(), history.size() + 1);
    EXPECT_EQ(records_on_disk().size(), history.size() + 1 - by_id.size());
    for (const core::Id& held : by_id) {
        EXPECT_TRUE(h.ids.contains(held));
        // The id is known, so a peer need not send the entry, but there are no bytes to hand out.
        EXPECT_FALSE(h.get(held));
    }

    // Opened again, it is still light.
    {
        Holder again = open();
        ASSERT_TRUE(again.space);
        EXPECT_TRUE(again.space->light());
        EXPECT_EQ(again.ids.size(), h.ids.size());
    }

    h.fetch_whole();
    EXPECT_TRUE(h.fetching_whole);
    // The ids are taken back so that these entries count as missing and can be taken in again.
    for (const core::Id& held : by_id) EXPECT_FALSE(h.ids.contains(held));
    const auto changes = h.changes;
    h.fetch_whole();
    // A second call while fetching changes nothing, and so does not raise the count of changes.
    EXPECT_EQ(h.changes, changes);
    auto refused = h.go_light(*identity, me.keys);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the space is fetching its whole history first");

    std::vector<Bytes> missing;
    for (const Bytes& e : history) {
        // held_by_id gives hashes of encodings, so the missing entries can be picked from the
        // history by hashing them.
        if (std::ranges::find(by_id, velkaron_crypto::derive::hash(e)) != by_id.end()) missing.push_back(e);
    }
    ASSERT_EQ(missing.size(), by_id.size());
    ASSERT_TRUE(ingest(h, missing));
    // The last missing entry ends the light state by itself: no further call is needed, and
    // light.bin is removed.
    EXPECT_FALSE(h.space->light());
    EXPECT_FALSE(h.fetching_whole);
    EXPECT_FALSE(ops.exists(light_file));
    // The checkpoint stays in the history, so there are six ids again, now with all their bytes.
    EXPECT_EQ(h.ids.size(), history.size() + 1);
}

// The new log is in place though its folder could not be flushed: the
// failure is given, and the holder writes on into the log in the folder,
// not into the old one the rename took away.
TEST_F(CoreStoreWrite, GoingLightWhoseFolderCannotBeFlushedWritesOnIntoTheNewLog) {
    Holder h = open();
    (void)witnessed(h);
    const auto folder = Holder::dir(paths, space_id);
    bool log_renamed = false;
    // Fails one flush of the folder, the first after entries.log was renamed into place. The
    // exchange clears the mark, so later flushes pass, and flushes before that rename are not
    // affected.
    ops.fail = [&](MemOp op, const std::filesystem::path& path) -> std::optional<std::errc> {
        if (op == MemOp::Rename && path == folder / "entries.log") log_renamed = true;
        if (op == MemOp::Fsync && path == folder && std::exchange(log_renamed, false)) return std::errc::io_error;
        return std::nullopt;
    };
    auto refused = h.go_light(*identity, me.keys);
    ops.fail = nullptr;
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("entries.log"), std::string::npos) << refused.error().message();
    // The error does not undo the change: the new log is already in the folder, so the holder has
    // to be light to match it.
    ASSERT_TRUE(h.space->light());
    const auto before = records_on_disk().size();
    const auto written = h.write_one(*identity, me.keys, {op_of_payload(3)});
    ASSERT_TRUE(written);
    const auto after = records_on_disk();
    // The log is read back by its path. A holder still writing to the replaced file would report
    // success while this count stayed the same.
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back(), written->bytes);
}

TEST_F(CoreStoreWrite, LightPartsThatNoLongerRestoreFallBackToAWholeHolder) {
    Holder h = open();
    (void)witnessed(h);
    ASSERT_TRUE(h.go_light(*identity, me.keys));
    const auto light_file = Holder::dir(paths, space_id) / "light.bin";
    auto parts = *core::LightParts::decode(*ops.content(light_file), space_id);
    const auto by_id = parts.by_id;
    ASSERT_FALSE(by_id.empty());
    // A frontier naming an entry the space does not have makes the parts decode well but fail to
    // restore.
    parts.frontier = {core::Id{9, 9, 9}};
    ops.put(light_file, parts.encode());

    Holder reopened = open();
    ASSERT_TRUE(reopened.space);
    EXPECT_FALSE(reopened.space->light());
    EXPECT_FALSE(ops.exists(light_file));
    // Nothing vouches for these entries any more, so their ids are withdrawn and they can be
    // fetched again.
    for (const core::Id& held : by_id) EXPECT_FALSE(reopened.ids.contains(held));
    EXPECT_EQ(reopened.ids.size(), records_on_disk().size());
}

TEST_F(CoreStoreWrite, GoingLightAfterLeavingWritesNothing) {
    Holder h = open();
    ASSERT_FALSE(h.write(*identity, me.keys, {SpaceOp::leave()}).error);
    auto written = h.go_light(*identity, me.keys);
    ASSERT_TRUE(written) << written.error().message();
    // Having left is not an error for going light: the call succeeds without a checkpoint. A space
    // that is not open is refused, as below.
    EXPECT_TRUE(written->empty());
    ops.put(Holder::dir(paths, space_id) / "entries.log", {});
    Holder closed = open();
    auto refused = closed.go_light(*identity, me.keys);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the space is not open here yet");
}

}  // namespace
