// The mounted view's local folder: loading it into the tree (keys that are
// no node ids, folders never saved, read-only files, links and clashes with
// synced names) and moving items into staging once no rule keeps them.

#include <gtest/gtest.h>

#include <fstream>

#include "blob/store.hpp"
#include "encoding/text.hpp"
#include "velkarond/files/mounted/local.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace fs_local_test {

namespace local = velkarond::fs::local;
namespace vtree = velkarond::fs::tree;
using vtree::Kind;

// Missing parent folders are made first, so a test can name a deep path such as a key directory's
// `sub/inner.txt` in one call. A file already there is replaced.
void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// `dir` is declared before the paths and the tree because their initialisers use it. It is also
// destroyed after them, so the tree never outlives its folders.
class FsLocal : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(state);
        std::filesystem::create_directories(local_root);
        docs = synced(Kind::dir(), tree.root, "docs", vtree::NodeId{0x11});
    }
    // Stands in for an item that already has a node. The node goes into both the inode and
    // `by_node`, which must agree; `synced_name` and the dirty flags keep what `alloc` and
    // `attach` leave.
    std::uint64_t synced(Kind kind, std::uint64_t parent, const std::string& name, const vtree::NodeId& node) {
        const auto ino = tree.alloc(kind);
        tree.attach(ino, parent, name);
        tree.at(ino).node = node;
        tree.by_node[node] = ino;
        return ino;
    }
    void set_rules(const std::string& text) {
        // The rules file is made on first use. Later calls replace the content of the same inode,
        // so node 0x99 is registered once and the size follows the text.
        if (!rules) rules = synced(Kind::file(), tree.root, std::string(local::IGNORE_FILE), vtree::NodeId{0x99});
        auto& i = tree.at(*rules);
        i.content = vtree::Content::inline_bytes(vtree::Bytes(text.begin(), text.end()));
        i.size = text.size();
    }
    std::filesystem::path key_dir(const vtree::NodeId& node) {
        return local_root / velkaron_encoding::text::hex(node);
    }

    TempDir dir;
    std::filesystem::path state = dir.path() / "state";
    std::filesystem::path local_root = dir.path() / "local";
    vtree::Tree tree{state, local_root};
    velkaron_blob::store::MemStore store;
    std::uint64_t docs = 0;
    std::optional<std::uint64_t> rules;
};

TEST_F(FsLocal, LoadsKeyDirectoriesOfKnownFolders) {
    // Attached before the load, so the local `a.txt` written next meets a name already taken.
    const auto synced_a = synced(Kind::file(), docs, "a.txt", vtree::NodeId{0x12});
    write_file(key_dir(vtree::NodeId{0x11}) / "a.txt", "mine");
    write_file(key_dir(vtree::NodeId{0x11}) / "ro.txt", "read only");
    std::filesystem::permissions(key_dir(vtree::NodeId{0x11}) / "ro.txt", std::filesystem::perms::owner_read);
    write_file(key_dir(vtree::NodeId{0x11}) / "sub" / "inner.txt", "deep");
    std::filesystem::create_symlink("target text", key_dir(vtree::NodeId{0x11}) / "ln");
    // Three directories that lead to no folder of this tree: a `new-` key, a name that is not hex,
    // and a well-formed key whose node 0x55 is not in `by_node`.
    write_file(local_root / "new-42" / "lost.txt", "never saved");
    write_file(local_root / "not-hex" / "x.txt", "x");
    write_file(key_dir(vtree::NodeId{0x55}) / "orphan.txt", "no folder");

    tree.load_local(nullptr);

    const auto& d = tree.at(docs);
    ASSERT_TRUE(d.children.contains("a.txt"));
    const auto mine = d.children.at("a.txt");
    EXPECT_TRUE(tree.at(mine).local);
    EXPECT_EQ(tree.at(mine).size, 4u);
    // In a clash the local file keeps its name and the synced one gives way, with the number put
    // before the extension.
    EXPECT_EQ(tree.at(synced_a).name, "a (2).txt");
    EXPECT_EQ(tree.at(synced_a).synced_name, std::nullopt);
    // On disk the file is readable by its owner alone, yet the tree shows 0444: the mode is not
    // copied bit for bit.
    EXPECT_EQ(tree.at(d.children.at("ro.txt")).perm, 0444);
    EXPECT_EQ(tree.at(mine).perm, 0644);
    const auto sub = d.children.at("sub");
    EXPECT_TRUE(tree.at(sub).kind.is_dir());
    EXPECT_TRUE(tree.at(sub).local);
    EXPECT_TRUE(tree.at(sub).children.contains("inner.txt"));
    const auto ln = d.children.at("ln");
    EXPECT_EQ(tree.at(ln).kind.tag, Kind::Tag::Symlink);
    EXPECT_EQ(tree.at(ln).target, "target text");
    // A link's size is the length of its target: "target text" has 11 characters.
    EXPECT_EQ(tree.at(ln).size, 11u);
    EXPECT_EQ(tree.local_path(tree.at(sub).children.at("inner.txt")),
              key_dir(vtree::NodeId{0x11}) / "sub" / "inner.txt");
    EXPECT_EQ(tree.at(tree.root).children.size(), 1u);  // nothing of new-, not-hex or the orphan
    // `sub` is local, so its own name is part of the path. `docs` has a node, so the path starts
    // at its key directory.
    EXPECT_EQ(tree.local_child_path(sub, "n.txt"), key_dir(vtree::NodeId{0x11}) / "sub" / "n.txt");
    EXPECT_EQ(tree.local_child_path(docs, "n.txt"), key_dir(vtree::NodeId{0x11}) / "n.txt");
    std::filesystem::permissions(key_dir(vtree::NodeId{0x11}) / "ro.txt", std::filesystem::perms::owner_all);
}

TEST_F(FsLocal, ReevaluateSyncsWhatIsNoLongerIgnored) {
    // `x.tmp` is kept by two rules, its folder's and its own, while `y.txt` is kept only through
    // `cache/`. Dropping the first two rules therefore frees the log, the folder and `y.txt`, but
    // not `x.tmp`.
    set_rules("*.log\ncache/\n*.tmp\n");
    write_file(key_dir(vtree::NodeId{0x11}) / "x.log", "log");
    write_file(key_dir(vtree::NodeId{0x11}) / "cache" / "x.tmp", "tmp");
    write_file(key_dir(vtree::NodeId{0x11}) / "cache" / "y.txt", "why");
    tree.load_local(nullptr);
    EXPECT_FALSE(tree.reevaluate(store));  // the first look only remembers the texts

    set_rules("*.tmp\n");
    EXPECT_TRUE(tree.reevaluate(store));
    const auto& d = tree.at(docs);
    const auto log = d.children.at("x.log");
    const auto cache = d.children.at("cache");
    const auto y = tree.at(cache).children.at("y.txt");
    const auto x = tree.at(cache).children.at("x.tmp");
    // The freed items are marked dirty in full, the folder as well as the files in it.
    for (auto ino : {log, cache, y}) {
        EXPECT_FALSE(tree.at(ino).local) << ino;
        EXPECT_EQ(tree.at(ino).dirty, vtree::Dirty::all()) << ino;
    }
    ASSERT_TRUE(tree.at(log).staged);
    EXPECT_EQ(tree.at(log).staged->path().parent_path(), state);
    EXPECT_FALSE(tree.at(log).staged->is_local());
    EXPECT_TRUE(tree.at(x).local);
    // `cache` is now a synced folder without a node, so its key is `new-` and its inode number.
    // The item still ignored moves there from under the key of `docs`.
    const auto moved_to = local_root / ("new-" + std::to_string(cache)) / "x.tmp";
    EXPECT_TRUE(std::filesystem::exists(moved_to));
    EXPECT_EQ(tree.at(x).staged->path(), moved_to);
    // Nothing local is left under `docs`, so its emptied key directory is gone too.
    EXPECT_FALSE(std::filesystem::exists(key_dir(vtree::NodeId{0x11})));
    EXPECT_TRUE(tree.first_change.has_value());

    // Once the folder has its node, its local items follow it.
    tree.committed_dir(cache, vtree::NodeId{0x77});
    // The directory on disk is renamed while the inode still has no node, so its old `new-` key
    // can still be worked out.
    EXPECT_TRUE(std::filesystem::exists(key_dir(vtree::NodeId{0x77}) / "x.tmp"));
    // `repath_local` comes after the node is set: the staged paths are then rebuilt from the new
    // key and match the renamed directory.
    tree.at(cache).node = vtree::NodeId{0x77};
    tree.repath_local(cache);
    EXPECT_EQ(tree.at(x).staged->path(), key_dir(vtree::NodeId{0x77}) / "x.tmp");
}

TEST_F(FsLocal, ReadSmallReadsAtMostOneMebibyte) {
    const auto f = tree.alloc(Kind::file());
    auto s = tree.new_staged();
    ASSERT_TRUE(s);
    // Ten bytes over the limit, so a read that did not cut off would show in the size.
    const vtree::Bytes big(local::SMALL_LIMIT + 10, 'x');
    ASSERT_TRUE((*s)->write_all_at(big, 0));
    tree.at(f).staged = *s;
    tree.at(f).size = big.size();
    EXPECT_EQ(local::read_small(store, tree.at(f)).size(), local::SMALL_LIMIT);
    // Without staged bytes or content the result is empty, although `size` still holds the old
    // length.
    tree.at(f).staged.reset();
    EXPECT_TRUE(local::read_small(store, tree.at(f)).empty());
    EXPECT_EQ(local::key(tree.at(f)), "new-" + std::to_string(f));
    EXPECT_EQ(local::key(tree.at(docs)), velkaron_encoding::text::hex(vtree::NodeId{0x11}));
}

}  // namespace fs_local_test

}  // namespace
