// Installing an identity and forgetting a space: refusals, what reaches the
// files, and that a crash at any write leaves a directory that loads.

#include "velkarond/store/queries.hpp"
#include "velkarond/tests/core_world.hpp"

namespace {

class CoreInstall : public CoreWorld {
  protected:
    CoreInstall() {
        // A directory that never held a store: no marker yet.
        (void)ops.unlink("/data/format");
    }
    // The file system is a parameter because the crash test gives each round its own. The core
    // keeps a pointer to it, so `fs` must outlive the returned core.
    core::Core empty_core(MemFs& fs) {
        core::Core c;
        c.paths = paths;
        c.keys = std::make_shared<const velkarond::keys::Keys>(keys_of(me.device));
        c.ops = &fs;
        return c;
    }
    Person me;
};

TEST_F(CoreInstall, InstallsOnceAndWritesTheMarker) {
    EXPECT_FALSE(core::has_identity(paths, ops));
    // An identity log that exists but is empty does not count as an identity, and the install
    // below must still accept the directory.
    ops.put("/data/identity.log", {});
    EXPECT_FALSE(core::has_identity(paths, ops));
    core::Core c = empty_core(ops);
    const auto entries = me.entries();
    ASSERT_TRUE(c.install_identity(entries));
    ASSERT_TRUE(c.identity);
    EXPECT_EQ(c.identity->log.id(), me.id());
    EXPECT_EQ(c.states.size(), 1u);
    EXPECT_FALSE(c.identity->key_pairs.empty());
    EXPECT_TRUE(core::has_identity(paths, ops));
    EXPECT_EQ(ops.content("/data/format"), text_bytes("2\n"));
    // The log holds the given entries in the given order and nothing else.
    EXPECT_EQ(ops.content("/data/identity.log"), framed(entries));
    EXPECT_EQ(*c.identity->get(me.genesis().id()), me.genesis().encode());

    auto again = c.install_identity(entries);
    // A second install is refused even with the very same entries, and the check below shows that
    // nothing was appended.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "this device already has an identity");
    EXPECT_EQ(ops.content("/data/identity.log"), framed(entries));
    auto reloaded = loaded(me);
    // The ids are compared as lists over the full range, so their order must survive a reload and
    // not just the set.
    EXPECT_EQ(reloaded.identity->ids.ids(0, reloaded.identity->ids.size()), c.identity->ids.ids(0, c.identity->ids.size()));
}

TEST_F(CoreInstall, EntriesThatFormNoIdentityAreNeverWritten) {
    core::Core c = empty_core(ops);
    const Bytes added = me.add_second().encode();
    // The three refused inputs are an entry without its genesis, bytes that do not decode, and no
    // entries at all.
    for (const std::vector<Bytes>& refused : {std::vector<Bytes>{added}, std::vector<Bytes>{text_bytes("junk")},
                                              std::vector<Bytes>{}}) {
        auto result = c.install_identity(refused);
        EXPECT_FALSE(result);
        EXPECT_FALSE(c.identity);
        // `content` gives an optional, so this asks for a file that is present and empty. A
        // refused install may create the log but must not put a record in it, or later loads would
        // find entries that form no identity.
        EXPECT_EQ(ops.content("/data/identity.log"), Bytes{});
    }
    EXPECT_EQ(c.install_identity(std::vector<Bytes>{added}).error().message(), "the identity log has no genesis entry");
    // The directory takes an identity that builds afterwards.
    ASSERT_TRUE(c.install_identity(me.entries()));
    // The head of the log is the entry that added the second device, so finding it shows that the
    // install took more than the genesis.
    EXPECT_TRUE(c.identity->log.get(core::Id(me.log().heads().front())));
}

TEST_F(CoreInstall, RefusedMarkerStopsBeforeAnyWrite) {
    ops.put("/data/format", text_bytes("1\n"));
    core::Core c = empty_core(ops);
    auto refused = c.install_identity(me.entries());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("an earlier version"), std::string::npos);
    // The marker is checked before the log is opened, so not even the empty file of the previous
    // test appears.
    EXPECT_FALSE(ops.exists("/data/identity.log"));
}

TEST_F(CoreInstall, CrashAtAnyWriteLeavesADirectoryThatLoads) {
    const auto entries = me.entries();
    bool finished = false;
    // Each round lets the install run a little further before the crash, starting from n = 0. The
    // loop ends with the first n large enough for the install to finish, so every earlier crash
    // point has been tried.
    for (std::uint64_t n = 0; !finished; ++n) {
        // Ends the test if the install never succeeds, which would otherwise loop without end.
        ASSERT_LT(n, 200u);
        MemFs fs;
        fs.mkdirs("/data");
        core::Core c = empty_core(fs);
        // Armed after the directory is made, so the crash falls inside the install and not in the
        // preparation.
        fs.crash_after(n);
        finished = c.install_identity(entries).has_value();
        MemFs after = fs.image();
        auto reloaded = load_from(after, me);
        ASSERT_TRUE(reloaded) << "crash after " << n << ": " << reloaded.error().message();
        // Once the install has reported success, the identity must be found after a restart. A
        // success reported before the data was durable would fail here.
        if (finished) {
            ASSERT_TRUE(reloaded->identity);
            EXPECT_EQ(reloaded->identity->log.id(), me.id());
        }
        // Whatever the crash left, the identity can be installed on it.
        core::Core next = empty_core(after);
        // A crash late in the install can leave a complete identity although the call failed. A
        // second install would then be refused, so it is tried only where none was loaded.
        if (!reloaded->identity) {
            EXPECT_TRUE(next.install_identity(entries)) << "crash after " << n;
        }
    }
}

TEST_F(CoreInstall, ForgottenSpaceStaysForgottenWhereverACrashFalls) {
    install(me);
    ops.put("/data/format", text_bytes("2\n"));
    Written w = space(me, 2);
    write(w, me, {});
    store(w);
    // A neighbouring space, to show that forgetting `w` touches no other folder.
    Written kept = space(me, 2);
    store(kept);
    const std::size_t stored = w.entries.size();
    bool finished = false;
    for (std::uint64_t n = 0; !finished; ++n) {
        ASSERT_LT(n, 200u);
        // Each round works on its own image of the prepared directory, so `ops` stays as it was
        // for the next n.
        MemFs fs = ops.image();
        auto c = load_from(fs, me);
        ASSERT_TRUE(c);
        c->synced.insert(w.id());
        // Armed after the load, so the crash can only fall within `forget_space`.
        fs.crash_after(n);
        c->forget_space(w.id());
        // No result of `forget_space` is looked at, so the file system tells whether the crash
        // came before its work was done.
        finished = !fs.crashed();
        // In memory the space is gone at once, even in rounds where the crash kept the disk from
        // following.
        EXPECT_FALSE(c->holders.contains(w.id()));
        EXPECT_FALSE(c->synced.contains(w.id()));
        MemFs after = fs.image();
        auto reloaded = load_from(after, me);
        ASSERT_TRUE(reloaded) << "crash after " << n << ": " << reloaded.error().message();
        EXPECT_TRUE(reloaded->holders.contains(kept.id()));
        // Either the forgetting had not reached the disk, or the space is gone.
        if (auto it = reloaded->holders.find(w.id()); it != reloaded->holders.end()) {
            ASSERT_TRUE(it->second.space) << "crash after " << n;
            // A space that comes back must have all its entries. Deleting files one by one under
            // the real name could leave a folder that loads with only a part of them.
            EXPECT_EQ(it->second.space->sealed_count(), stored) << "crash after " << n;
        }
        if (finished) {
            EXPECT_FALSE(reloaded->holders.contains(w.id()));
            EXPECT_FALSE(after.exists(core::Holder::dir(paths, w.id())));
        }
        // Once the rename was flushed, every later image has lost the space.
        auto twice = load_from(after, me);
        ASSERT_TRUE(twice);
        // The first load may have tidied up the directory, so a second one checks that the answer
        // does not change with that.
        EXPECT_EQ(twice->holders.contains(w.id()), reloaded->holders.contains(w.id()));
    }
}

TEST_F(CoreInstall, ForgettingASpaceNotHeldOnlyLeavesTheSyncedSet) {
    install(me);
    ops.put("/data/format", text_bytes("2\n"));
    auto c = loaded(me);
    const core::Id id{9};
    c.synced.insert(id);
    const auto before = ops.operations();
    c.forget_space(id);
    EXPECT_FALSE(c.synced.contains(id));
    // Not one file operation may happen for a space that is not held; the only effect is in
    // memory.
    EXPECT_EQ(ops.operations(), before);
}

}  // namespace

namespace {

TEST_F(CoreInstall, ASpaceSealedToALaterKeyOpensWhenTheIdentityBringsIt) {
    ops.put("/data/format", text_bytes("2\n"));
    install(me);
    // A copy of `me`, so the key change goes into this log only. The identity installed above does
    // not know the new key.
    Person later_view = me;
    const auto next = velkaron_crypto::hybrid::HybridKeyPair::generate();
    const IdentityEntry changed =
        *later_view.created.log.set_encryption_key(me.device.signing, next, &me.created.identity_key);
    // The space is sealed to the new key alone, so the keys the installed identity knows at this
    // point cannot open it.
    std::array recipients{next.public_key()};
    auto made = Space::create(NodeKind::uint(2), later_view.log(), me.device.signing, recipients, 1);
    ASSERT_TRUE(made);
    Written w{std::move(*made), {}};
    w.entries.push_back(w.made.genesis);
    store(w);

    auto c = loaded(me);
    ASSERT_TRUE(c.holders.contains(w.id()));
    // The holder is kept although its space cannot be opened yet. Dropping it would leave nothing
    // to open when the key arrives.
    EXPECT_FALSE(c.holders.at(w.id()).space);
    c.identity_updated();
    EXPECT_FALSE(c.holders.at(w.id()).space);

    // The entry goes straight into the log, past the ingest, so `identity_updated` has to be
    // called by hand to derive the keys and try the closed spaces again.
    ASSERT_TRUE(c.identity->log.insert(changed));
    c.identity_updated();
    ASSERT_TRUE(c.holders.at(w.id()).space);
    // The newest key pair stands at the front, and the state in `states` names the same key.
    EXPECT_EQ(c.identity->key_pairs.front().public_key(), next.public_key());
    ASSERT_EQ(c.states.size(), 1u);
    EXPECT_EQ(c.states[0]->encryption_key->key, next.public_key());
    core::Core none;
    // A core without an identity must accept the call as well.
    none.identity_updated();
}

}  // namespace
