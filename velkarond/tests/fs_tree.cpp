// The mounted view's tree: paths, ancestry, free names, refusals that
// lapse, freeing inodes, staged files (made ahead too) and their drops, and
// the journal of flushed files on a real folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "encoding/text.hpp"
#include "velkarond/files/mounted/fs_tree.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace fs_tree_test {

namespace vtree = velkarond::fs::tree;
using vtree::Kind;

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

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
    EXPECT_TRUE(tree.is_ancestor(987654, 987654));
    tree.detach(a);
    EXPECT_EQ(tree.path(f), "a/b/f.txt");  // from the detached top
    EXPECT_FALSE(tree.is_ancestor(tree.root, f));
    EXPECT_EQ(tree.root, 1u);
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
    const Case cases[] = {
        {{}, "notes.txt", "notes.txt"},
        {{"notes.txt"}, "notes.txt", "notes (recovered).txt"},
        {{"notes.txt", "notes (recovered).txt"}, "notes.txt", "notes (recovered 2).txt"},
        {{".profile"}, ".profile", ".profile (recovered)"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (recovered).gz"},
        {{"README"}, "README", "README (recovered)"},
    };
    for (const auto& c : cases) {
        const auto folder = make(Kind::dir(), tree.root, "f" + c.name + std::to_string(c.taken.size()));
        for (const auto& t : c.taken) make(Kind::file(), folder, t);
        EXPECT_EQ(tree.free_name(folder, c.name), c.expected);
    }
}

TEST_F(FsTree, RefusalLapsesWhenTheItemChanges) {
    const auto folder = make(Kind::dir(), tree.root, "new");
    const auto f = make(Kind::file(), folder, "a.txt");
    tree.refused[folder] = tree.at(folder).as_written();
    EXPECT_TRUE(tree.is_refused(folder));
    EXPECT_FALSE(tree.is_refused(f));
    EXPECT_TRUE(tree.is_held(f));  // under a refused folder with no node
    EXPECT_EQ(tree.refused_count(), 2u);
    EXPECT_FALSE(tree.has_committable());
    EXPECT_TRUE(tree.has_pending());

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
    const auto copy = make(Kind::conflict_of(vtree::Id32{9}), tree.root, "c");
    tree.at(copy).node = vtree::NodeId{2};
    tree.conflicts[{vtree::NodeId{2}, vtree::Id32{9}}] = copy;
    const auto file = make(Kind::file(), tree.root, "f");
    tree.at(file).node = vtree::NodeId{3};
    tree.at(file).seen = {vtree::Id32{5}};
    tree.by_node[vtree::NodeId{3}] = file;
    tree.at(file).lookups = 1;

    tree.remove(copy);
    EXPECT_TRUE(tree.deleted.empty());
    EXPECT_FALSE(tree.conflicts.contains({vtree::NodeId{2}, vtree::Id32{9}}));
    EXPECT_EQ(tree.get(copy), nullptr);

    tree.remove(folder);
    ASSERT_EQ(tree.deleted.size(), 1u);
    EXPECT_FALSE(tree.deleted[0].seen.has_value());

    tree.remove(file);
    ASSERT_EQ(tree.deleted.size(), 2u);
    EXPECT_EQ(tree.deleted[1].seen, std::vector<vtree::Id32>{vtree::Id32{5}});
    ASSERT_NE(tree.get(file), nullptr);  // still looked up
    tree.at(file).lookups = 0;
    tree.gc(file);
    EXPECT_EQ(tree.get(file), nullptr);
    tree.gc(tree.root);
    EXPECT_NE(tree.get(tree.root), nullptr);
}

TEST_F(FsTree, WriteTiming) {
    vtree::Inode i;
    const auto t0 = vtree::Instant{} + std::chrono::hours(1);
    i.wrote(t0);
    i.wrote(t0 + std::chrono::seconds(1));
    EXPECT_EQ(i.writes, 2u);
    EXPECT_EQ(i.dirty_since, t0);
    i.writing = 1;
    i.last_write = t0 + std::chrono::milliseconds(1900);
    const auto now = t0 + std::chrono::milliseconds(2000);
    EXPECT_TRUE(i.busy(std::chrono::milliseconds(200), now));
    EXPECT_TRUE(i.overdue(std::chrono::seconds(2), now));
    EXPECT_FALSE(i.held_back(std::chrono::milliseconds(200), std::chrono::seconds(2), now));
    EXPECT_TRUE(i.held_back(std::chrono::milliseconds(200), std::chrono::seconds(2), now - std::chrono::milliseconds(50)));
    i.encoded_writes = 1;
    i.content_committed(now);
    EXPECT_TRUE(i.dirty.content);
    EXPECT_EQ(i.dirty_since, now);
    i.encoded_writes = 2;
    i.content_committed(now);
    EXPECT_FALSE(i.dirty.content);
    EXPECT_FALSE(i.dirty_since);
    EXPECT_EQ(vtree::time_to_ms(vtree::SystemTime{} - std::chrono::seconds(5)), 0u);
    EXPECT_EQ(vtree::time_to_ms(vtree::SystemTime{} + std::chrono::microseconds(1'234'567)), 1234u);
}

TEST_F(FsTree, StagedFilesAndTheirDrops) {
    auto a = tree.new_staged();
    auto b = tree.new_staged();
    ASSERT_TRUE(a && b);
    EXPECT_NE((*a)->path(), (*b)->path());
    const std::string name = (*a)->path().filename().string();
    EXPECT_TRUE(name.starts_with(std::to_string(::getpid()) + "-1-")) << name;
    EXPECT_EQ(name.size() - name.rfind('-') - 1, 16u);
    const vtree::Bytes bytes{1, 2, 3, 4, 5};
    ASSERT_TRUE((*a)->write_all_at(bytes, 0));
    vtree::Bytes back(5);
    ASSERT_TRUE((*a)->read_exact_at(back, 0));
    EXPECT_EQ(back, bytes);
    vtree::Bytes more(6);
    EXPECT_FALSE((*a)->read_exact_at(more, 0));
    EXPECT_EQ(*(*a)->len(), 5u);

    const auto pa = (*a)->path();
    const auto pb = (*b)->path();
    (*b)->retain();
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
            if (!staged->write_all_at(vtree::Bytes(BLOCK, static_cast<std::uint8_t>(b)), b * BLOCK)) ++failed;
        }
        done.store(true);
    });
    std::thread reader([&] {
        vtree::Bytes back(BLOCK);
        while (!done.load()) {
            if (!staged->read_at(back, 0)) ++failed;
        }
    });
    // Files opened while the closes run take the numbers freed; each must
    // stay empty.
    std::vector<std::filesystem::path> others;
    for (int k = 0; !done.load(); ++k) {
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
    for (std::size_t b = 0; b < BLOCKS; ++b) {
        ASSERT_TRUE(staged->read_exact_at(back, b * BLOCK));
        ASSERT_EQ(back, vtree::Bytes(BLOCK, static_cast<std::uint8_t>(b))) << "block " << b;
    }
    EXPECT_GT(others.size(), 1u);
}

// Made ahead by the mount: taken before a new one is made, named alike, and
// deleted with the tree when unused.
TEST_F(FsTree, StagingFilesMadeAheadAreTakenFirst) {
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
    EXPECT_EQ((*first)->path(), paths[1]);
    EXPECT_EQ((*second)->path(), paths[0]);
    EXPECT_TRUE((*own)->path().filename().string().starts_with(std::to_string(::getpid()) + "-3-"));
    EXPECT_TRUE(tree.spare_staged.empty());
    const vtree::Bytes bytes{7, 8};
    EXPECT_TRUE((*first)->write_all_at(bytes, 0)) << "open for writing, as new_staged gives it";

    std::filesystem::path unused;
    {
        vtree::Tree other{state, local};
        unused = other.spare_paths(1)[0];
        auto made = vtree::Staged::create(unused);
        ASSERT_TRUE(made);
        other.spare_staged.push_back(*made);
        EXPECT_TRUE(std::filesystem::exists(unused));
    }
    EXPECT_FALSE(std::filesystem::exists(unused));
}

TEST_F(FsTree, ReadOnlyLocalFileOpensForReading) {
    const auto own = local / "ro.txt";
    std::ofstream(own) << "read only";
    std::filesystem::permissions(own, std::filesystem::perms::owner_read);
    auto l = vtree::Staged::local(own);
    vtree::Bytes back(4);
    if (::geteuid() != 0) {
        EXPECT_TRUE(l->read_exact_at(back, 0));
        EXPECT_EQ(std::string(back.begin(), back.end()), "read");
        auto other = vtree::Staged::at(own);
        EXPECT_FALSE(other->read_exact_at(back, 0));
        other->retain();
    }
}

class FsJournal : public FsTree {
  protected:
    std::uint64_t staged_file(std::uint64_t parent, const std::string& name) {
        const auto ino = make(Kind::file(), parent, name);
        auto s = tree.new_staged();
        EXPECT_TRUE(s);
        tree.at(ino).staged = *s;
        return ino;
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(read_text(vtree::Tree::journal(state)));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
};

TEST_F(FsJournal, FlushesAppendOnceAndRewritesKeepWhatIsPending) {
    const auto docs = make(Kind::dir(), tree.root, "docs");
    tree.at(docs).synced_name = "Docs";
    const auto f = staged_file(docs, "a.txt");
    tree.at(f).perm = 0600;
    ASSERT_TRUE(tree.journal_flushed(f));
    ASSERT_TRUE(tree.journal_flushed(f));
    ASSERT_EQ(lines().size(), 1u);
    const std::string staged = tree.at(f).staged->path().filename().string();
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
    EXPECT_TRUE(tree.at(known).staged->is_retained());
    const auto after = lines();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[1].find(R"("node":"ab000000000000000000000000000000")"), std::string::npos) << after[1];
    EXPECT_NE(after[1].find(R"("seen":["cd00)"), std::string::npos) << after[1];

    // Everything committed: the rewrite deletes the journal.
    for (auto ino : {f, known}) {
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
        std::vector<vtree::Id32> seen;
        for (std::size_t k = 0; k < c.seen; ++k) seen.push_back(vtree::Id32{static_cast<std::uint8_t>(k + 1), 0xff});

        nlohmann::ordered_json doc;
        doc["path"] = std::vector<std::string>{c.folder, c.name};
        doc["staged"] = tree.at(f).staged->path().filename().string();
        doc["perm"] = tree.at(f).perm;
        doc["node"] = node ? nlohmann::ordered_json(velkaron_encoding::text::hex(*node)) : nlohmann::ordered_json();
        auto ids = nlohmann::ordered_json::array();
        for (const auto& id : seen) ids.push_back(velkaron_encoding::text::hex(id));
        doc["seen"] = std::move(ids);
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
    ASSERT_TRUE(tree.journal_flushed(a, false));
    ASSERT_TRUE(tree.journal_flushed(b, false));
    EXPECT_EQ(lines().size(), 2u) << "written before the flush to disk";
    EXPECT_TRUE(tree.journal_unsynced);
    ASSERT_TRUE(tree.journal_sync());
    EXPECT_FALSE(tree.journal_unsynced);
    // A durable line takes the batch with it; so does a rewrite.
    ASSERT_TRUE(tree.journal_flushed(a, false));
    tree.attach(a, tree.root, "c.txt");
    ASSERT_TRUE(tree.journal_flushed(a, true));
    EXPECT_FALSE(tree.journal_unsynced);
    tree.attach(b, tree.root, "d.txt");
    ASSERT_TRUE(tree.journal_flushed(b, false));
    ASSERT_TRUE(tree.journal_rewrite());
    EXPECT_FALSE(tree.journal_unsynced);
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
    ASSERT_EQ(lines().size(), 2u);
    tree.attach(b, tree.root, "c.txt");
    ASSERT_TRUE(tree.journal_flushed(b, false));
    auto now = lines();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_NE(now[2].find(R"("path":["c.txt"])"), std::string::npos) << now[2];

    for (auto ino : {a, b}) {
        tree.at(ino).node = vtree::NodeId{static_cast<std::uint8_t>(ino)};
        tree.at(ino).dirty.content = false;
    }
    ASSERT_TRUE(tree.journal_committed());
    ASSERT_FALSE(std::filesystem::exists(vtree::Tree::journal(state)));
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
    std::filesystem::create_directories(state / "journal.new" / "blocked");
    staged_file(tree.root, "b.txt");
    EXPECT_FALSE(tree.journal_rewrite());
    EXPECT_EQ(read_text(vtree::Tree::journal(state)), before);
}

}  // namespace fs_tree_test

}  // namespace
