// Loading the core from a data directory: what is opened, what is passed
// over, what is mended on the way, and that a reload answers as before.

#include "velkarond/store/state_files.hpp"
#include "velkarond/tests/core_world.hpp"

namespace {

class CoreLoad : public CoreWorld {
  protected:
    Person me;
};

TEST_F(CoreLoad, WithoutIdentityLogNothingElseIsRead) {
    Written w = space(me, 1);
    store(w);
    // A space and another person's log are both on disk, yet without an identity log neither is
    // loaded.
    store_other(me);
    auto c = loaded(me);
    EXPECT_FALSE(c.identity);
    EXPECT_TRUE(c.holders.empty());
    EXPECT_TRUE(c.others.empty());
    EXPECT_TRUE(c.states.empty());
}

TEST_F(CoreLoad, EmptyIdentityLogIsNoIdentity) {
    ops.put("/data/identity.log", {});
    auto c = loaded(me);
    EXPECT_FALSE(c.identity);
}

TEST_F(CoreLoad, IdentityLogThatCannotBeReadFailsTheLoad) {
    install(me);
    // First the lookup of the file fails, then, below, its opening. Neither may pass for a missing
    // log, or a device that has an identity would come up as one without.
    ops.fail = [](MemOp op, const std::filesystem::path& p) -> std::optional<std::errc> {
        if (op == MemOp::Stat && p == "/data/identity.log") return std::errc::permission_denied;
        return std::nullopt;
    };
    EXPECT_FALSE(load(me));
    ops.fail = [](MemOp op, const std::filesystem::path& p) -> std::optional<std::errc> {
        if (op == MemOp::Open && p == "/data/identity.log") return std::errc::permission_denied;
        return std::nullopt;
    };
    EXPECT_FALSE(load(me));
}

TEST_F(CoreLoad, GenesisNeedNotComeFirst) {
    const IdentityEntry added = me.add_second();
    // The file is written by hand with the child first. Entries are appended as they arrive, so
    // such a log is a normal one.
    ops.put("/data/identity.log", framed(std::vector<Bytes>{added.encode(), me.genesis().encode()}));
    auto c = loaded(me);
    ASSERT_TRUE(c.identity);
    EXPECT_EQ(c.identity->log.id(), me.id());
    EXPECT_TRUE(c.identity->log.get(added.id()));
    ASSERT_EQ(c.states.size(), 1u);
}

TEST_F(CoreLoad, SpaceFoldersByName) {
    install(me);
    Written lower = space(me, 2);
    Written upper = space(me, 2);
    Written taken = space(me, 2);
    store(lower);
    std::string up = hex(upper.id());
    std::ranges::transform(up, up.begin(), ::toupper);
    store(upper, up);
    // An upper-case name whose lower-case name is taken is passed over.
    std::string taken_up = hex(taken.id());
    std::ranges::transform(taken_up, taken_up.begin(), ::toupper);
    // The same space is stored under both spellings, so renaming the upper-case folder would
    // collide with the real one.
    store(taken, taken_up);
    store(taken);
    const std::string h = hex(lower.id());
    // These names miss the form of an id one way each: 63 digits, 65 digits, a letter outside hex,
    // and a plain word.
    for (const std::string& ignored : {h.substr(0, 63), h + "0", "g" + h.substr(1), std::string("notes")}) {
        ops.mkdirs(paths.spaces() / ignored);
    }
    auto c = loaded(me);
    EXPECT_EQ(c.holders.size(), 3u);
    for (const Written* w : {&lower, &upper, &taken}) {
        ASSERT_TRUE(c.holders.contains(w->id()));
        EXPECT_TRUE(c.holders.at(w->id()).space);
    }
    // The upper-case folder was renamed, not copied: the old name is gone and the entries are
    // found under the lower-case one.
    EXPECT_FALSE(ops.exists(paths.spaces() / up));
    EXPECT_TRUE(ops.exists(paths.spaces() / hex(upper.id()) / "entries.log"));
    EXPECT_TRUE(ops.exists(paths.spaces() / taken_up));
    // Nothing was made beside the real folder.
    auto listed = ops.list(paths.spaces());
    // Three real folders, the upper-case double and the four ignored names make 8. Loading neither
    // deletes what it passes over nor adds anything.
    EXPECT_EQ(listed->size(), 8u);
}

TEST_F(CoreLoad, OtherLogsByName) {
    install(me);
    Person ann, bob, cat;
    store_other(ann);
    // Misnamed: renamed to its genesis id and kept under it.
    const std::string stray(64, 'a');
    store_other(bob, stray);
    // A second file of ann's log under another name is passed over and left.
    const std::string second(64, 'b');
    store_other(ann, second);
    // A damaged log is moved aside; it can be fetched again.
    ops.put(paths.others() / hex(cat.id()), framed({"not an entry"}));
    // This log is sound, but its name does not have the form of an id, so it is not loaded and cat
    // stays unknown.
    store_other(cat, "not-an-id");
    auto c = loaded(me);
    EXPECT_EQ(c.others.size(), 2u);
    ASSERT_TRUE(c.others.contains(ann.id()));
    ASSERT_TRUE(c.others.contains(bob.id()));
    // The open file must follow the rename, or later entries would be appended under the old name.
    EXPECT_EQ(c.others.at(bob.id()).file.path(), paths.others() / hex(bob.id()));
    EXPECT_FALSE(ops.exists(paths.others() / stray));
    EXPECT_TRUE(ops.exists(paths.others() / second));
    EXPECT_FALSE(ops.exists(paths.others() / hex(cat.id())));
    EXPECT_TRUE(ops.exists(paths.others() / (hex(cat.id()) + ".damaged")));
    // The own identity comes first, then ann and bob; the damaged log adds no state.
    EXPECT_EQ(c.states.size(), 3u);
    EXPECT_EQ(c.states[0]->identity, me.id());
    // What comes later for bob lands in the file named by his id.
    auto again = loaded(me);
    EXPECT_EQ(again.others.size(), 2u);
}

TEST_F(CoreLoad, OtherFileWithoutGenesisIsSkipped) {
    install(me);
    Person ann;
    const IdentityEntry added = ann.add_second();
    ops.mkdirs(paths.others());
    // The name is right and the entry decodes, but without a genesis no log can be built. The file
    // is skipped and the load still succeeds.
    ops.put(paths.others() / hex(ann.id()), framed(std::vector<Bytes>{added.encode()}));
    auto c = loaded(me);
    EXPECT_TRUE(c.others.empty());
}

TEST_F(CoreLoad, LeftoversOfAForgottenSpaceAreCleared) {
    install(me);
    Written w = space(me, 2);
    // Forgetting renames the folder before deleting it, so a crash in between leaves a folder like
    // this one. The next load finishes the deletion and must not open it as a space.
    store(w, hex(w.id()) + ".forgotten");
    auto c = loaded(me);
    EXPECT_TRUE(c.holders.empty());
    EXPECT_FALSE(ops.exists(paths.spaces() / (hex(w.id()) + ".forgotten")));
}

TEST_F(CoreLoad, MarkerOfALaterVersionIsRefused) {
    install(me);
    // An install writes 2, so 3 is a later format. The whole load is refused, since going on could
    // misread or alter files this code does not know.
    ops.put("/data/format", text_bytes("3\n"));
    auto refused = load(me);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("a later version"), std::string::npos);
}

TEST_F(CoreLoad, ReloadAnswersAsBefore) {
    install(me);
    Person ann;
    store_other(ann);
    Written account = space(me, 1);
    write(account, me, {velkaron_space::account::create_self("me")});
    Written files = space(me, 2);
    store(account);
    store(files);

    auto first = loaded(me);
    first.keep_arrivals(account.id(), core::Arrivals{{hex(account.id())}, {}});
    first.keep_yes(account.id());
    // Taken before the second load, so the comparison at the end shows whether loading rewrites
    // these files.
    const auto arrivals = ops.content(core::Holder::dir(paths, account.id()) / "arrivals.json");
    const auto kept = ops.content(core::Holder::dir(paths, account.id()) / "kept-yes.json");
    ASSERT_TRUE(arrivals && kept);

    auto second = loaded(me);
    EXPECT_EQ(second.account_id(), first.account_id());
    EXPECT_EQ(second.account_id(), account.id());
    EXPECT_EQ(second.files_id(), files.id());
    EXPECT_EQ(second.self_name(), "me");
    // Ids are compared as ordered lists, because position in the list is what a range is asked by;
    // the same set in another order would answer differently.
    EXPECT_EQ(second.identity->ids.ids(0, second.identity->ids.size()), first.identity->ids.ids(0, first.identity->ids.size()));
    // Each holder of the first load must come back with its ids, arrivals and kept yes. The
    // account space is the one that had something recorded, while the files space covers the empty
    // case.
    for (const auto& [id, holder] : first.holders) {
        EXPECT_EQ(second.holders.at(id).ids.ids(0, holder.ids.size()), holder.ids.ids(0, holder.ids.size()));
        EXPECT_EQ(second.holders.at(id).arrivals, holder.arrivals);
        EXPECT_EQ(second.holders.at(id).kept_yes, holder.kept_yes);
    }
    const auto& ann_ids = first.others.at(ann.id()).ids;
    EXPECT_EQ(second.others.at(ann.id()).ids.ids(0, ann_ids.size()), ann_ids.ids(0, ann_ids.size()));
    EXPECT_EQ(ops.content(core::Holder::dir(paths, account.id()) / "arrivals.json"), arrivals);
    EXPECT_EQ(ops.content(core::Holder::dir(paths, account.id()) / "kept-yes.json"), kept);
}

}  // namespace
