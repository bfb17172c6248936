// File history through the folder view: versions numbered from the
// creation, restores that add a version, the refusals and their messages,
// and deleted items listed newest first and brought back by name or id.

#include "velkarond/tests/files_view.hpp"

namespace {

namespace files_view_history {

using namespace files_view;

using FilesViewHistory = FilesHub;

// The sizes 10, 2000 and 30 tell the versions apart, and the middle one is a blob between two
// inline contents, so the restore below brings back a blob.
TEST_F(FilesViewHistory, VersionsAndRestores) {
    write("f", pattern(10, 1));
    write("f", pattern(2000, 2));
    write("f", pattern(30, 3));
    auto h = file_history::history(*hub, "f");
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->path, "f");
    ASSERT_EQ(h->versions.size(), 3u);
    // Versions count from 1 in the order written, so index 0 is version 1, and the last of the
    // three is the current one.
    for (std::uint64_t i = 0; i < 3; ++i) {
        const auto& v = h->versions[i];
        EXPECT_EQ(v.version, i + 1);
        EXPECT_EQ(v.current, i == 2);
        EXPECT_EQ(v.here, true);
        EXPECT_TRUE(v.time);
        EXPECT_FALSE(v.by);
        EXPECT_EQ(v.device, "Desk");
    }
    EXPECT_EQ(h->versions[1].size, 2000u);
    // The answer gives the number of the version restored, 2, not that of the new one. The old
    // content is written again as version 4, and versions 1 to 3 stay.
    auto r = run(file_history::restore(hub, "f", 2));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->version, 2u);
    EXPECT_EQ(values("f").back().content->size(), 2000u);
    EXPECT_EQ(file_history::history(*hub, "f")->versions.size(), 4u);
    // Restoring the current version writes a version all the same.
    ASSERT_TRUE(run(file_history::restore(hub, "f", 4)));
    EXPECT_EQ(file_history::history(*hub, "f")->versions.size(), 5u);
}

TEST_F(FilesViewHistory, Refusals) {
    add_contact(2, "Bea", "Friends");
    ASSERT_TRUE(onefolder::mkdir(*hub, "Docs"));
    write("f", pattern(3));
    {
        // An unset content is a version without content.
        const auto node = at("f").node;
        // Leaves the file in place but without content, as version 2. This write has to come
        // before the heads are taken below.
        ASSERT_TRUE(hub->write_and_push(files_id, {velkaron_space::entry::SpaceOp::set(node, 1, std::nullopt)}));
    }
    const auto before = heads();
    auto h = file_history::history(*hub, "f");
    ASSERT_TRUE(h);
    ASSERT_EQ(h->versions.size(), 2u);
    // No size at all, which differs from an empty content of size 0. The version still counts as
    // here, as there are no bytes that could be lacking.
    EXPECT_FALSE(h->versions[1].size);
    EXPECT_EQ(h->versions[1].here, true);
    const auto folder = file_history::history(*hub, "Docs");
    ASSERT_TRUE(folder);
    // A folder's history has one version, its creation, and no size. It can be looked at, but the
    // restore below is refused.
    ASSERT_EQ(folder->versions.size(), 1u);
    EXPECT_FALSE(folder->versions[0].size);
    // With two versions of f, 0 and 3 lie just outside the range on either side. Version 2 is
    // within it but has nothing to restore. The number given for Docs is valid too, so that
    // refusal is about the kind of item.
    const struct {
        std::optional<std::string> path;
        std::optional<std::uint64_t> version;
        std::string message;
    } refused[] = {
        {std::nullopt, 1, "missing argument path"},
        {"f", std::nullopt, "missing --version"},
        {"f", 0, "f has versions 1 to 2; see `velkaron history f`"},
        {"f", 3, "f has versions 1 to 2; see `velkaron history f`"},
        {"f", 2, "version 2 of f has no content"},
        {"Docs", 1, "Docs is not a file"},
        {"Friends", 1, "Friends lists shared folders; it has no history"},
    };
    for (const auto& c : refused) {
        auto r = run(file_history::restore(hub, c.path, c.version));
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(file_history::history(*hub, "Friends").error().message(),
              "Friends lists shared folders; it has no history");
    EXPECT_EQ(heads(), before);
}

TEST_F(FilesViewHistory, DeletedItems) {
    ASSERT_TRUE(onefolder::mkdir(*hub, "D"));
    write("D/same", pattern(3));
    // The node has to be read before the removal, because the path no longer resolves afterwards.
    const auto first = at("D/same").node;
    ASSERT_TRUE(onefolder::remove(*hub, "D/same"));
    // The removed node is not taken up again: the write creates a second one with the same name,
    // which gives two deleted items called same.
    write("D/same", pattern(4));
    const auto second = at("D/same").node;
    ASSERT_TRUE(onefolder::remove(*hub, "D/same"));
    write("D/.hidden", pattern(5));
    ASSERT_TRUE(onefolder::remove(*hub, "D/.hidden"));
    ASSERT_TRUE(onefolder::mkdir(*hub, "D/sub"));
    ASSERT_TRUE(onefolder::remove(*hub, "D/sub"));

    // With false, names that begin with a dot are left out: the two called same and the folder sub
    // make 3. With true, .hidden is counted as well, which makes 4.
    auto d = file_history::deleted(*hub, "D", false);
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_EQ(d->files.size(), 3u);
    // Newest deletion first; equal times by name, then id.
    for (std::size_t i = 1; i < d->files.size(); ++i) {
        const auto& a = d->files[i - 1];
        const auto& b = d->files[i];
        ASSERT_TRUE(a.time && b.time);
        EXPECT_TRUE(*a.time > *b.time || (*a.time == *b.time && (a.name < b.name || (a.name == b.name && a.id < b.id))));
    }
    for (const auto& f : d->files) {
        EXPECT_EQ(f.mine, true);
        EXPECT_EQ(f.by, "Desk");
        EXPECT_EQ(f.folder, f.name == "sub");
        if (f.name == "same") EXPECT_TRUE(f.size);
    }
    EXPECT_EQ(file_history::deleted(*hub, "D", true)->files.size(), 4u);

    const auto before = heads();
    // A name alone is enough when one deleted item has it; two have the name same, so an id is
    // needed. "zz" is not hex and matches neither. At the top level the message says "your files"
    // in place of a folder's name.
    const struct {
        std::string path;
        std::optional<std::string> id;
        std::string message;
    } refused[] = {
        {"D/same", std::nullopt,
         "2 deleted items in D were named same: say which by its id, as `velkaron deleted D` gives it"},
        {"D/none", std::nullopt, "nothing named none was deleted in D; see `velkaron deleted D`"},
        {"none", std::nullopt, "nothing named none was deleted in your files; see `velkaron deleted `"},
        {"D/same", "zz", "no deleted same in D has that id; see `velkaron deleted D`"},
        {"D/same", "", "name the id to bring back"},
    };
    for (const auto& c : refused) {
        // Stays unset when the case gives no id, so that undelete sees a missing id and not an
        // empty one.
        std::optional<velkaron_interface::typed::Reference> id;
        if (c.id) id = velkaron_interface::typed::Reference::text(*c.id);
        auto u = run(file_history::undelete(hub, c.path, id));
        ASSERT_FALSE(u) << c.message;
        EXPECT_EQ(u.error().message(), c.message);
    }
    EXPECT_EQ(heads(), before);

    // A short prefix typed as text, then a whole id given as bytes.
    const auto prefix = velkaron_interface::hex(second).substr(0, 6);
    auto by_prefix = run(file_history::undelete(hub, "D/same", velkaron_interface::typed::Reference::text(prefix)));
    ASSERT_TRUE(by_prefix) << by_prefix.error().message();
    // The item brought back is the one the prefix names. Nothing else holds D/same at this point,
    // so it gets its old name again.
    EXPECT_EQ(by_prefix->id, second);
    EXPECT_EQ(by_prefix->path, "D/same");
    // This has to come second: the first undelete has taken the name, and that is what makes the
    // two names collide.
    auto by_id = run(file_history::undelete(
        hub, "D/same", velkaron_interface::typed::Reference::id(Bytes(first.begin(), first.end()))));
    ASSERT_TRUE(by_id) << by_id.error().message();
    EXPECT_EQ(by_id->id, first);
    // Its name is taken now: the answer gives the name the listing shows.
    EXPECT_NE(by_id->path, "D/same");
    // Checks just that the old name begins the new one, without fixing what is added to it.
    EXPECT_TRUE(by_id->path.starts_with("D/same"));
}

}  // namespace files_view_history

}  // namespace
