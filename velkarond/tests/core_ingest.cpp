// Taking in identity entries: the own log (repeats, missing parents, a
// failed store), the identity being joined, other people's logs stashed
// until their genesis arrives, and the bounds on what is held in memory.

#include "velkarond/store/ingest.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/tests/core_world.hpp"

namespace {

using velkaron_identity::log::DeviceKeys;

// A log that cannot be opened gives the same empty list as a log with no records. Comparing the
// result with a non-empty list therefore fails in both cases, but an expected empty list would not
// tell them apart.
std::vector<Bytes> records_of(MemFs& fs, const std::filesystem::path& path) {
    auto opened = velkarond::applog::AppendLog::open(path, fs);
    if (!opened) return {};
    std::vector<Bytes> out;
    for (const auto& r : opened->records) out.push_back(r.bytes);
    return out;
}

// The base class brings the in-memory file system `ops`, the paths, and helpers such as `install`,
// `loaded` and `store_other`. GoogleTest builds a new fixture for each test, so `me` starts with
// fresh keys and a log holding the genesis alone.
class CoreIngest : public CoreWorld {
  protected:
    // A core with no identity, on this device's keys.
    core::Core bare(const DeviceKeys& device) {
        // The fields are filled by hand instead of through `Core::load`, so nothing is read from
        // disk and `identity` stays unset. The core keeps a pointer to the fixture's `ops`, so
        // both work on the same files.
        core::Core c;
        c.paths = paths;
        c.keys = std::make_shared<const velkarond::keys::Keys>(keys_of(device));
        c.ops = &ops;
        return c;
    }
    core::Core mine() {
        // `install` has to come first, since `loaded` reads the directory it writes. The core then
        // knows only the entries `me` had at this moment; whatever a test adds to `me` later is
        // news to it until ingested.
        install(me);
        return loaded(me);
    }
    IdentityEntry add_device(Person& who, const DeviceKeys& device) {
        // The entry is added to the log inside `who`, so it builds on whatever that log already
        // holds. The order of the add calls in a test thus decides which entry is the parent of
        // which.
        return *who.created.log.add_key(who.device.signing, device.request(who.id(), Power::Device),
                                        &who.created.identity_key);
    }

    Person me;
};

TEST_F(CoreIngest, OwnEntriesAreStoredOnceAndWaitForTheirParents) {
    core::Core c = mine();
    // `first` is made before `next`, which makes it the parent of `next`. Handing the core `next`
    // alone gives the out-of-order arrival.
    const IdentityEntry first = me.add_second();
    const DeviceKeys third = DeviceKeys::generate();
    const IdentityEntry next = add_device(me, third);

    // Its parent missing, the entry is stored and offered, but changes nothing yet.
    auto waiting = c.ingest_identity(std::vector<Bytes>{next.encode()});
    ASSERT_TRUE(waiting) << waiting.error().message();
    // The first flag says whether the identity changed, the second whether this batch installed
    // it. Here nothing changed; the parent later gives {true, false}, and a completed join gives
    // {true, true}.
    EXPECT_EQ(*waiting, (core::IdentityIngested{false, false}));
    EXPECT_TRUE(c.identity->ids.contains(next.id()));
    EXPECT_EQ(records_of(ops, paths.identity_log()), (std::vector<Bytes>{me.genesis().encode(), next.encode()}));

    // A repeat, twice in one batch, stores nothing.
    const auto file = ops.content(paths.identity_log());
    // Both kinds of repeat are in this batch: `next` is on disk from the previous call and also
    // stands twice here, and the genesis has been there since the install.
    auto repeated = c.ingest_identity(std::vector<Bytes>{next.encode(), next.encode(), me.genesis().encode()});
    ASSERT_TRUE(repeated);
    EXPECT_EQ(*repeated, (core::IdentityIngested{false, false}));
    // The raw bytes are compared, not the decoded records, so an append of any kind would show.
    EXPECT_EQ(ops.content(paths.identity_log()), file);

    // The parent places both.
    auto placed = c.ingest_identity(std::vector<Bytes>{text_bytes("junk"), first.encode()});
    // The junk stands ahead of the parent in the batch, so bytes that do not decode must neither
    // fail the call nor stop the entries behind them.
    ASSERT_TRUE(placed);
    EXPECT_EQ(*placed, (core::IdentityIngested{true, false}));
    EXPECT_TRUE(c.identity->log.state()->find_key(third.signing.public_key()));
    // `states.front()` is the state of the own identity, held apart from the log. It has to be
    // refreshed when the log changes, or readers of `states` would miss the third device.
    EXPECT_TRUE(c.states.front()->find_key(third.signing.public_key()));

    // The file now holds genesis, `next`, `first`, a child ahead of its parent. Loading must place
    // the entries whatever their order in the file.
    auto reloaded = loaded(me);
    EXPECT_EQ(reloaded.identity->ids, c.identity->ids);
    EXPECT_TRUE(reloaded.identity->log.state()->find_key(third.signing.public_key()));
}

TEST_F(CoreIngest, AnEntryWhoseStoreFailedIsStoredByTheNextBatch) {
    core::Core c = mine();
    const IdentityEntry added = me.add_second();
    // From here writes to the file system fail with `no_space_on_device`, and the ingest must pass
    // that code on to its caller.
    ops.fail = fail_writes;
    auto failed = c.ingest_identity(std::vector<Bytes>{added.encode()});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), std::errc::no_space_on_device);
    // Known to the log in memory, but not offered: it is not on disk.
    EXPECT_FALSE(c.identity->ids.contains(added.id()));

    ops.fail = nullptr;
    // The same bytes come again although the log in memory already knows them. If repeats were
    // judged by that log, the entry would be skipped here and never reach the disk; `ids` tells
    // what is really stored.
    auto again = c.ingest_identity(std::vector<Bytes>{added.encode()});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(c.identity->ids.contains(added.id()));
    // Exactly two records: the failed attempt left neither a torn nor a doubled one behind.
    EXPECT_EQ(records_of(ops, paths.identity_log()), (std::vector<Bytes>{me.genesis().encode(), added.encode()}));
    EXPECT_TRUE(loaded(me).identity->ids.contains(added.id()));
}

TEST_F(CoreIngest, AJoiningDeviceInstallsOnceItsKeyAppears) {
    // This device is me.second, not yet added to my identity.
    core::Core c = bare(me.second);
    // Taken before `add_second`, so this copy holds only the genesis and does not yet name the key
    // of this device.
    const auto genesis = me.entries();
    // No second argument is given, so the core does not know which identity it is joining and has
    // no reason to hold the entries.
    auto without = c.ingest_identity(genesis);
    ASSERT_TRUE(without);
    EXPECT_EQ(*without, (core::IdentityIngested{false, false}));
    EXPECT_TRUE(c.joining_entries.empty()) << "no joining id: dropped";

    // The first round gathers the genesis and the second offers it again. Both report no change,
    // because the identity does not list this device's key yet.
    for (int i = 0; i < 2; ++i) {
        auto early = c.ingest_identity(genesis, me.id());
        ASSERT_TRUE(early);
        EXPECT_EQ(*early, (core::IdentityIngested{false, false}));
    }
    EXPECT_EQ(c.joining_entries.size(), 1u) << "a repeat is held once";
    // While joining, entries are gathered in memory only; the identity log is not created until an
    // install is tried.
    EXPECT_FALSE(ops.exists(paths.identity_log()));

    const IdentityEntry added = me.add_second();
    // The install fails: everything gathered stays for the next batch.
    ops.fail = fail_writes;
    // With the genesis already held, this entry completes the set: the device's key appears, the
    // install is tried, and its write fails.
    EXPECT_FALSE(c.ingest_identity(std::vector<Bytes>{added.encode()}, me.id()));
    ops.fail = nullptr;
    EXPECT_FALSE(c.identity);
    EXPECT_EQ(c.joining_entries.size(), 2u);
    // `has_identity` is asked instead of whether the file exists, because an identity log without
    // records counts as no identity.
    EXPECT_FALSE(core::has_identity(paths, ops));

    // The batch is empty, so the install has to succeed from the two entries held since the
    // failure. The caller need not fetch them again.
    auto joined = c.ingest_identity({}, me.id());
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(*joined, (core::IdentityIngested{true, true}));
    ASSERT_TRUE(c.identity);
    EXPECT_EQ(c.identity->log.id(), me.id());
    EXPECT_TRUE(c.joining_entries.empty());
    // The set of entries seen is emptied together with the entries themselves, so nothing of the
    // join outlives it.
    EXPECT_TRUE(c.joining_seen.empty());
    EXPECT_EQ(records_of(ops, paths.identity_log()), me.entries());

    // Loaded with the keys of `me.second`, the device that joined, and not with those of the
    // device that created the identity.
    auto reloaded = core::Core::load(paths, std::make_shared<const velkarond::keys::Keys>(keys_of(me.second)), ops);
    ASSERT_TRUE(reloaded) << reloaded.error().message();
    EXPECT_EQ(reloaded->identity->ids, c.identity->ids);
}

TEST_F(CoreIngest, EntriesWithoutTheirGenesisNeverReachTheIdentityLog) {
    core::Core c = bare(me.second);
    const IdentityEntry added = me.add_second();
    Person other;
    // The batches are a key entry without its genesis, the full log of a different identity, and
    // bytes that do not decode. One core takes them in turn, and none counts as an error: the call
    // succeeds and reports no change.
    for (const auto& batch : {std::vector<Bytes>{added.encode()}, other.entries(), std::vector<Bytes>{text_bytes("x")}}) {
        auto r = c.ingest_identity(batch, me.id());
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, (core::IdentityIngested{false, false}));
    }
    EXPECT_FALSE(c.identity);
    EXPECT_FALSE(ops.exists(paths.identity_log()));
    // `joining_log` gives a log only once the genesis of the wanted id is held. The genesis of
    // `other` must not stand in for it.
    EXPECT_FALSE(c.joining_log(me.id()));
}

TEST_F(CoreIngest, StashedEntriesAreTakenInWhenTheGenesisArrives) {
    core::Core c = mine();
    Person them;
    const IdentityEntry added = them.add_second();
    const auto file = paths.others() / hex(them.id());

    auto early = c.ingest_other(them.id(), std::vector<Bytes>{added.encode()});
    ASSERT_TRUE(early);
    // False means that no log changed. The call itself succeeds, since an entry that arrives ahead
    // of its genesis is normal.
    EXPECT_FALSE(*early);
    EXPECT_EQ(c.stashed.at(them.id()).size(), 1u);
    EXPECT_FALSE(ops.exists(file)) << "stashed entries stay in memory";

    // Only the genesis is sent, so the second device's key checked below can come from nowhere but
    // the stash.
    auto started = c.ingest_other(them.id(), std::vector<Bytes>{them.genesis().encode()});
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(*started);
    EXPECT_FALSE(c.stashed.contains(them.id()));
    ASSERT_TRUE(c.others.contains(them.id()));
    EXPECT_TRUE(c.others.at(them.id()).log.state()->find_key(them.second.signing.public_key()));
    // The genesis is written first although it arrived last, so the file does not follow the order
    // of arrival.
    EXPECT_EQ(records_of(ops, file), (std::vector<Bytes>{them.genesis().encode(), added.encode()}));
    ASSERT_EQ(c.states.size(), 2u);
    // The own identity keeps index 0 in `states`, and the other person's state comes after it.
    EXPECT_EQ(c.states[1]->identity, them.id());

    // Both entries are already in the log, so the answer is false and the file stays at two
    // records.
    auto repeated = c.ingest_other(them.id(), them.entries());
    ASSERT_TRUE(repeated);
    EXPECT_FALSE(*repeated);
    EXPECT_EQ(records_of(ops, file).size(), 2u);

    auto reloaded = loaded(me);
    ASSERT_TRUE(reloaded.others.contains(them.id()));
    EXPECT_EQ(reloaded.others.at(them.id()).ids, c.others.at(them.id()).ids);
}

TEST_F(CoreIngest, AFailedStartKeepsTheStashAndStartsNoLogOnAStoredFile) {
    core::Core c = mine();
    Person them;
    const IdentityEntry added = them.add_second();
    ASSERT_TRUE(c.ingest_other(them.id(), std::vector<Bytes>{added.encode()}));
    ops.fail = fail_writes;
    // The genesis is there, but the new log cannot be written. The genesis then joins the stash,
    // which grows from one entry to two, as checked below.
    EXPECT_FALSE(c.ingest_other(them.id(), std::vector<Bytes>{them.genesis().encode()}));
    ops.fail = nullptr;
    EXPECT_FALSE(c.others.contains(them.id()));
    EXPECT_EQ(c.stashed.at(them.id()).size(), 2u);
    // An empty batch is enough to try again, because the stash already holds everything the log
    // needs.
    ASSERT_TRUE(c.ingest_other(them.id(), {}));
    ASSERT_TRUE(c.others.contains(them.id()));
    EXPECT_TRUE(c.others.at(them.id()).log.state()->find_key(them.second.signing.public_key()));

    // A file that holds records already belongs to a log this core did not
    // take: starting another on it would cut its records.
    Person late;
    // The file is put there after `c` was loaded, so it exists on disk while `c.others` knows
    // nothing of it.
    store_other(late);
    const auto before = ops.content(paths.others() / hex(late.id()));
    auto refused = c.ingest_other(late.id(), late.entries());
    ASSERT_FALSE(refused);
    EXPECT_EQ(ops.content(paths.others() / hex(late.id())), before);
}

TEST_F(CoreIngest, AnotherPersonsEntryWhoseKeepFailedIsKeptByTheNextBatch) {
    core::Core c = mine();
    Person them;
    // `them` has only the genesis so far, so this starts the log with one record while writes
    // still work. The failure below hits an append to a running log, not its start.
    ASSERT_TRUE(c.ingest_other(them.id(), them.entries()));
    const IdentityEntry added = them.add_second();
    ops.fail = fail_writes;
    EXPECT_FALSE(c.ingest_other(them.id(), std::vector<Bytes>{added.encode()}));
    ops.fail = nullptr;
    // An id is listed only once its entry is on disk. Listing it earlier would make the next batch
    // look like a repeat, and the entry would never be written.
    EXPECT_FALSE(c.others.at(them.id()).ids.contains(added.id()));

    ASSERT_TRUE(c.ingest_other(them.id(), std::vector<Bytes>{added.encode()}));
    EXPECT_TRUE(c.others.at(them.id()).ids.contains(added.id()));
    EXPECT_EQ(records_of(ops, paths.others() / hex(them.id())),
              (std::vector<Bytes>{them.genesis().encode(), added.encode()}));
}

TEST_F(CoreIngest, JoiningEntriesAreBoundedByCountAndBytes) {
    core::Core c = bare(me.second);
    std::vector<Bytes> many;
    // The loop runs up to and including `max_entries`, so it makes one entry too many. Each text
    // differs, because equal entries are held once and would not fill the bound.
    for (std::size_t i = 0; i <= core::JOINING_LIMITS.max_entries; ++i) {
        many.push_back(text_bytes("entry " + std::to_string(i)));
    }
    ASSERT_TRUE(c.ingest_identity(many, me.id()));
    EXPECT_EQ(c.joining_entries.size(), core::JOINING_LIMITS.max_entries);

    core::Core large = bare(me.second);
    const std::size_t mib = std::size_t{1} << 20;
    std::vector<Bytes> big;
    // Each blob is filled with its own byte value, which makes 17 different entries of 1 MiB, one
    // more than the 16 that fill the byte bound in the next test.
    for (std::uint8_t i = 0; i < 17; ++i) big.push_back(Bytes(mib, i));
    ASSERT_TRUE(large.ingest_identity(big, me.id()));
    EXPECT_EQ(large.joining_entries.size(), core::JOINING_LIMITS.max_bytes / mib);
}

// A peer that fills the bound with bytes that are no entries cannot keep
// out the genesis and the key entries of the identity being joined: what
// does not decode goes first.
TEST_F(CoreIngest, JunkAtTheJoiningBoundMakesRoomForTheIdentityBeingJoined) {
    const std::size_t mib = std::size_t{1} << 20;
    struct Case {
        const char* what;
        std::vector<Bytes> junk;
    };
    std::vector<Bytes> undecodable;
    for (std::size_t i = 0; i < core::JOINING_LIMITS.max_entries; ++i) {
        undecodable.push_back(text_bytes("junk " + std::to_string(i)));
    }
    std::vector<Bytes> heavy;
    for (std::uint8_t i = 0; i < 16; ++i) heavy.push_back(Bytes(mib, i));
    // The two cases reach the bounds separately: many tiny entries for the count, and 16 entries
    // of 1 MiB for the bytes.
    const Case cases[] = {{"count", undecodable}, {"bytes", heavy}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Person joined;
        core::Core c = bare(joined.second);
        ASSERT_TRUE(c.ingest_identity(k.junk, joined.id()));
        // Without this check the test could pass with room to spare, and no junk would have had to
        // give way.
        ASSERT_EQ(c.joining_entries.size(), k.junk.size()) << "the bound is full";
        // `joined` has only its genesis here. It takes a place held by junk, but it does not list
        // this device, so nothing is installed yet.
        auto early = c.ingest_identity(joined.entries(), joined.id());
        ASSERT_TRUE(early) << early.error().message();
        EXPECT_EQ(*early, (core::IdentityIngested{false, false}));
        EXPECT_TRUE(c.joining_log(joined.id())) << "the genesis is held";
        auto installed = c.ingest_identity(std::vector<Bytes>{joined.add_second().encode()}, joined.id());
        ASSERT_TRUE(installed) << installed.error().message();
        EXPECT_EQ(*installed, (core::IdentityIngested{true, true}));
        ASSERT_TRUE(c.identity);
        EXPECT_EQ(c.identity->log.id(), joined.id());
        // The next case joins on a device with no identity again.
        ASSERT_TRUE(ops.unlink(paths.identity_log()));
    }
}

TEST_F(CoreIngest, StashesAreBoundedPerPersonAndInAllButAGenesisAlwaysGetsIn) {
    core::Core c = mine();
    const std::size_t mib = std::size_t{1} << 20;
    // `held` is how many of the `entries` blobs, each `size` bytes long, the stash should keep for
    // one person.
    struct Case {
        const char* what;
        std::size_t entries;
        std::size_t size;
        std::size_t held;
    };
    const Case cases[] = {
        {"count", core::STASH_LIMITS.max_entries + 1, 8, core::STASH_LIMITS.max_entries},
        {"bytes", 5, mib, core::STASH_LIMITS.max_bytes / mib},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Person them;
        // All blobs in a batch are equal, and still `held` of them are expected. Unlike the
        // joining entries, the stash counts each copy.
        const std::vector<Bytes> batch(k.entries, Bytes(k.size, 1));
        ASSERT_TRUE(c.ingest_other(them.id(), batch));
        EXPECT_EQ(c.stashed.at(them.id()).size(), k.held);
        // At the bound, the genesis still starts the log.
        auto started = c.ingest_other(them.id(), them.entries());
        ASSERT_TRUE(started) << started.error().message();
        EXPECT_TRUE(*started);
        EXPECT_TRUE(c.others.contains(them.id()));
        EXPECT_FALSE(c.stashed.contains(them.id()));
    }

    // In all: people each at their own bound fill the total.
    const std::size_t people = core::STASH_TOTAL_BYTES / core::STASH_LIMITS.max_bytes;
    // Each person is filled to exactly the per-person bound. The equality checked below needs that
    // bound to be a whole number of MiB and the total to be a multiple of it.
    const std::vector<Bytes> full(core::STASH_LIMITS.max_bytes / mib, Bytes(mib, 2));
    for (std::size_t i = 0; i < people; ++i) {
        core::Id who{};
        // The ids are made up and differ only in their first byte, which keeps them distinct for
        // up to 256 people. No genesis is needed, as stashed entries are filed under the id given
        // by the caller.
        who[0] = static_cast<std::uint8_t>(i + 1);
        ASSERT_TRUE(c.ingest_other(who, full));
    }
    std::size_t total = 0;
    for (const auto& [who, list] : c.stashed) {
        for (const Bytes& b : list) total += b.size();
    }
    EXPECT_EQ(total, core::STASH_TOTAL_BYTES);
    Person last;
    const IdentityEntry added = last.add_second();
    ASSERT_TRUE(c.ingest_other(last.id(), std::vector<Bytes>{added.encode()}));
    // A person whose entries were all turned away gets no empty list in `stashed` either.
    EXPECT_FALSE(c.stashed.contains(last.id())) << "nothing of it fits";
    // The genesis starts the log although the total is used up. The key entry turned away above is
    // not part of it and would have to be sent again.
    auto started = c.ingest_other(last.id(), std::vector<Bytes>{last.genesis().encode()});
    ASSERT_TRUE(started);
    EXPECT_TRUE(*started);
    EXPECT_TRUE(c.others.contains(last.id()));
}

TEST_F(CoreIngest, SpaceEntriesNeedAnIdentityAndAreSettled) {
    // This core has the right device keys but no identity, so the refusal depends on the identity
    // alone.
    core::Core none = bare(me.device);
    Written w = space(me, 2);
    const std::vector<Bytes> batch{w.made.genesis.encode()};
    auto refused = none.ingest_space(w.id(), batch);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "no identity");
    // The refusal comes before the folder of the space is made, so a refused batch leaves nothing
    // on disk.
    EXPECT_FALSE(ops.exists(core::Holder::dir(paths, w.id())));

    core::Core c = mine();
    auto taken = c.ingest_space(w.id(), batch);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(taken->decoded, 1u);
    ASSERT_TRUE(c.holders.at(w.id()).space);
    // Settled: the epoch of the genesis is on record.
    EXPECT_EQ(c.holders.at(w.id()).epochs.size(), 1u);
    EXPECT_TRUE(ops.exists(c.holders.at(w.id()).epochs_path));
}

}  // namespace
