// Held spaces opened from their folders, and the core's identity, spaces
// and state version: entries stored in any order, keys that arrive later,
// damaged side files and records.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

#include "space/space.hpp"
#include "space/tests/space_kinds.hpp"
#include "sync/set.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/opening_ahead.hpp"
#include "velkarond/store/side_files.hpp"
#include "velkarond/tests/log_records.hpp"
#include "velkarond/tests/mem_fs.hpp"

namespace {

namespace core = velkarond::core;
using core::Holder;
using velkaron_identity::log::DeviceKeys;
using velkaron_identity::log::HybridKeyPair;
using velkaron_identity::log::IdentityLog;
using velkaron_space::space::SealedEntry;
using velkaron_space::space::Space;
using Bytes = std::vector<std::uint8_t>;

// Takes the string's own length, so an empty string gives an empty vector and no terminating zero
// is added to what lands in a file.
Bytes text(const std::string& s) { return {s.begin(), s.end()}; }

// Declaration order matters: created is built from device, and pairs() and states() copy out of
// created. A state taken before the log grows does not follow it, so tests call states() again for
// each opening.
struct HolderPerson {
    DeviceKeys device = DeviceKeys::generate();
    velkaron_identity::log::Created created = *IdentityLog::create(device);
    const IdentityLog& log() const { return created.log; }
    const HybridKeyPair& key() const { return created.identity_key; }
    std::vector<HybridKeyPair> pairs() const { return {created.identity_key}; }
    std::vector<core::IdentityRef> states() const { return {created.log.state()}; }
};

// A space of `me` and the encodings of its entries, as they were written.
class CoreStoreHolder : public ::testing::Test {
  protected:
    // The initialisers use me, then made, so both must be declared in that order ahead of
    // space_id. The space wraps its first key for this one public key, which makes me the person
    // able to open the genesis alone.
    CoreStoreHolder()
        : made(std::move(*Space::create(velkaron_space::testing::FILES, me.log(), me.device.signing,
                                        std::array{me.key().public_key()}, 1))),
          space_id(made.space.id()) {
        paths.data_dir = "/data";
        ops.mkdirs("/data");
    }

    // Advances made.space as well as returning the entry, so made.space stays the reference that
    // an opened holder is compared with. Call order is therefore history order, whatever order the
    // entries are stored in later.
    SealedEntry write() { return *made.space.write(me.log(), me.device.signing, {}, 2); }
    // Starts a new epoch in made.space, so entries written after this call are sealed under a key
    // that a reader gets from the rotation entry.
    SealedEntry rotate() {
        return made.space.rotate(me.log(), me.device.signing, std::array{me.key().public_key()}, {}, 3)->first;
    }
    // Replaces the whole log on each call rather than appending, which lets a test store one
    // subset, open it, then store another. The extra records go after the entries as raw bytes, so
    // they need not decode.
    void store(const std::vector<SealedEntry>& entries, std::vector<Bytes> extra = {}) {
        std::vector<Bytes> records;
        for (const auto& e : entries) records.push_back(e.encode());
        for (auto& x : extra) records.push_back(std::move(x));
        const auto dir = Holder::dir(paths, space_id);
        ops.mkdirs(dir);
        ops.put(dir / "entries.log", framed(records));
    }
    // The space keeps only where each stored form lies: what it gives back,
    // and what the holder serves by record id, is what was stored.
    void expect_as_stored(const Holder& h) {
        // An ASSERT in a helper leaves the helper alone, not the test. It stands first here
        // because the lines below dereference h.space.
        ASSERT_TRUE(h.space);
        // Zero means no form is still held back as not yet on disk. Without this check the reads
        // below could succeed from memory and say nothing about the log.
        EXPECT_EQ(h.space->unstored_count(), 0u);
        ASSERT_EQ(h.space->sealed_count(), made.space.sealed_count());
        for (const core::Id& id : made.space.graph().sequence()) {
            const Bytes want = made.space.sealed(id)->encode();
            auto back = h.space->read_sealed(id);
            ASSERT_TRUE(back) << back.error().message();
            EXPECT_EQ(back->encode(), want);
            // Looks up by the sealed id, not the graph id used above: peers ask for records by the
            // first, while the space orders its history by the second.
            EXPECT_EQ(h.get(back->sealed_id()), want);
        }
    }
    Holder open(const HolderPerson& who) {
        auto pairs = who.pairs();
        auto states = who.states();
        // pairs and states are named locals because open takes them as views or references; the
        // holder works on the fixture's ops, which outlives the holders made in a test.
        auto h = Holder::open(paths, space_id, pairs, states, ops);
        // A value-returning function cannot use ASSERT_TRUE, so a failed open ends the run here
        // instead of dereferencing an empty result.
        if (!h) std::abort();
        return std::move(*h);
    }

    MemFs ops;
    velkarond::paths::Paths paths;
    HolderPerson me;
    velkaron_space::space::NewSpace made;
    core::Id space_id;
};

// No folder is made beforehand: opening creates it with its log. An empty holder is a success, not
// an error, and space stays unset until a genesis is found.
TEST_F(CoreStoreHolder, NewFolderOpensEmptyWithDefaults) {
    Holder h = open(me);
    EXPECT_TRUE(ops.exists(Holder::dir(paths, space_id) / "entries.log"));
    EXPECT_FALSE(h.space);
    EXPECT_EQ(h.ids.size(), 0u);
    EXPECT_FALSE(h.kept_yes);
    EXPECT_TRUE(h.head_ids().empty());
    EXPECT_EQ(h.bytes_here(), 0u);
    // The new folder survives a crash.
    MemFs after = ops.image();
    EXPECT_TRUE(after.exists(Holder::dir(paths, space_id) / "entries.log"));
}

TEST_F(CoreStoreHolder, EntriesStoredBeforeTheirGenesisAreTakenWhenItOpens) {
    const SealedEntry a = write();
    const SealedEntry b = write();
    store({b, a});
    Holder waiting = open(me);
    EXPECT_FALSE(waiting.space);
    EXPECT_EQ(waiting.waiting.size(), 2u);
    // Entries that cannot be opened yet still count in ids, so they can be offered to peers and
    // are not asked for again while they wait.
    EXPECT_EQ(waiting.ids.size(), 2u);

    store({b, a, made.genesis});
    Holder h = open(me);
    ASSERT_TRUE(h.space);
    EXPECT_TRUE(h.waiting.empty());
    EXPECT_EQ(h.space->sealed_count(), 3u);
    // b was written on top of a, so b is the single head although it lies first in the log.
    // Storage order has no say in the graph.
    EXPECT_EQ(h.head_ids(), std::vector<core::Id>{b.sealed_id()});
    // With no side files in the folder, the total is just the size of the log, framing included.
    EXPECT_EQ(h.bytes_here(), ops.content(Holder::dir(paths, space_id) / "entries.log")->size());
    EXPECT_EQ(*h.get(a.sealed_id()), a.encode());
    // The three entries taken during one opening count as a single change, not three.
    EXPECT_EQ(h.changes, 1u);
}

TEST_F(CoreStoreHolder, KeyOfALaterRotationOpensAnEarlierStoredEntry) {
    const SealedEntry rotation = rotate();
    const SealedEntry after = write();
    // The entry sealed under the new key comes before the rotation that carries that key, so one
    // pass in file order could not open it. An empty waiting list shows that it was tried again
    // once the key was there.
    store({made.genesis, after, rotation});
    Holder h = open(me);
    ASSERT_TRUE(h.space);
    EXPECT_TRUE(h.waiting.empty());
    EXPECT_EQ(h.space->sealed_count(), 3u);
}

TEST_F(CoreStoreHolder, OpenPendingTakesWhatANewKeyOpens) {
    const SealedEntry rotation = rotate();
    const SealedEntry after = write();
    store({made.genesis, after});
    Holder h = open(me);
    ASSERT_TRUE(h.space);
    ASSERT_EQ(h.waiting.size(), 1u);
    // The rotation goes straight into the space, past the holder, so the waiting entry is not
    // tried by this call. It takes open_pending to go through the waiting list again; it returns
    // how many entries were taken, here one.
    ASSERT_TRUE(h.space->receive(rotation, me.pairs()));
    EXPECT_EQ(h.open_pending(me.pairs()), 1u);
    EXPECT_TRUE(h.waiting.empty());
}

// The genesis wraps its key for me and not for the friend. The friend's pair opens the wrap in the
// entry that adds them, and that key then opens the genesis, so the whole set has to be searched
// for keys before the genesis is given up.
TEST_F(CoreStoreHolder, GenesisOpensWithAKeyWrappedInALaterEntry) {
    HolderPerson friend_;
    const velkaron_space::space::NewMember member{friend_.log().id(), 1, friend_.key().public_key()};
    const SealedEntry add = *made.space.add_members(me.log(), me.device.signing, std::array{member}, {}, 2);
    store({made.genesis, add});
    // The friend's keys do the opening, but the entries are signed by me, so both identities'
    // states are handed over.
    auto states = std::vector<core::IdentityRef>{me.log().state(), friend_.log().state()};
    auto pairs = friend_.pairs();
    auto h = Holder::open(paths, space_id, pairs, states, ops);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->space);
    EXPECT_EQ(h->space->sealed_count(), 2u);

    std::vector<SealedEntry> genesis_only = {made.genesis};
    // With the adding entry left out, the same pairs find no wrap of their own and no space comes
    // of it.
    EXPECT_FALSE(Holder::open_added(space_id, genesis_only, pairs, nullptr));
}

TEST_F(CoreStoreHolder, UndecodableLightFileIsPassedOverAndCounted) {
    store({made.genesis});
    ops.put(Holder::dir(paths, space_id) / "light.bin", text("not light parts"));
    Holder h = open(me);
    ASSERT_TRUE(h.space);
    EXPECT_FALSE(h.space->light());
    EXPECT_FALSE(h.light_from_disk());
    EXPECT_EQ(h.ids.size(), 1u);
    // The file is ignored as content but still takes up room: 4 bytes of framing plus the genesis
    // encoding in the log, and the 15 bytes of the text put in light.bin.
    EXPECT_EQ(h.bytes_here(), 4 + made.genesis.encode().size() + 15);
}

TEST_F(CoreStoreHolder, UndecodableStoredRecordIsNeitherIndexedNorOffered) {
    store({made.genesis}, {text("not an entry")});
    Holder h = open(me);
    ASSERT_TRUE(h.space);
    EXPECT_EQ(h.ids.size(), 1u);
    // The junk record leaves no trace in either count. Were it indexed, peers would be offered an
    // id whose bytes they could not decode.
    EXPECT_EQ(h.ids.placed(), 1u);
}

// The space keeps only where each stored form lies: what it gives back, and
// what the holder serves by record id, is what was stored, in every life.
TEST_F(CoreStoreHolder, StoredFormsAreReadBackFromTheLogAsStoredAcrossARestart) {
    std::vector<SealedEntry> entries{made.genesis};
    // Five writes after the genesis, each building on the one before, so the whole chain has to
    // read back for the counts to agree.
    for (int i = 0; i < 5; ++i) entries.push_back(write());
    store(entries);
    {
        // The inner block ends this holder before the log is opened again below, as a restart
        // would.
        Holder h = open(me);
        expect_as_stored(h);
        // Taken in while running: appended, then let go of.
        std::vector<Bytes> more{write().encode(), write().encode()};
        auto taken = h.ingest(more, me.pairs(), me.states());
        ASSERT_TRUE(taken) << taken.error().message();
        expect_as_stored(h);
        // A rebuild reads them all from the log and lets go again.
        h.rebuild({}, me.pairs(), me.states());
        expect_as_stored(h);
    }
    expect_as_stored(open(me));
}

// A start decodes and opens a long history in chunks on several threads, lets
// the forms taken go while the rest is still being opened, and builds its
// indexes meanwhile: it ends as the space that wrote the history, with an
// epoch begun part way (whose first entry keeps its wraps in memory) and
// records that do not read among the first, in the middle and at the end,
// as a short history does.
TEST_F(CoreStoreHolder, AHistoryOfManyChunksOpensAsTheSpaceThatWroteIt) {
    std::vector<SealedEntry> entries{made.genesis};
    // With the genesis this makes 2 * CHUNK + 4 entries. The rotation, written at i == CHUNK, has
    // index CHUNK + 1 in entries, so the key changes inside the history and not at its start or
    // end.
    for (std::size_t i = 0; i < 2 * core::OpeningAhead::CHUNK + 3; ++i)
        entries.push_back(i == core::OpeningAhead::CHUNK ? rotate() : write());
    std::vector<Bytes> records;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Half of 2 * CHUNK + 4 plus 7 is CHUNK + 9, so the middle junk record comes just before
        // the eighth entry after the rotation. From there on, record positions and entry positions
        // differ by two, which would show up if the indexes mixed them.
        if (i == 1 || i == entries.size() / 2 + 7) records.push_back(text("not an entry " + std::to_string(i)));
        records.push_back(entries[i].encode());
    }
    records.push_back(text("not an entry"));
    ops.mkdirs(Holder::dir(paths, space_id));
    ops.put(Holder::dir(paths, space_id) / "entries.log", framed(records));
    Holder h = open(me);
    expect_as_stored(h);
    EXPECT_EQ(h.ids.size(), entries.size());
    // Three records do not decode, so both counts must equal the number of entries and not the
    // number of records.
    EXPECT_EQ(h.ids.placed(), entries.size());
    EXPECT_EQ(h.space->heads(), made.space.heads());
    EXPECT_TRUE(h.space->state() == made.space.state());
    EXPECT_EQ(h.space->keyring().size(), made.space.keyring().size());
}

// A log cut short, other bytes where a form lay, or a read that fails: the
// read says why, and a rebuild or a restart goes on without that entry.
TEST_F(CoreStoreHolder, AStoredFormThatNoLongerReadsBackIsAClearErrorAndTheRestGoesOn) {
    namespace fops = velkaron_platform::file_ops;
    const auto log_path = Holder::dir(paths, space_id) / "entries.log";
    // Cuts the given number of bytes off the end of the log, then writes the tail there; O_APPEND
    // puts it at the new end. The holder under test already has the log open and keeps the
    // positions it noted before the damage.
    const auto shorten = [&](std::uint64_t by, Bytes tail) {
        auto fd = ops.open(log_path, O_RDWR | O_APPEND);
        ASSERT_TRUE(fd);
        fops::Fd file(ops, *fd);
        ASSERT_TRUE(ops.truncate(file.get(), ops.content(log_path)->size() - by));
        if (!tail.empty()) ASSERT_TRUE(ops.write(file.get(), tail));
    };
    struct Case {
        const char* what;
        std::function<void()> damage;
        // True where the file itself was changed, so the loss outlasts a restart. It is false for
        // the failing reads, which leave the log whole and end with the hook.
        bool on_disk;
    };
    const std::vector<Case> cases{
        {"the log cut short", [&] { shorten(10, {}); }, true},
        {"other bytes where the form lay", [&] { shorten(20, Bytes(20, 0xaa)); }, true},
        {"reads that fail", [&] {
             ops.fail = [](MemOp op, const auto&) -> std::optional<std::errc> {
                 // Only positioned reads fail; returning nullopt lets the other operations go
                 // through as usual.
                 if (op == MemOp::Pread) return std::errc::io_error;
                 return std::nullopt;
             };
         }, false},
    };
    std::vector<SealedEntry> entries{made.genesis};
    for (int i = 0; i < 4; ++i) entries.push_back(write());
    // The newest entry also lies at the end of the log, which is what shorten damages. No other
    // entry builds on it, so losing it costs exactly one: five stored, four left.
    const core::Id last = made.space.graph().sequence().back();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The hook is cleared before the log is written and opened again, so each case starts from
        // an undamaged file and working reads.
        ops.fail = nullptr;
        store(entries);
        Holder h = open(me);
        ASSERT_TRUE(h.space);
        c.damage();
        auto back = h.space->read_sealed(last);
        ASSERT_FALSE(back);
        EXPECT_EQ(back.error().kind(), velkaron_space::error::Error::Kind::Unreadable);
        EXPECT_FALSE(back.error().message().empty());
        // sealed() answers with nothing where read_sealed() gives the reason, so a caller that has
        // to tell an unreadable form from an unknown id needs the latter.
        EXPECT_FALSE(h.space->sealed(last));
        EXPECT_TRUE(h.space->sealed(space_id)) << "the genesis stays in memory";
        // The rebuild has to succeed with the damage still in place: for the failing reads the
        // test asks just that a space is there, which rests on the genesis being held in memory.
        h.rebuild({}, me.pairs(), me.states());
        ASSERT_TRUE(h.space);
        if (c.on_disk) {
            EXPECT_EQ(h.space->graph().size(), entries.size() - 1);
            for (const core::Id& id : h.space->graph().sequence()) {
                auto again = h.space->read_sealed(id);
                ASSERT_TRUE(again) << again.error().message();
                EXPECT_EQ(again->encode(), made.space.sealed(id)->encode());
            }
            Holder later = open(me);
            ASSERT_TRUE(later.space);
            // The restarted holder reads the damaged log afresh and does not know the entry at
            // all, where the running one knew it but could not read it.
            EXPECT_FALSE(later.space->holds_sealed(last));
            EXPECT_EQ(later.space->graph().size(), entries.size() - 1);
        }
    }
    ops.fail = nullptr;
}

TEST(CoreStoreSideFiles, DamagedFilesReadAsTheirDefaults) {
    EXPECT_EQ(core::read_arrivals(text("{\"told\":[\"a\"],\"due\":{\"b\":\"c\"}}")),
              (core::Arrivals{{"a"}, {{"b", "c"}}}));
    // One bad part discards the whole file: a due map that is missing, or a number in told, gives
    // empty Arrivals and not the half that could be read.
    for (const char* damaged : {"", "{", "[]", "{\"told\":[]}", "{\"told\":[1],\"due\":{}}"}) {
        SCOPED_TRACE(damaged);
        EXPECT_EQ(core::read_arrivals(text(damaged)), core::Arrivals{});
    }

    auto kept = core::read_kept_yes(text("{\"list_set_by\":[]}"));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->list_set_by.empty());
    EXPECT_FALSE(kept->present);
    // An unknown member such as "more" is passed over, so a file with extra members still reads. A
    // known member with the wrong type, as in the last case below, refuses the file.
    auto with = core::read_kept_yes(text("{\"list_set_by\":[\"x\"],\"present\":[\"p\"],\"more\":1}"));
    ASSERT_TRUE(with);
    EXPECT_EQ(with->present, std::set<std::string>{"p"});
    // list_set_by is required and present is optional, so without the former nothing is read,
    // while the file above without present was accepted.
    EXPECT_FALSE(core::read_kept_yes(text("{\"present\":null}")));
    EXPECT_FALSE(core::read_kept_yes(text("{\"list_set_by\":[],\"present\":3}")));

    const auto epochs = core::read_epochs(text("{\"e\":{\"keys\":{\"k\":\"v\"},\"frozen\":[\"f\"]}}"));
    EXPECT_EQ(epochs, (core::Epochs{{"e", core::Reached{{{"k", "v"}}, {"f"}}}}));
    // An epoch needs both keys and frozen. Lacking frozen, it is not kept with an empty set; the
    // result is empty.
    EXPECT_TRUE(core::read_epochs(text("{\"e\":{\"keys\":{}}}")).empty());
}

class CoreStoreCore : public ::testing::Test {
  protected:
    CoreStoreCore() { ops.mkdirs("/data"); }
    // Writes the log at one fixed path, so a second call in a test replaces the first. The result
    // carries the records read as well as the open log, which is what build_identity works from.
    velkarond::applog::Opened log_of(const std::vector<Bytes>& records) {
        ops.put("/data/identity.log", framed(records));
        return std::move(*velkarond::applog::AppendLog::open("/data/identity.log", ops));
    }
    MemFs ops;
    HolderPerson me;
};

TEST_F(CoreStoreCore, BuildsTheIdentityFromTheFirstGenesisFoundAndCountsEveryEntry) {
    DeviceKeys second = DeviceKeys::generate();
    const auto added = *me.created.log.add_key(
        me.device.signing, second.request(me.log().id(), velkaron_identity::log::Power::Device), &me.created.identity_key);
    HolderPerson stranger;
    const auto genesis = *me.log().entries().begin();
    const auto foreign = *stranger.log().entries().begin();
    // The own genesis is second, after an entry that depends on it, so the genesis must be found
    // before the others are applied. The stranger's genesis comes later and does not become the
    // identity, yet its id and place are counted: three records, three ids.
    auto built = core::Core::build_identity(log_of({added.encode(), genesis.encode(), foreign.encode()}), me.device);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->log.id(), me.log().id());
    EXPECT_TRUE(built->log.get(added.id()));
    EXPECT_EQ(built->ids.size(), 3u);
    EXPECT_TRUE(built->ids.contains(foreign.id()));
    EXPECT_EQ(built->locs.size(), 3u);
    ASSERT_FALSE(built->key_pairs.empty());
    EXPECT_EQ(built->key_pairs.front().public_key(), me.key().public_key());
}

TEST_F(CoreStoreCore, RefusesALogWithoutGenesisOrWithAnUndecodableRecord) {
    DeviceKeys second = DeviceKeys::generate();
    const auto added = *me.created.log.add_key(
        me.device.signing, second.request(me.log().id(), velkaron_identity::log::Power::Device), &me.created.identity_key);
    auto none = core::Core::build_identity(log_of({added.encode()}), me.device);
    ASSERT_FALSE(none);
    // The stored entry decodes well, but adding a key cannot begin a log. A space in the same
    // position waits for its genesis; an identity is refused.
    EXPECT_EQ(none.error().message(), "the identity log has no genesis entry");
    EXPECT_FALSE(core::Core::build_identity(log_of({text("junk")}), me.device));
}

TEST_F(CoreStoreCore, OpensSpacesOnceAndCountsTheirChanges) {
    core::Core c;
    c.paths.data_dir = "/data";
    // The core holds a plain pointer, so the file system must outlive it; here it is a fixture
    // member and the core a local.
    c.ops = &ops;
    EXPECT_EQ(c.state_version(), 0u);
    const core::Id space_id{1, 2, 3};
    auto refused = c.open_space(space_id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "no identity");
    // The refusal comes before a holder is made, so a later attempt with an identity starts clean.
    EXPECT_TRUE(c.holders.empty());
    EXPECT_FALSE(c.identity_label());

    const auto genesis = *me.log().entries().begin();
    c.identity = std::move(*core::Core::build_identity(log_of({genesis.encode()}), me.device));
    EXPECT_EQ(c.identity_label(), velkaron_sync::identity_log_label(me.log().id()));
    // The label is derived from the log's id and is not the id itself, so the two cannot be
    // swapped when comparing with what peers name.
    EXPECT_NE(c.identity_label(), me.log().id());
    auto opened = c.open_space(space_id);
    ASSERT_TRUE(opened);
    const auto version = c.state_version();
    EXPECT_GT(version, 0u) << "an opened space is a new state";
    // The count of file operations proves that the second opening is answered from memory: the
    // same holder comes back and the disk is not touched.
    const auto before = ops.operations();
    auto again = c.open_space(space_id);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *opened);
    EXPECT_EQ(ops.operations(), before);
    (*opened)->changes += 1;
    EXPECT_NE(c.state_version(), version);
}

// The kept dial view, the standing devices and discovery's fingerprint are
// read again only when the version moved: one space forgotten and another
// opened with as many changes is a new state too.
TEST_F(CoreStoreCore, TheStateVersionGrowsWithEveryOpeningChangeAndForgetting) {
    core::Core c;
    c.paths.data_dir = "/data";
    c.ops = &ops;
    const auto genesis = *me.log().entries().begin();
    c.identity = std::move(*core::Core::build_identity(log_of({genesis.encode()}), me.device));
    const core::Id a{1}, b{2};
    std::uint64_t last = c.state_version();
    // Asks for strict growth, not mere difference. If the version were a plain sum of the open
    // holders' changes, forgetting a would lower it, and b with as many changes would bring back
    // an old number. An ASSERT inside a step leaves that step's lambda only, and the comparison
    // still names it.
    const auto step = [&](const char* what, const std::function<void()>& change) {
        change();
        EXPECT_GT(c.state_version(), last) << what;
        last = c.state_version();
    };
    step("a opened", [&] { ASSERT_TRUE(c.open_space(a)); });
    step("a changed", [&] { c.holders.at(a).changes += 1; });
    step("a forgotten", [&] { c.forget_space(a); });
    step("b opened and changed as often as a", [&] {
        ASSERT_TRUE(c.open_space(b));
        c.holders.at(b).changes += 1;
    });
    step("a opened again", [&] { ASSERT_TRUE(c.open_space(a)); });
    step("both forgotten", [&] {
        c.forget_space(a);
        c.forget_space(b);
    });
}

}  // namespace

namespace {

namespace succession = velkarond::core::succession;

TEST(CoreStoreNotes, WrittenInFixedOrderAndReadBack) {
    succession::Notes n;
    // Empty members are written out, and unset ones as null, so the text has the same shape
    // whatever is filled in.
    EXPECT_EQ(succession::write_notes(n),
              "{\"posted\":{},\"verdict\":null,\"did_not_stand\":[],\"pending\":{},\"unchecked\":false,"
              "\"not_work\":[],\"moved_seen\":false,\"first_seen_ms\":null,\"relayed\":{},\"last_call\":null}");
    n.posted = {{"b", "1"}, {"a", "2"}};
    n.verdict = "wait";
    n.did_not_stand = {"z", "y"};
    n.first_seen_ms = 77;
    n.relayed = {{"p q", 5}};
    n.last_call = succession::LastCall{"i", "w", "n", "h", 9};
    const std::string written = succession::write_notes(n);
    // Keys given as b, a come out as a, b, and the set z, y as y, z: equal notes give equal bytes
    // however they were filled.
    EXPECT_NE(written.find("\"posted\":{\"a\":\"2\",\"b\":\"1\"}"), std::string::npos);
    EXPECT_NE(written.find("\"did_not_stand\":[\"y\",\"z\"]"), std::string::npos);
    EXPECT_NE(written.find("\"last_call\":{\"id\":\"i\",\"who\":\"w\",\"name\":\"n\",\"how\":\"h\",\"at\":9}"),
              std::string::npos);
    EXPECT_EQ(succession::read_notes(text(written)), n);
}

TEST(CoreStoreNotes, MissingMembersDefaultAndRefusedFilesReadAsDefaults) {
    const auto some = succession::read_notes(text("{\"unchecked\":true,\"other\":[1]}"));
    EXPECT_TRUE(some.unchecked);
    EXPECT_EQ(some.posted.size(), 0u);
    // Refusal covers the whole file. Where "unchecked":true stands beside the fault, keeping the
    // good members would leave it true and fail the comparison. The faults include a repeated key,
    // also inside relayed, a negative number where none is allowed, and a last_call without "at".
    for (const char* refused : {
             "{\"unchecked\":true,\"unchecked\":true}",
             "{\"relayed\":{\"a b\":1,\"a b\":2},\"unchecked\":true}",
             "{\"unchecked\":1}",
             "{\"first_seen_ms\":-1,\"unchecked\":true}",
             "{\"last_call\":{\"id\":\"i\",\"who\":\"w\",\"name\":\"n\",\"how\":\"h\"},\"unchecked\":true}",
             "{\"unchecked\":true",
             "[]",
         }) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(succession::read_notes(text(refused)), succession::Notes{});
    }
}

TEST_F(CoreStoreHolder, NotesAreReadFromTheFolder) {
    const auto dir = Holder::dir(paths, space_id);
    ops.mkdirs(dir);
    ops.put(dir / "succession.json", text("{\"moved_seen\":true}"));
    ops.put(dir / "kept-yes.json", text("{\"list_set_by\":[]}"));
    // The folder has side files but no log or genesis yet; they are read all the same, so notes do
    // not depend on the space having opened.
    Holder h = open(me);
    EXPECT_TRUE(h.notes.moved_seen);
    ASSERT_TRUE(h.kept_yes);
    EXPECT_FALSE(h.kept_yes->present);
}

}  // namespace

// A history of several chunks is opened ahead on several threads while it is
// taken in, and folded once at the end: it gives what receiving its entries
// one by one gives. A rotation in the middle carries the key of the chunks
// after it; some entries of the new epoch are stored before it, and one
// entry is stored twice.
TEST_F(CoreStoreHolder, ALongHistoryOpensInChunksAsReceivingItOneByOne) {
    std::vector<SealedEntry> written;
    std::uint64_t t = 10;
    // Each call makes one child of the root with its own name and a growing t, so the number of
    // children later tells whether an entry was lost or applied twice. The local ops hides the
    // fixture's file system inside the lambda.
    auto folder_entry = [&](int n) {
        std::vector<velkaron_space::space::SpaceOp> ops{velkaron_space::space::SpaceOp::create(
            velkaron_space::entry::NodeKind::uint(1), velkaron_space::state::ROOT, "f" + std::to_string(n), {})};
        return *made.space.write(me.log(), me.device.signing, std::move(ops), ++t);
    };
    for (int i = 0; i < 300; ++i) written.push_back(folder_entry(i));
    const SealedEntry rotation =
        made.space.rotate(me.log(), me.device.signing, std::array{me.key().public_key()}, {}, ++t)->first;
    std::vector<SealedEntry> later;
    for (int i = 300; i < 620; ++i) later.push_back(folder_entry(i));

    std::vector<SealedEntry> stored{made.genesis};
    stored.insert(stored.end(), written.begin(), written.end());
    // Three entries of the new epoch go in ahead of the rotation. The total is 1 + 300 + 3 + 1 +
    // 317 + 1 = 623 records, and the repeated written[7] brings the distinct entries to 622.
    stored.insert(stored.end(), later.begin(), later.begin() + 3);
    stored.push_back(rotation);
    stored.insert(stored.end(), later.begin() + 3, later.end());
    stored.push_back(written[7]);
    store(stored);
    Holder h = open(me);
    ASSERT_TRUE(h.space);
    EXPECT_TRUE(h.waiting.empty());
    EXPECT_EQ(h.space->sealed_count(), stored.size() - 1);
    EXPECT_EQ(h.ids.size(), stored.size() - 1);

    auto pairs = me.pairs();
    auto states = me.states();
    Space one = *Space::open_genesis(made.genesis, pairs, states.front());
    // The genesis was opened with a single state; the identities are set before receiving, so that
    // the entries are judged by the same states the holder was given.
    one.set_identities(states);
    std::vector<SealedEntry> left(stored.begin() + 1, stored.end());
    // Tries the refused entries again after each pass, since the three stored before the rotation
    // cannot open until its key is in. A pass that takes nothing ends the loop, so a stuck entry
    // fails the check below instead of looping for ever.
    while (!left.empty()) {
        std::vector<SealedEntry> again;
        for (const SealedEntry& s : left)
            if (!one.receive(s, pairs)) again.push_back(s);
        if (again.size() == left.size()) break;
        left = std::move(again);
    }
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(h.space->graph().size(), one.graph().size());
    EXPECT_EQ(h.space->heads(), one.heads());
    EXPECT_EQ(h.space->validity().valid, one.validity().valid);
    EXPECT_EQ(h.space->state(), one.state());
    EXPECT_EQ(h.space->epoch()->entry, one.epoch()->entry);
    // 300 folders from before the rotation and 320 from after it; the entry stored twice adds
    // none.
    EXPECT_EQ(h.space->state().children(velkaron_space::state::ROOT).size(), 620u);
}
