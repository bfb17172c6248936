// The mounted view's tree: paths, ancestry, free names, refusals that
// lapse, freeing inodes, staged files (made ahead too) and their drops, and
// the journal of flushed files and of the view's other changes on a real
// folder, and a start's replay of it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "encoding/text.hpp"
#include "velkarond/files/mounted/fuse.hpp"
#include "velkarond/files/mounted/tree.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace fs_tree_test {

namespace vtree = velkarond::fs::tree;
using vtree::Kind;

// A file that is missing or can't be opened reads as an empty string, so a caller that must tell
// the two apart has to check that the file exists.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The members are built in the order they stand: the paths need `dir`, and the tree needs the
// paths. They go in reverse, so the tree drops its staging files while the temporary folder still
// exists. SetUp makes the two folders only after the tree is built.
class FsTree : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(state);
        std::filesystem::create_directories(local);
    }
    std::uint64_t make(Kind kind, std::uint64_t parent, const std::string& name) {
        const auto ino = tree.alloc(kind);
        tree.attach(ino, parent, name);
        return ino;
    }
    TempDir dir;
    std::filesystem::path state = dir.path() / "state";
    std::filesystem::path local = dir.path() / "local";
    vtree::Tree tree{state, local};
};

TEST_F(FsTree, PathsAndAncestors) {
    const auto a = make(Kind::dir(), tree.root, "a");
    const auto b = make(Kind::dir(), a, "b");
    const auto f = make(Kind::file(), b, "f.txt");
    EXPECT_EQ(tree.path(tree.root), "");
    EXPECT_EQ(tree.path(0), "");
    EXPECT_EQ(tree.path(a), "a");
    EXPECT_EQ(tree.path(f), "a/b/f.txt");
    EXPECT_TRUE(tree.is_ancestor(tree.root, f));
    EXPECT_TRUE(tree.is_ancestor(a, f));
    EXPECT_FALSE(tree.is_ancestor(f, a));
    // An item counts as its own ancestor, even for a number that no inode has.
    EXPECT_TRUE(tree.is_ancestor(987654, 987654));
    tree.detach(a);
    EXPECT_EQ(tree.path(f), "a/b/f.txt");  // from the detached top
    EXPECT_FALSE(tree.is_ancestor(tree.root, f));
    EXPECT_EQ(tree.root, 1u);
    // The third argument shifts the numbering: with 100 the root is 101 and the first inode
    // allocated is 102, where a tree without it starts at 1.
    vtree::Tree based(state, local, 100);
    EXPECT_EQ(based.root, 101u);
    EXPECT_EQ(based.alloc(Kind::file()), 102u);
}

TEST_F(FsTree, FreeNames) {
    struct Case {
        std::vector<std::string> taken;
        std::string name;
        std::string expected;
    };
    // The mark goes before the last extension only, so archive.tar.gz keeps .gz at its end. A
    // leading dot does not start an extension, which is why .profile gets the mark at its end. The
    // count begins at 2, with the second recovered name.
    const Case cases[] = {
        {{}, "notes.txt", "notes.txt"},
        {{"notes.txt"}, "notes.txt", "notes (recovered).txt"},
        {{"notes.txt", "notes (recovered).txt"}, "notes.txt", "notes (recovered 2).txt"},
        {{".profile"}, ".profile", ".profile (recovered)"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (recovered).gz"},
        {{"README"}, "README", "README (recovered)"},
    };
    for (const auto& c : cases) {
        // The number of taken names keeps the folders apart, since notes.txt comes three times:
        // fnotes.txt0, fnotes.txt1 and fnotes.txt2.
        const auto folder = make(Kind::dir(), tree.root, "f" + c.name + std::to_string(c.taken.size()));
        for (const auto& t : c.taken) make(Kind::file(), folder, t);
        EXPECT_EQ(tree.free_name(folder, c.name), c.expected);
    }
}

TEST_F(FsTree, RefusalLapsesWhenTheItemChanges) {
    const auto folder = make(Kind::dir(), tree.root, "new");
    const auto f = make(Kind::file(), folder, "a.txt");
    // A refusal is kept as a picture of the item at that moment, and it holds only while the item
    // still matches that picture.
    tree.refused[folder] = tree.at(folder).as_written();
    EXPECT_TRUE(tree.is_refused(folder));
    EXPECT_FALSE(tree.is_refused(f));
    EXPECT_TRUE(tree.is_held(f));  // under a refused folder with no node
    // The folder itself and the file held under it. Nothing else is in the tree, so there is
    // nothing to commit, yet both still count as pending.
    EXPECT_EQ(tree.refused_count(), 2u);
    EXPECT_FALSE(tree.has_committable());
    EXPECT_TRUE(tree.has_pending());

    // Each entry alters a single thing that the picture compares. A field that as_written left out
    // would let a refusal stand after the user had changed the item.
    const std::function<void(vtree::Inode&)> changes[] = {
        [](vtree::Inode& i) { i.name = "renamed"; },
        [](vtree::Inode& i) { i.parent = 77; },
        [](vtree::Inode& i) { i.writes += 1; },
        [](vtree::Inode& i) { i.mtime += std::chrono::seconds(1); },
        [](vtree::Inode& i) { i.perm = 0600; },
        [](vtree::Inode& i) { i.dirty.mode = true; },
    };
    for (const auto& change : changes) {
        const auto g = tree.alloc(Kind::file());
        tree.attach(g, tree.root, "g");
        tree.refused[g] = tree.at(g).as_written();
        ASSERT_TRUE(tree.is_refused(g));
        change(tree.at(g));
        EXPECT_FALSE(tree.is_refused(g));
    }
}

TEST_F(FsTree, RemoveRecordsDeletionsAndGcKeepsWhatIsHeld) {
    const auto folder = make(Kind::dir(), tree.root, "d");
    tree.at(folder).node = vtree::NodeId{1};
    tree.by_node[vtree::NodeId{1}] = folder;
    // A conflict copy shares the node number with its original and is found through `conflicts`,
    // by node and id together, not through `by_node`.
    const auto copy = make(Kind::conflict_of(vtree::Id32{9}), tree.root, "c");
    tree.at(copy).node = vtree::NodeId{2};
    tree.conflicts[{vtree::NodeId{2}, vtree::Id32{9}}] = copy;
    const auto file = make(Kind::file(), tree.root, "f");
    tree.at(file).node = vtree::NodeId{3};
    tree.at(file).seen = {vtree::Id32{5}};
    tree.by_node[vtree::NodeId{3}] = file;
    // A count above zero means the number is still in use outside the tree, so the inode has to
    // outlive its removal until gc finds the count at zero.
    tree.at(file).lookups = 1;

    tree.remove(copy);
    // Throwing away a conflict copy is no deletion of the node, so nothing is recorded for it;
    // only its entry in `conflicts` goes. With no lookups left, the inode is freed at once.
    EXPECT_TRUE(tree.deleted.empty());
    EXPECT_FALSE(tree.conflicts.contains({vtree::NodeId{2}, vtree::Id32{9}}));
    EXPECT_EQ(tree.get(copy), nullptr);

    tree.remove(folder);
    ASSERT_EQ(tree.deleted.size(), 1u);
    // A folder's deletion carries no seen ids; a file's, below, carries the ones the inode held,
    // so that the deletion says which state of the file it was made against.
    EXPECT_FALSE(tree.deleted[0].seen.has_value());

    tree.remove(file);
    ASSERT_EQ(tree.deleted.size(), 2u);
    EXPECT_EQ(tree.deleted[1].seen, std::vector<vtree::Id32>{vtree::Id32{5}});
    ASSERT_NE(tree.get(file), nullptr);  // still looked up
    tree.at(file).lookups = 0;
    tree.gc(file);
    EXPECT_EQ(tree.get(file), nullptr);
    // The root has no lookups here either, but it must survive: every path and ancestry walk ends
    // there.
    tree.gc(tree.root);
    EXPECT_NE(tree.get(tree.root), nullptr);
}

TEST_F(FsTree, WriteTiming) {
    vtree::Inode i;
    const auto t0 = vtree::Instant{} + std::chrono::hours(1);
    i.wrote(t0);
    i.wrote(t0 + std::chrono::seconds(1));
    EXPECT_EQ(i.writes, 2u);
    // The second write raises the count but leaves dirty_since at the first one. Were it moved by
    // each write, a file written without pause would never become overdue.
    EXPECT_EQ(i.dirty_since, t0);
    i.writing = 1;
    i.last_write = t0 + std::chrono::milliseconds(1900);
    const auto now = t0 + std::chrono::milliseconds(2000);
    // At 2000 ms the last write is 100 ms old, within the 200 ms of quiet asked for, so the file
    // is busy. It has also been dirty for the full 2 s, so it is overdue, and overdue wins: it is
    // not held back.
    EXPECT_TRUE(i.busy(std::chrono::milliseconds(200), now));
    EXPECT_TRUE(i.overdue(std::chrono::seconds(2), now));
    EXPECT_FALSE(i.held_back(std::chrono::milliseconds(200), std::chrono::seconds(2), now));
    // 50 ms earlier the file has been dirty for 1950 ms, short of the 2 s, and its last write is
    // 50 ms old: busy and not yet overdue, so it is held back.
    EXPECT_TRUE(i.held_back(std::chrono::milliseconds(200), std::chrono::seconds(2), now - std::chrono::milliseconds(50)));
    // The commit took the content as of write 1, but there have been 2. The content stays dirty
    // and its waiting time starts again at the commit; only when the encoded count equals the
    // write count is the file done.
    i.encoded_writes = 1;
    i.content_committed(now);
    EXPECT_TRUE(i.dirty.content);
    EXPECT_EQ(i.dirty_since, now);
    i.encoded_writes = 2;
    i.content_committed(now);
    EXPECT_FALSE(i.dirty.content);
    EXPECT_FALSE(i.dirty_since);
    // A time before the epoch becomes 0 and does not wrap round to a huge unsigned number. Parts
    // of a millisecond are cut off, not rounded: 1,234,567 microseconds give 1234.
    EXPECT_EQ(vtree::time_to_ms(vtree::SystemTime{} - std::chrono::seconds(5)), 0u);
    EXPECT_EQ(vtree::time_to_ms(vtree::SystemTime{} + std::chrono::microseconds(1'234'567)), 1234u);
}

TEST_F(FsTree, StagedFilesAndTheirDrops) {
    auto a = tree.new_staged();
    auto b = tree.new_staged();
    ASSERT_TRUE(a && b);
    EXPECT_NE((*a)->path(), (*b)->path());
    const std::string name = (*a)->path().filename().string();
    // A staging file's name is the process number, the tree's counter and 16 more characters,
    // joined by dashes. The counter starts at 1.
    EXPECT_TRUE(name.starts_with(std::to_string(::getpid()) + "-1-")) << name;
    EXPECT_EQ(name.size() - name.rfind('-') - 1, 16u);
    const vtree::Bytes bytes{1, 2, 3, 4, 5};
    ASSERT_TRUE((*a)->write_all_at(bytes, 0));
    vtree::Bytes back(5);
    ASSERT_TRUE((*a)->read_exact_at(back, 0));
    EXPECT_EQ(back, bytes);
    vtree::Bytes more(6);
    // Six bytes asked of a file of five: an exact read fails where it can't fill the whole buffer.
    EXPECT_FALSE((*a)->read_exact_at(more, 0));
    EXPECT_EQ(*(*a)->len(), 5u);

    const auto pa = (*a)->path();
    const auto pb = (*b)->path();
    (*b)->retain();
    // This drops the last pointer to the file, which deletes it from disk. The second file was
    // retained, so dropping its pointer leaves it there.
    a->reset();
    b->reset();
    EXPECT_FALSE(std::filesystem::exists(pa));
    EXPECT_TRUE(std::filesystem::exists(pb));

    const auto own = local / "mine.txt";
    std::ofstream(own) << "x";
    { auto l = vtree::Staged::local(own); }
    EXPECT_TRUE(std::filesystem::exists(own));

    // A failed stage leaves nothing behind and the counter unchanged.
    const auto before = tree.next_staged;
    // stage_from moves the file in and does not copy it: the missing one fails without using up a
    // number, and the user's own file below is gone from its old place once it succeeds.
    EXPECT_FALSE(tree.stage_from(dir.path() / "missing"));
    EXPECT_EQ(tree.next_staged, before);
    auto moved = tree.stage_from(own);
    ASSERT_TRUE(moved);
    EXPECT_FALSE(std::filesystem::exists(own));
    EXPECT_EQ((*moved)->path().parent_path(), state);
}

// A close waits for the handle lent to a write or read running beside it:
// no call fails for it, and no write lands in a file that took over the
// closed descriptor's number.
TEST_F(FsTree, AStagingFileClosedWhileItIsUsedLosesNothing) {
    constexpr std::size_t BLOCK = 64 * 1024;
    constexpr std::size_t BLOCKS = 400;
    auto made = tree.new_staged();
    ASSERT_TRUE(made);
    const vtree::StagedPtr staged = *made;
    std::atomic<bool> done{false};
    std::atomic<int> failed{0};
    std::thread writer([&] {
        for (std::size_t b = 0; b < BLOCKS; ++b) {
            // Each block is filled with its own number cut to a byte, so neighbours differ and a
            // block written to the wrong place shows when all are read back. The pattern repeats
            // after 256 blocks.
            if (!staged->write_all_at(vtree::Bytes(BLOCK, static_cast<std::uint8_t>(b)), b * BLOCK)) ++failed;
        }
        done.store(true);
    });
    std::thread reader([&] {
        vtree::Bytes back(BLOCK);
        while (!done.load()) {
            // Only a failure counts here. The reader may come before the first block is written,
            // so a short result is fine, and read_exact_at would be the wrong call.
            if (!staged->read_at(back, 0)) ++failed;
        }
    });
    // Files opened while the closes run take the numbers freed; each must
    // stay empty.
    std::vector<std::filesystem::path> others;
    for (int k = 0; !done.load(); ++k) {
        // Closing does not end the use of the file: the next read or write opens it again by its
        // path. That makes it allowed to close at any moment, also between two blocks of the
        // writer.
        staged->close();
        const auto other = dir.path() / ("other-" + std::to_string(k));
        const int fd = ::open(other.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        others.push_back(other);
        ::close(fd);
    }
    writer.join();
    reader.join();
    EXPECT_EQ(failed.load(), 0);
    for (const auto& other : others) EXPECT_EQ(std::filesystem::file_size(other), 0u) << other;
    vtree::Bytes back(BLOCK);
    // Read back after the last close, so this also needs the file to open again. A block lost or
    // half written during a close would differ from its fill byte.
    for (std::size_t b = 0; b < BLOCKS; ++b) {
        ASSERT_TRUE(staged->read_exact_at(back, b * BLOCK));
        ASSERT_EQ(back, vtree::Bytes(BLOCK, static_cast<std::uint8_t>(b))) << "block " << b;
    }
    // With a single turn of the loop the closes would hardly have run beside the writer, and the
    // test would have shown nothing.
    EXPECT_GT(others.size(), 1u);
}

// Made ahead by the mount: taken before a new one is made, named alike, and
// deleted with the tree when unused.
TEST_F(FsTree, StagingFilesMadeAheadAreTakenFirst) {
    // Only names are handed out, and no file is made yet, but the numbers 1 and 2 are used up, so
    // a staging file made in the meantime can't get the same name.
    const auto paths = tree.spare_paths(2);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(tree.next_staged, 3u);
    for (std::size_t k = 0; k < paths.size(); ++k) {
        EXPECT_EQ(paths[k].parent_path(), state);
        EXPECT_TRUE(paths[k].filename().string().starts_with(std::to_string(::getpid()) + "-" + std::to_string(k + 1) + "-"))
            << paths[k];
        auto made = vtree::Staged::create(paths[k]);
        ASSERT_TRUE(made);
        tree.spare_staged.push_back(*made);
    }
    auto first = tree.new_staged();
    auto second = tree.new_staged();
    auto own = tree.new_staged();
    ASSERT_TRUE(first && second && own);
    // Spares are taken from the back of the list, so the last one made comes first. With both
    // gone, the third call makes a file of its own with number 3.
    EXPECT_EQ((*first)->path(), paths[1]);
    EXPECT_EQ((*second)->path(), paths[0]);
    EXPECT_TRUE((*own)->path().filename().string().starts_with(std::to_string(::getpid()) + "-3-"));
    EXPECT_TRUE(tree.spare_staged.empty());
    const vtree::Bytes bytes{7, 8};
    EXPECT_TRUE((*first)->write_all_at(bytes, 0)) << "open for writing, as new_staged gives it";

    std::filesystem::path unused;
    {
        vtree::Tree other{state, local};
        // This second tree works in the same folder and counts from 1 again, so its name has the
        // process number and counter of a file that still exists; only the last 16 characters can
        // tell them apart.
        unused = other.spare_paths(1)[0];
        auto made = vtree::Staged::create(unused);
        ASSERT_TRUE(made);
        other.spare_staged.push_back(*made);
        EXPECT_TRUE(std::filesystem::exists(unused));
    }
    // Both holders, `made` and the tree's list, ended with the block, and the file was never
    // retained, so it is deleted with them.
    EXPECT_FALSE(std::filesystem::exists(unused));
}

TEST_F(FsTree, ReadOnlyLocalFileOpensForReading) {
    const auto own = local / "ro.txt";
    std::ofstream(own) << "read only";
    std::filesystem::permissions(own, std::filesystem::perms::owner_read);
    auto l = vtree::Staged::local(own);
    vtree::Bytes back(4);
    // Root passes the permission check whatever the mode says, so the refusal expected below can't
    // be seen there.
    if (::geteuid() != 0) {
        EXPECT_TRUE(l->read_exact_at(back, 0));
        EXPECT_EQ(std::string(back.begin(), back.end()), "read");
        // The same path opened as a staging file has to be writable, so it fails on a file of mode
        // 0400, where Staged::local falls back to reading. It is retained afterwards because
        // dropping it would delete the file.
        auto other = vtree::Staged::at(own);
        EXPECT_FALSE(other->read_exact_at(back, 0));
        other->retain();
    }
}

class FsJournal : public FsTree {
  protected:
    // The file has no node yet, and that alone makes it pending: the tests can journal it without
    // marking any of it dirty.
    std::uint64_t staged_file(std::uint64_t parent, const std::string& name) {
        const auto ino = make(Kind::file(), parent, name);
        auto s = tree.new_staged();
        EXPECT_TRUE(s);
        tree.at(ino).staged = *s;
        return ino;
    }
    // A journal that doesn't exist gives no lines, the same as an empty one.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(read_text(vtree::Tree::journal(state)));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
};

TEST_F(FsJournal, FlushesAppendOnceAndRewritesKeepWhatIsPending) {
    const auto docs = make(Kind::dir(), tree.root, "docs");
    // The folder's name in the view and its saved name differ on purpose: the journal's path has
    // to use the saved one, Docs, by which a start finds the folder again.
    tree.at(docs).synced_name = "Docs";
    const auto f = staged_file(docs, "a.txt");
    tree.at(f).perm = 0600;
    ASSERT_TRUE(tree.journal_flushed(f));
    ASSERT_TRUE(tree.journal_flushed(f));
    // The second call had the same record to write, so it succeeded without adding a line.
    ASSERT_EQ(lines().size(), 1u);
    const std::string staged = tree.at(f).staged->path().filename().string();
    // The mode is written in decimal: 0600 is 6 times 64, so 384. The staging file goes in by name
    // only, without its folder, so the state folder can be moved or copied and its journal still
    // fits.
    EXPECT_EQ(lines()[0], R"({"path":["Docs","a.txt"],"staged":")" + staged + R"(","perm":384,"node":null,"seen":[]})");

    // Renamed: a second line, the old one stays until the next rewrite.
    tree.attach(f, docs, "b.txt");
    ASSERT_TRUE(tree.journal_flushed(f));
    EXPECT_EQ(lines().size(), 2u);

    // Neither a detached file, nor a local one, a folder or a link has a line.
    const auto gone = staged_file(tree.root, "gone");
    tree.detach(gone);
    const auto mine = staged_file(tree.root, "mine");
    tree.at(mine).local = true;
    const auto link = make(Kind::symlink(), tree.root, "l");
    for (auto ino : {gone, mine, link, docs}) EXPECT_FALSE(tree.journal_record(ino)) << ino;

    // Known node, changed again: the node is named.
    const auto known = staged_file(tree.root, "known");
    tree.at(known).node = vtree::NodeId{0xab};
    tree.at(known).dirty.content = true;
    tree.at(known).seen = {vtree::Id32{0xcd}};
    ASSERT_TRUE(tree.journal_all_dirty());
    // The journal now names this staging file, so it must stay on disk when the tree goes;
    // otherwise the next start would find a line without its bytes.
    EXPECT_TRUE(tree.at(known).staged->is_retained());
    const auto after = lines();
    // One line for b.txt and one for known. The old line for a.txt is gone, and the detached file
    // and the local one have none.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[1].find(R"("node":"ab000000000000000000000000000000")"), std::string::npos) << after[1];
    EXPECT_NE(after[1].find(R"("seen":["cd00)"), std::string::npos) << after[1];

    // Everything committed: the rewrite deletes the journal.
    for (auto ino : {f, known}) {
        // A file stops being pending once it has a node and its content is clean. Both are needed:
        // without a node it would be written again, as a new file.
        tree.at(ino).node = vtree::NodeId{static_cast<std::uint8_t>(ino)};
        tree.at(ino).dirty.content = false;
    }
    ASSERT_TRUE(tree.journal_committed());
    EXPECT_FALSE(std::filesystem::exists(vtree::Tree::journal(state)));
    EXPECT_TRUE(tree.journal_rewrite());
}

// A line is written without the JSON library; it must still be the very text
// the library makes of the record, since a start reads the lines back and
// compares them with the ones remembered.
TEST_F(FsJournal, ALineIsTheJsonLibrarysTextOfItsRecord) {
    struct Case {
        std::string folder;
        std::string name;
        bool node;
        std::size_t seen;
    };
    // The first four rows need escapes or hold longer characters. The last three hold bytes that
    // are not valid UTF-8, among them overlong forms, a surrogate and a value above the highest
    // code point. The control string gives its length, 10, so that the zero byte at its end
    // counts.
    const std::vector<Case> cases{
        {"docs", "a.txt", false, 0},
        {"with \"quotes\" and \\", "tab\there", true, 1},
        {"new\nline", std::string("ctl\x01\x1f\x7f\b\f\r\0", 10), false, 2},
        {"ünïcødé", "日本語 🎉.txt", true, 3},
        {"cut \xc3", "lone \x80 byte", false, 0},
        {"overlong \xc0\xaf", "surrogate \xed\xa0\x80", true, 1},
        {"too high \xf4\x90\x80\x80", "five \xf8\x88\x80\x80\x80", false, 1},
    };
    for (const auto& c : cases) {
        const auto folder = make(Kind::dir(), tree.root, c.folder);
        const auto f = staged_file(folder, c.name);
        tree.at(f).perm = 04755;
        std::optional<vtree::NodeId> node;
        if (c.node) node = vtree::NodeId{0x5e, 0x01};
        // journal_record_as takes the node and the ids from its arguments, not from the inode,
        // which has neither here.
        std::vector<vtree::Id32> seen;
        for (std::size_t k = 0; k < c.seen; ++k) seen.push_back(vtree::Id32{static_cast<std::uint8_t>(k + 1), 0xff});

        // The ordered kind keeps the keys as they are put in. The plain one would sort them, and
        // the text would no longer match the line.
        nlohmann::ordered_json doc;
        doc["path"] = std::vector<std::string>{c.folder, c.name};
        doc["staged"] = tree.at(f).staged->path().filename().string();
        doc["perm"] = tree.at(f).perm;
        doc["node"] = node ? nlohmann::ordered_json(velkaron_encoding::text::hex(*node)) : nlohmann::ordered_json();
        // Made as an array from the start, so that a record with no ids gives [] and not null.
        auto ids = nlohmann::ordered_json::array();
        for (const auto& id : seen) ids.push_back(velkaron_encoding::text::hex(id));
        doc["seen"] = std::move(ids);
        // No indent, characters beyond ASCII left as they are, and each invalid byte sequence
        // replaced rather than thrown on. The hand-written line has to make the same choices.
        const std::string want = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

        EXPECT_EQ(tree.journal_record_as(f, node, seen), want) << c.folder << " / " << c.name;
        // And it reads back as the record it was made from.
        const auto back = nlohmann::ordered_json::parse(*tree.journal_record_as(f, node, seen));
        EXPECT_EQ(back, nlohmann::ordered_json::parse(want));
    }
}

TEST_F(FsJournal, BatchedLinesAreWrittenAtOnceAndFlushedTogether) {
    const auto a = staged_file(tree.root, "a.txt");
    const auto b = staged_file(tree.root, "b.txt");
    EXPECT_TRUE(tree.journal_sync()) << "nothing waits: nothing to do";
    // With false the line is written to the journal but not yet flushed to disk; journal_unsynced
    // remembers that until a sync, a durable line or a rewrite.
    ASSERT_TRUE(tree.journal_flushed(a, false));
    ASSERT_TRUE(tree.journal_flushed(b, false));
    EXPECT_EQ(lines().size(), 2u) << "written before the flush to disk";
    EXPECT_TRUE(tree.journal_unsynced);
    ASSERT_TRUE(tree.journal_sync());
    EXPECT_FALSE(tree.journal_unsynced);
    // A durable line takes the batch with it; so does a rewrite.
    ASSERT_TRUE(tree.journal_flushed(a, false));
    // The file gets a new name so that there is a new line to append: a record the journal already
    // has is not written twice.
    tree.attach(a, tree.root, "c.txt");
    ASSERT_TRUE(tree.journal_flushed(a, true));
    EXPECT_FALSE(tree.journal_unsynced);
    tree.attach(b, tree.root, "d.txt");
    ASSERT_TRUE(tree.journal_flushed(b, false));
    ASSERT_TRUE(tree.journal_rewrite());
    EXPECT_FALSE(tree.journal_unsynced);
    // Four different lines had been appended, for a.txt, b.txt, c.txt and d.txt. The rewrite keeps
    // one for each file, with its present name.
    EXPECT_EQ(lines().size(), 2u);
    // The journal gone since the lines were written: nothing is left to flush.
    tree.attach(b, tree.root, "e.txt");
    ASSERT_TRUE(tree.journal_flushed(b, false));
    std::filesystem::remove(vtree::Tree::journal(state));
    EXPECT_TRUE(tree.journal_sync());
    EXPECT_FALSE(tree.journal_unsynced);
}

// Lines are appended through a descriptor kept open: after a rewrite replaced
// the journal, or deleted it, they land in the journal that stands.
TEST_F(FsJournal, LinesAfterARewriteGoToTheJournalThatStands) {
    const auto a = staged_file(tree.root, "a.txt");
    const auto b = staged_file(tree.root, "b.txt");
    ASSERT_TRUE(tree.journal_flushed(a, false));
    ASSERT_TRUE(tree.journal_rewrite());
    // Only a.txt had been journaled, but the rewrite goes by what is pending in the tree, and
    // b.txt has no node either.
    ASSERT_EQ(lines().size(), 2u);
    tree.attach(b, tree.root, "c.txt");
    ASSERT_TRUE(tree.journal_flushed(b, false));
    auto now = lines();
    // Two lines from the rewrite and the new one. Through a descriptor still open on the replaced
    // file, the third would have gone to a file that no longer has a name.
    ASSERT_EQ(now.size(), 3u);
    EXPECT_NE(now[2].find(R"("path":["c.txt"])"), std::string::npos) << now[2];

    for (auto ino : {a, b}) {
        tree.at(ino).node = vtree::NodeId{static_cast<std::uint8_t>(ino)};
        tree.at(ino).dirty.content = false;
    }
    ASSERT_TRUE(tree.journal_committed());
    ASSERT_FALSE(std::filesystem::exists(vtree::Tree::journal(state)));
    // The file has a node by now, so only changed content makes it pending again and gives it a
    // line.
    tree.at(a).dirty.content = true;
    tree.attach(a, tree.root, "d.txt");
    ASSERT_TRUE(tree.journal_flushed(a, false));
    now = lines();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0].find(R"("path":["d.txt"])"), std::string::npos) << now[0];
}

TEST_F(FsJournal, FailedRewriteLeavesTheJournalAsItWas) {
    const auto f = staged_file(tree.root, "a.txt");
    ASSERT_TRUE(tree.journal_flushed(f));
    const std::string before = read_text(vtree::Tree::journal(state));
    // A folder that isn't empty stands where the rewrite puts its new text, so it can be neither
    // opened as a file nor replaced. The new journal is made beside the old one, which is why a
    // failure here can't damage the lines already there.
    std::filesystem::create_directories(state / "journal.new" / "blocked");
    staged_file(tree.root, "b.txt");
    EXPECT_FALSE(tree.journal_rewrite());
    EXPECT_EQ(read_text(vtree::Tree::journal(state)), before);
}


// The journal's flushes counted.
class CountedSyncs final : public velkaron_platform::file_ops::FileOps {
  public:
    // Counts the call and then does the real flush. The counter is atomic because the journal
    // thread and the test's own thread may both flush.
    velkaron_platform::file_ops::Result<void> fsync(int fd) override {
        ++syncs;
        return FileOps::fsync(fd);
    }
    std::atomic<int> syncs{0};
};

// An fsync that comes while the journal thread has taken the lines waiting
// and not yet flushed them does not count them as flushed: it flushes them
// itself before it answers.
TEST_F(FsJournal, AnFsyncWhileTheJournalThreadFlushesFlushesItsLineItself) {
    // Outlives the tree, which closes its journal through it.
    static CountedSyncs ops;
    tree.journal_ops = &ops;
    std::mutex lock;
    const auto f = staged_file(tree.root, "a.txt");
    {
        std::lock_guard g(lock);
        ASSERT_TRUE(tree.journal_flushed(f, false));  // as a close leaves it
    }
    // `taken` tells the test that the round has picked up the waiting lines, and `go` lets the
    // round continue to its flush. Between the two the journal is in the very state the test is
    // about.
    std::promise<void> taken;
    std::promise<void> go;
    std::shared_future<void> held = go.get_future().share();
    std::thread round([&] {
        // The hook has to run with the lock released: journal_fsync is called with the same mutex
        // while the round still stands here, and would otherwise wait for it forever.
        EXPECT_TRUE(vtree::Tree::journal_round(lock, tree, [&] {
            taken.set_value();
            held.wait();
        }));
    });
    // The wait has a limit, so a round that finds nothing to take fails the test instead of
    // hanging it.
    const bool waiting = taken.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(waiting) << "the round took nothing";
    if (waiting) {
        const int before = ops.syncs.load();
        EXPECT_TRUE(vtree::Tree::journal_fsync(lock, tree, f));
        EXPECT_GT(ops.syncs.load(), before) << "the fsync answered before its line was on disk";
    }
    // Done whether or not the round got as far as its hook, since the join below would never
    // return with the thread still held.
    go.set_value();
    round.join();
    std::lock_guard g(lock);
    EXPECT_FALSE(tree.journal_unsynced);
}

// A file kept on this device only is the user's own: an fsync flushes it,
// and answers the failure when that fails.
TEST_F(FsJournal, AnFsyncOfAFileKeptOnThisDeviceFlushesIt) {
    std::mutex lock;
    const auto mine = make(Kind::file(), tree.root, "mine.txt");
    tree.at(mine).local = true;
    const auto path = local / "mine.txt";
    std::ofstream(path) << "mine";
    tree.at(mine).staged = vtree::Staged::local(path);
    EXPECT_TRUE(vtree::Tree::journal_fsync(lock, tree, mine));
    // A descriptor the system cannot flush.
    int ends[2];
    // The write end of a pipe is open and valid, but fsync answers EINVAL for a pipe, which gives
    // a sure failure without a broken disk.
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    // The staged file is given the open descriptor itself and does not open the path, so the flush
    // reaches the pipe.
    tree.at(mine).staged = vtree::Staged::local_open(path, ends[1]);
    EXPECT_FALSE(vtree::Tree::journal_fsync(lock, tree, mine)) << "a failed flush answered as done";
    EXPECT_FALSE(std::filesystem::exists(vtree::Tree::journal(state))) << "no line for a file kept here";
}

// The view's changes as its callbacks make them, each with its line, on a
// tree that holds a saved state; a start on the journal left on disk, with
// the saved state as the space still has it, or with part of the changes
// saved already, shows what the view showed.
class FsReplay : public FsJournal {
  protected:
    // The inode numbers of the saved items. Every tree that base fills allocates them in the same
    // order, so a number from `saved` also finds the same item in a tree that has been started
    // again.
    struct Base {
        std::uint64_t docs, a, b, old, c, ln, x, y;
    };
    // docs/{a.txt, b.txt}, old/c.txt, ln -> docs, x, y: saved, as a
    // snapshot of the space gives them.
    static Base base(vtree::Tree& t) {
        const auto add = [&](Kind kind, std::uint64_t parent, const std::string& name, std::uint8_t n) {
            const auto ino = t.alloc(kind);
            t.attach(ino, parent, name);
            auto& i = t.at(ino);
            i.node = vtree::NodeId{n};
            i.synced_name = name;
            t.by_node[*i.node] = ino;
            // A saved file's bytes are its own name, held inline with no staging file. In the
            // output of shown, a file that was never written therefore still tells which one it
            // was after a move.
            if (kind.is_file()) {
                i.content = vtree::Content::inline_bytes(vtree::Bytes(name.begin(), name.end()));
                i.size = name.size();
                i.seen = {vtree::Id32{n}};
            }
            return ino;
        };
        Base b{};
        b.docs = add(Kind::dir(), t.root, "docs", 1);
        b.a = add(Kind::file(), b.docs, "a.txt", 2);
        b.b = add(Kind::file(), b.docs, "b.txt", 3);
        b.old = add(Kind::dir(), t.root, "old", 4);
        b.c = add(Kind::file(), b.old, "c.txt", 5);
        b.ln = add(Kind::symlink(), t.root, "ln", 6);
        t.at(b.ln).target = "docs";
        b.x = add(Kind::file(), t.root, "x", 7);
        b.y = add(Kind::file(), t.root, "y", 8);
        return b;
    }

    // ---- the callbacks' changes ----
    std::uint64_t mkdir(std::uint64_t parent, const std::string& name, std::uint16_t perm = 0755) {
        const auto ino = make(Kind::dir(), parent, name);
        tree.at(ino).perm = perm;
        // Nothing of a new item is saved yet, so all of it is dirty. Mode and marks are set before
        // the line is written, because the line records the item as it is then.
        tree.at(ino).dirty = vtree::Dirty::all();
        EXPECT_TRUE(tree.journal_item(ino));
        return ino;
    }
    std::uint64_t create(std::uint64_t parent, const std::string& name, const std::string& bytes) {
        const auto ino = staged_file(parent, name);
        auto& i = tree.at(ino);
        i.dirty = vtree::Dirty::all();
        EXPECT_TRUE(tree.journal_item(ino));
        // The staging file is journaled while still empty. The line names the file and not its
        // bytes, so the write that follows needs no second line to come back.
        EXPECT_TRUE(tree.journal_flushed(ino, false));
        write(ino, bytes);
        return ino;
    }
    void write(std::uint64_t ino, const std::string& bytes) {
        auto& i = tree.at(ino);
        // A saved file has only its content until it is first written, and gets its staging file
        // here. A file written before keeps the one it has, together with the line that names it.
        if (!i.staged) {
            auto s = tree.new_staged();
            ASSERT_TRUE(s);
            i.staged = *s;
        }
        // Cut to nothing first, so that a text shorter than the last one leaves no old bytes at
        // its end.
        ASSERT_TRUE(i.staged->set_len(0));
        ASSERT_TRUE(i.staged->write_all_at(vtree::Bytes(bytes.begin(), bytes.end()), 0));
        i.size = bytes.size();
        tree.content_written(ino);
        EXPECT_TRUE(tree.journal_flushed(ino, false));
    }
    std::uint64_t symlink(std::uint64_t parent, const std::string& name, const std::string& target) {
        const auto ino = make(Kind::symlink(), parent, name);
        tree.at(ino).target = target;
        tree.at(ino).dirty = vtree::Dirty::all();
        EXPECT_TRUE(tree.journal_item(ino));
        return ino;
    }
    void remove(std::uint64_t ino) {
        // The line comes first, while the item still has its place and its node; tree.remove may
        // free the inode.
        EXPECT_TRUE(tree.journal_removed(ino));
        tree.remove(ino);
    }
    void rename(std::uint64_t ino, std::uint64_t to, const std::string& name) {
        // An item already at the new name is removed first, with a line of its own before that of
        // the move, so a replay too finds the name free.
        if (auto d = tree.child(to, name)) remove(*d);
        tree.detach(ino);
        tree.attach(ino, to, name);
        tree.at(ino).dirty.pos = true;
        EXPECT_TRUE(tree.journal_item(ino));
    }
    void chmod(std::uint64_t ino, std::uint16_t perm) {
        tree.at(ino).perm = perm;
        tree.at(ino).dirty.mode = true;
        EXPECT_TRUE(tree.journal_item(ino));
    }
    void set_time(std::uint64_t ino, vtree::SystemTime t) {
        auto& i = tree.at(ino);
        i.mtime = t;
        i.dirty.mtime = true;
        // The staging file takes the time as well, since a start compares the two: a file whose
        // time on disk differs from the one set has been written since.
        if (i.staged) EXPECT_TRUE(i.staged->set_modified(t));
        EXPECT_TRUE(tree.journal_item(ino));
    }

    // Every item below the root: kind, mode, link target and bytes.
    static std::map<std::string, std::string> shown(const vtree::Tree& t) {
        std::map<std::string, std::string> out;
        std::vector<std::uint64_t> stack{t.root};
        while (!stack.empty()) {
            const auto cur = stack.back();
            stack.pop_back();
            const auto& i = *t.get(cur);
            for (const auto& [name, c] : i.children) stack.push_back(c);
            if (cur == t.root) continue;
            std::string what = i.kind.is_dir() ? "dir" : i.kind.tag == Kind::Tag::Symlink ? "link " + i.target : "file";
            // The mode shows in decimal, so 0644 appears as 420.
            what += " " + std::to_string(i.perm);
            if (i.kind.is_file()) {
                // The staging file goes before the saved content, since it holds the later bytes.
                // Times are not part of the text, so tests that care for them compare them apart.
                if (i.staged) {
                    what += " " + read_text(i.staged->path());
                } else if (i.content && i.content->as_inline()) {
                    what += " " + std::string(i.content->as_inline()->begin(), i.content->as_inline()->end());
                }
            }
            out[t.path(cur)] = what;
        }
        return out;
    }

    // A start on what is on disk now, on a tree `saved` makes.
    std::map<std::string, std::string> started(const std::function<void(vtree::Tree&, const Base&)>& saved,
                                               vtree::Tree* keep = nullptr) {
        // Each start works on its own copy of the state folder, so a replay can't change what the
        // running tree has on disk, and one test can start several times.
        const auto at = dir.path() / ("start-" + std::to_string(starts++));
        std::filesystem::create_directories(at);
        std::filesystem::copy(state, at / "state", std::filesystem::copy_options::recursive);
        // With their times, as a killed daemon leaves them.
        for (const auto& e : std::filesystem::directory_iterator(state)) {
            // The copy gives the files new times, and the replay reads a staging file's time as
            // that of its last write. Without this, every file would look written just now.
            std::filesystem::last_write_time(at / "state" / e.path().filename(), e.last_write_time());
        }
        std::filesystem::create_directories(at / "local");
        vtree::Tree t(at / "state", at / "local");
        const Base b = base(t);
        if (saved) saved(t, b);
        // `saved` may move items through names that are still taken, so the folders' child lists
        // are built again from the items before the replay looks anything up by name.
        t.rebuild_children();
        velkarond::fs::fuse::read_back(t);
        auto out = shown(t);
        // Moved out only after the items were read. A caller that passes no tree lets this one go
        // here, along with what it holds.
        if (keep) *keep = std::move(t);
        return out;
    }

    // Filled while the fixture is being built, before SetUp has made the folders; that works
    // because base touches only memory.
    Base saved = base(tree);
    int starts = 0;
};

TEST_F(FsReplay, AFolderMadeHereTakesTheModeAndTimeGivenItAfterItsMaking) {
    const auto unpacked = mkdir(tree.root, "unpacked", 0700);
    const auto inner = mkdir(unpacked, "inner", 0700);
    create(inner, "n.txt", "new bytes");
    const auto when = vtree::SystemTime{} + std::chrono::seconds(1'600'000'000);
    set_time(inner, when);
    // The mode changes after the time was set, and the folder above then moves. The replay has to
    // carry each later line to the same folder without losing the time.
    chmod(inner, 0755);
    chmod(unpacked, 0750);
    rename(unpacked, saved.docs, "moved");
    const auto want = shown(tree);
    vtree::Tree back(state, local);
    EXPECT_EQ(started({}, &back), want);
    EXPECT_EQ(back.at(*back.child(*back.child(*back.child(back.root, "docs"), "moved"), "inner")).mtime, when);
}

TEST_F(FsReplay, EveryChangeTheViewAnsweredComesBackAfterAKill) {
    const auto root = tree.root;
    // Folders and files made, one in a folder made in a folder.
    const auto fresh = mkdir(root, "fresh", 0700);
    const auto deep = mkdir(fresh, "deep");
    create(deep, "n.txt", "new bytes");
    symlink(fresh, "link", "deep/n.txt");
    // Moves of files and folders, one over an existing file, a swap through
    // a third name, and a folder moved into a new one.
    rename(saved.a, fresh, "a.txt");
    rename(saved.old, root, "older");
    // The usual way to save a file: write a new one beside it and move it over the old. The old
    // b.txt counts as deleted, and the new file has no node yet.
    const auto replacing = create(root, "b.tmp", "replacing b");
    rename(replacing, saved.docs, "b.txt");
    // The swap in three moves: x becomes t, y becomes x, and t becomes y. Replayed out of order,
    // one of the two would land on a name still taken and remove the other.
    rename(saved.x, root, "t");
    rename(saved.y, root, "x");
    rename(saved.x, root, "y");
    rename(deep, root, "deep-moved");
    // Removals: a file, then its emptied folder; a file made and removed.
    remove(saved.c);
    remove(saved.old);
    // Made and removed before it ever had a node, so it must leave no item and no deletion; the
    // count of three below depends on that.
    remove(create(root, "gone.tmp", "never saved"));
    // Modes and times; a saved file written again.
    chmod(saved.a, 0600);
    const auto when = vtree::SystemTime{} + std::chrono::seconds(1'600'000'000) + std::chrono::nanoseconds(123456789);
    set_time(replacing, when);
    write(saved.y, "written again");
    const auto want = shown(tree);

    // The space as the view found it.
    vtree::Tree back(state, local);
    EXPECT_EQ(started({}, &back), want);
    EXPECT_EQ(back.at(*back.child(*back.child(back.root, "docs"), "b.txt")).mtime, when);
    EXPECT_EQ(back.deleted.size(), 3u) << "b.txt replaced, c.txt, old";

    // Part of it saved already: the lines of what the space holds change
    // nothing there.
    vtree::Tree partly(state, local);
    // The space here has a.txt in a place the journal doesn't name, the old folder under its new
    // name, the swap done and the mode of a.txt set. The result must be the same as from the
    // untouched state.
    EXPECT_EQ(started(
                  [](vtree::Tree& t, const Base& b) {
                      t.detach(b.a);
                      t.attach(b.a, t.root, "a-saved-elsewhere.txt");
                      t.detach(b.old);
                      t.attach(b.old, t.root, "older");
                      // For a moment two files in the root are named y. The child lists that
                      // started rebuilds afterwards settle which one is found there.
                      t.detach(b.x);
                      t.attach(b.x, t.root, "y");
                      t.detach(b.y);
                      t.attach(b.y, t.root, "x");
                      t.at(b.a).perm = 0600;
                  },
                  &partly),
              want);
    const auto older = partly.child(partly.root, "older");
    EXPECT_FALSE(older) << "removed after its move";
    EXPECT_FALSE(partly.at(saved.x).dirty.pos) << "its place is saved";
    // The space has this file in the root, while the journal puts it in `fresh`, so its move still
    // has to be saved. Its mode is 0600 in both, so that mark stays clear.
    EXPECT_TRUE(partly.at(saved.a).dirty.pos);
    EXPECT_FALSE(partly.at(saved.a).dirty.mode) << "its mode is saved";
}

// A time set through the view, then a write: the file comes back with the
// write's time, which its staging file holds, in whichever order the lines
// of the two were written.
TEST_F(FsReplay, AWriteAfterATimeSetComesBackWithTheWritesTime) {
    const auto when = vtree::SystemTime{} + std::chrono::seconds(1'600'000'000);
    write(saved.y, "first");
    set_time(saved.y, when);
    write(saved.x, "first");
    set_time(saved.x, when);
    // Forgetting the line already written makes the next write append it again, now after the line
    // of the time. The file y keeps the other order: its line was written before the time's and is
    // not repeated.
    tree.at(saved.x).journaled.reset();  // its line after the time's
    write(saved.x, "second");
    write(saved.y, "second");
    vtree::Tree back(state, local);
    started({}, &back);
    for (const auto ino : {saved.x, saved.y}) {
        const auto& i = back.at(ino);
        ASSERT_TRUE(i.staged) << ino;
        EXPECT_EQ(read_text(i.staged->path()), "second");
        struct stat st {};
        ASSERT_EQ(::stat(i.staged->path().c_str(), &st), 0);
        // The time on disk in the clock's own units, taken from seconds and nanoseconds apart, so
        // that it can be compared exactly and not only to the second.
        const auto on_disk = vtree::SystemTime{} + std::chrono::duration_cast<vtree::SystemTime::duration>(
                                                       std::chrono::seconds(st.st_mtim.tv_sec) +
                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        EXPECT_NE(i.mtime, when) << ino;
        EXPECT_EQ(i.mtime, on_disk) << ino;
        EXPECT_TRUE(i.dirty.mtime) << ino;
    }
}

// A journal that holds only lines of flushed files, as an older run wrote
// it, still brings them back by node and by path.
TEST_F(FsReplay, AJournalOfFlushedFilesOnlyStillReads) {
    const auto fresh = staged_file(saved.docs, "new.txt");
    ASSERT_TRUE(tree.at(fresh).staged->write_all_at(vtree::Bytes{'n'}, 0));
    ASSERT_TRUE(tree.journal_flushed(fresh));
    auto s = tree.new_staged();
    ASSERT_TRUE(s);
    // This file has a node, so its line is matched by that; new.txt has none and can only be found
    // by its path. The content must be marked dirty here, because a clean file with a node has
    // nothing pending.
    tree.at(saved.b).staged = *s;
    ASSERT_TRUE(tree.at(saved.b).staged->write_all_at(vtree::Bytes{'b', '2'}, 0));
    tree.at(saved.b).dirty.content = true;
    ASSERT_TRUE(tree.journal_flushed(saved.b));
    // These lines begin with the path, the form journal_flushed writes; there is none here from
    // journal_item or journal_removed.
    for (const auto& l : lines()) EXPECT_NE(l.find(R"({"path":)"), std::string::npos) << l;
    const auto back = started({});
    EXPECT_EQ(back.at("docs/new.txt"), "file 420 n");
    // The staged bytes b2 stand in place of the saved content, which was the file's own name. Its
    // mode is still the default 0644, 420 in decimal.
    EXPECT_EQ(back.at("docs/b.txt"), "file 420 b2");
}

}  // namespace fs_tree_test

}  // namespace
