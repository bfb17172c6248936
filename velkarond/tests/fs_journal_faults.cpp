// The mounted view's journal when the disk fails it: a line that cannot be
// written, a short write, an fsync that fails and loses the pages it held,
// a rewrite that fails at a start; a flush of every file at the end that
// fails for one; a journal that grows while nothing is saved; and the
// start's sweep of the staging files, which deletes nothing that holds
// bytes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "blob/store.hpp"
#include "encoding/text.hpp"
#include "platform/tests/crash/crash_states.hpp"
#include "velkarond/files/mounted/fuse.hpp"
#include "velkarond/files/mounted/local.hpp"
#include "velkarond/files/mounted/tree.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace fs_journal_faults_test {

namespace fops = velkaron_platform::file_ops;
namespace local = velkarond::fs::local;
namespace vtree = velkarond::fs::tree;
using vtree::Kind;

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

enum class Fault : std::uint8_t { None, Write, ShortWrite, Fsync, Rename };

const char* name_of(Fault f) {
    switch (f) {
        case Fault::None: return "none";
        case Fault::Write: return "a write finds the disk full";
        case Fault::ShortWrite: return "a write is cut short, the next finds the disk full";
        case Fault::Fsync: return "an fsync fails and its pages are lost";
        case Fault::Rename: return "a rename fails";
    }
    return "";
}

// The system's calls, with `left` failures of one kind to come (-1: every
// one). What the disk holds is modelled for the fsync's failure only: the
// pages it did not write are dropped, as the kernel drops them, and the
// file ends where its last good flush left it.
class FaultyOps final : public fops::FileOps {
  public:
    void arm(Fault f, int times) {
        fault = f;
        left = times;
    }
    fops::Result<int> open(const fops::Path& path, int flags) override { return seen(FileOps::open(path, flags)); }
    fops::Result<int> open_create(const fops::Path& path, int flags, mode_t mode) override {
        return seen(FileOps::open_create(path, flags, mode));
    }
    fops::Result<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override {
        if (full_next) {
            full_next = false;
            return fail(ENOSPC);
        }
        if (take(Fault::Write)) return fail(ENOSPC);
        if (take(Fault::ShortWrite)) {
            full_next = true;
            return FileOps::write(fd, bytes.first(bytes.size() / 2));
        }
        return FileOps::write(fd, bytes);
    }
    fops::Result<void> fsync(int fd) override {
        if (take(Fault::Fsync)) {
            (void)FileOps::truncate(fd, synced[fd]);
            return fail(EIO);
        }
        auto r = FileOps::fsync(fd);
        if (r) {
            if (auto m = FileOps::fstat(fd)) synced[fd] = m->size;
        }
        return r;
    }
    fops::Result<void> rename(const fops::Path& from, const fops::Path& to) override {
        if (take(Fault::Rename)) return fail(EIO);
        return FileOps::rename(from, to);
    }

    Fault fault = Fault::None;
    int left = 0;
    int failures = 0;

  private:
    bool take(Fault f) {
        if (fault != f || left == 0) return false;
        if (left > 0) --left;
        ++failures;
        return true;
    }
    static std::unexpected<std::error_code> fail(int e) {
        return std::unexpected(std::error_code(e, std::system_category()));
    }
    fops::Result<int> seen(fops::Result<int> fd) {
        // What a file held when opened counts as on disk.
        if (fd) {
            auto m = FileOps::fstat(*fd);
            synced[*fd] = m ? m->size : 0;
        }
        return fd;
    }
    bool full_next = false;
    std::map<int, std::uint64_t> synced;
};

class FsJournalFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(state);
        std::filesystem::create_directories(local_root);
        tree.journal_ops = &ops;
    }
    std::uint64_t make(vtree::Tree& t, Kind kind, std::uint64_t parent, const std::string& name) {
        const auto ino = t.alloc(kind);
        t.attach(ino, parent, name);
        t.at(ino).dirty = vtree::Dirty::all();
        return ino;
    }
    std::uint64_t new_file(vtree::Tree& t, std::uint64_t parent, const std::string& name, const std::string& bytes) {
        const auto ino = make(t, Kind::file(), parent, name);
        auto s = t.new_staged();
        EXPECT_TRUE(s);
        if (!s) return ino;
        EXPECT_TRUE((*s)->write_all_at(vtree::Bytes(bytes.begin(), bytes.end()), 0));
        t.at(ino).staged = *s;
        t.at(ino).size = bytes.size();
        return ino;
    }
    // A start on a copy of what is on disk now, as a killed daemon leaves
    // it: the state and the local folder.
    // `edit` changes the copy of the state first.
    vtree::Tree start(const std::function<void(vtree::Tree&)>& saved = {},
                      const std::function<void(const std::filesystem::path&)>& edit = {}) {
        const auto at = dir.path() / ("start-" + std::to_string(starts++));
        std::filesystem::create_directories(at);
        std::filesystem::copy(state, at / "state", std::filesystem::copy_options::recursive);
        std::filesystem::copy(local_root, at / "local", std::filesystem::copy_options::recursive);
        if (edit) edit(at / "state");
        vtree::Tree t(at / "state", at / "local");
        if (saved) saved(t);
        t.rebuild_children();
        t.load_local(nullptr);
        velkarond::fs::fuse::read_back(t);
        return t;
    }
    // Every file of the tree by its path, with the bytes of its staging
    // file.
    static std::map<std::string, std::string> files(const vtree::Tree& t) {
        std::map<std::string, std::string> out;
        for (const auto& [ino, i] : t.inodes) {
            if (i.parent == 0 || !i.kind.is_file()) continue;
            out[t.path(ino)] = i.staged ? read_text(i.staged->path()) : std::string("(no bytes)");
        }
        return out;
    }
    static std::map<std::string, std::string> folders(const vtree::Tree& t) {
        std::map<std::string, std::string> out;
        for (const auto& [ino, i] : t.inodes) {
            if (i.parent == 0 || ino == t.root || !i.kind.is_dir()) continue;
            out[t.path(ino)] = i.local ? "local" : "synced";
        }
        return out;
    }
    std::size_t journal_lines() {
        std::istringstream in(read_text(vtree::Tree::journal(state)));
        std::size_t n = 0;
        for (std::string l; std::getline(in, l);) ++n;
        return n;
    }

    TempDir dir;
    std::filesystem::path state = dir.path() / "state";
    std::filesystem::path local_root = dir.path() / "local";
    // Outlives the tree, which closes its journal through it.
    FaultyOps ops;
    vtree::Tree tree{state, local_root};
    int starts = 0;
};

// A line written, then one flushed, with the disk failing once on the way;
// then flushes until one answers success, by the tree's own flush or by a
// round as the watcher and fsync run it. The failure was answered, and the
// first success means both lines are on disk: a start finds both files.
TEST_F(FsJournalFaults, OnceAFlushAnswersEveryLineIsOnDisk) {
    std::mutex lock;
    const std::function<bool()> flushes[] = {
        [&] { return tree.journal_sync().has_value(); },
        [&] { return vtree::Tree::journal_round(lock, tree).has_value(); },
    };
    for (const Fault fault : {Fault::Write, Fault::ShortWrite, Fault::Fsync}) {
        for (std::size_t how = 0; how < std::size(flushes); ++how) {
            SCOPED_TRACE(std::string(name_of(fault)) + (how ? ", a round" : ", the tree's flush"));
            std::filesystem::remove_all(state);
            std::filesystem::create_directories(state);
            tree = vtree::Tree(state, local_root);
            tree.journal_ops = &ops;
            ops.failures = 0;
            const auto a = new_file(tree, tree.root, "a.txt", "bytes of a");
            const auto b = new_file(tree, tree.root, "b.txt", "bytes of b");
            ops.arm(fault, 1);
            bool answered = true;
            {
                std::lock_guard g(lock);
                answered = tree.journal_flushed(a, false).has_value() && answered;
                answered = tree.journal_flushed(b, true).has_value() && answered;
            }
            bool flushed = false;
            for (int tries = 0; tries < 3 && !flushed; ++tries) {
                flushed = flushes[how]();
                answered = answered && flushed;
            }
            ASSERT_TRUE(flushed) << "no flush succeeds on a disk that works again";
            EXPECT_EQ(ops.failures, 1);
            EXPECT_FALSE(answered) << "the failure was answered to no one";
            const auto back = start();
            EXPECT_EQ(files(back), (std::map<std::string, std::string>{{"a.txt", "bytes of a"},
                                                                       {"b.txt", "bytes of b"}}));
            // A line after the failure is appended again.
            tree.attach(a, tree.root, "c.txt");
            ASSERT_TRUE(tree.journal_flushed(a, true));
            EXPECT_TRUE(files(start()).contains("c.txt"));
        }
    }
}

// A start whose rewrite fails leaves the last run's journal as it was, and
// appends none of this run's lines, which name items by keys of this run,
// to it; the folder works all the same. Every flush answers the failure
// until a rewrite succeeds, and a start after that finds this run's
// changes once each.
TEST_F(FsJournalFaults, AStartWhoseRewriteFailsMixesNoRunsKeys) {
    const auto made = make(tree, Kind::dir(), tree.root, "made");
    ASSERT_TRUE(tree.journal_item(made));
    const auto f = new_file(tree, made, "inside.txt", "inside");
    ASSERT_TRUE(tree.journal_item(f));
    ASSERT_TRUE(tree.journal_flushed(f, true));
    // Killed: the staging files stay.
    tree.at(f).staged->retain();

    const auto at = dir.path() / "second";
    std::filesystem::create_directories(at / "local");
    std::filesystem::copy(state, at / "state", std::filesystem::copy_options::recursive);
    state = at / "state";
    {
        vtree::Tree second(state, at / "local");
        second.journal_ops = &ops;
        velkarond::fs::fuse::read_back(second);
        ASSERT_EQ(folders(second), (std::map<std::string, std::string>{{"made", "synced"}}));
        const std::string last_run = read_text(vtree::Tree::journal(state));
        ops.arm(Fault::Rename, -1);
        EXPECT_FALSE(second.journal_begin());
        // The folder renamed, as the view does it.
        const auto m = *second.child(second.root, "made");
        second.detach(m);
        second.attach(m, second.root, "renamed");
        second.at(m).dirty.pos = true;
        EXPECT_FALSE(second.journal_item(m));
        EXPECT_EQ(read_text(vtree::Tree::journal(state)), last_run);
        EXPECT_FALSE(second.journal_sync()) << "a flush answered while the journal is not on disk";
        ops.arm(Fault::None, 0);
        EXPECT_TRUE(second.journal_sync());
        for (const auto& [ino, i] : second.inodes) {
            if (i.staged) i.staged->retain();
        }
    }
    const auto third = start();
    EXPECT_EQ(folders(third), (std::map<std::string, std::string>{{"renamed", "synced"}}));
    EXPECT_EQ(files(third), (std::map<std::string, std::string>{{"renamed/inside.txt", "inside"}}));
}

// At the tree's end every unsaved file is flushed and kept for the next
// start; the flush of the first failing keeps none of the later ones from
// it.
TEST_F(FsJournalFaults, AFailedFlushAtTheEndKeepsEveryOtherFile) {
    std::filesystem::path kept;
    {
        vtree::Tree t(state, local_root);
        t.journal_ops = &ops;
        const auto first = make(t, Kind::file(), t.root, "first.txt");
        // A descriptor the system cannot flush.
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ::close(ends[0]);
        t.at(first).staged = vtree::Staged::local_open(state / "first-staged", ends[1]);
        const auto later = new_file(t, t.root, "later.txt", "later bytes");
        kept = t.at(later).staged->path();
        EXPECT_FALSE(t.journal_all_dirty()) << "a failed flush answered as done";
    }
    EXPECT_EQ(read_text(kept), "later bytes");
    EXPECT_EQ(files(start())["later.txt"], "later bytes");
}

// Changes while nothing is saved (commits failing): the journal is
// rewritten once it is far longer than a rewrite makes it.
TEST_F(FsJournalFaults, TheJournalStaysBoundedWhileNothingIsSaved) {
    std::mutex lock;
    constexpr int RENAMES = 20000;
    const auto d = make(tree, Kind::dir(), tree.root, "d0");
    for (int k = 1; k <= RENAMES; ++k) {
        tree.detach(d);
        tree.attach(d, tree.root, "d" + std::to_string(k % 7));
        ASSERT_TRUE(tree.journal_item(d));
        // The watcher's rounds.
        if (k % 100 == 0) ASSERT_TRUE(vtree::Tree::journal_round(lock, tree));
    }
    EXPECT_LT(journal_lines(), 5000u);
    EXPECT_EQ(folders(start()), (std::map<std::string, std::string>{{"d" + std::to_string(RENAMES % 7), "synced"}}));
}

// Items kept on this device under a synced folder `docs`, in `cache/`,
// made synced by a move or by the rules that ignored them going away,
// with the journal's writes failing or not. The file moves into a staging
// file at once: a start after that finds it where it went, or, with its
// lines lost, kept on this device at the top of the folder; never deleted.
class FsIgnoredFaults : public FsJournalFaults {
  protected:
    void SetUp() override {
        FsJournalFaults::SetUp();
        docs = synced(tree, Kind::dir(), tree.root, "docs", vtree::NodeId{0x11});
        rules = synced(tree, Kind::file(), tree.root, std::string(local::IGNORE_FILE), vtree::NodeId{0x99});
        set_rules("cache/\n");
        const auto cache = local_root / velkaron_encoding::text::hex(vtree::NodeId{0x11}) / "cache";
        std::filesystem::create_directories(cache);
        std::ofstream(cache / "draft.txt") << "the only copy";
        tree.load_local(nullptr);
    }
    static std::uint64_t synced(vtree::Tree& t, Kind kind, std::uint64_t parent, const std::string& name,
                                const vtree::NodeId& node) {
        const auto ino = t.alloc(kind);
        t.attach(ino, parent, name);
        t.at(ino).node = node;
        t.at(ino).synced_name = name;
        t.by_node[node] = ino;
        return ino;
    }
    void set_rules(const std::string& text) {
        auto& i = tree.at(rules);
        i.content = vtree::Content::inline_bytes(vtree::Bytes(text.begin(), text.end()));
        i.size = text.size();
    }
    vtree::Tree started(const std::function<void(const std::filesystem::path&)>& edit = {}) {
        return start(
            [](vtree::Tree& t) {
                synced(t, Kind::dir(), t.root, "docs", vtree::NodeId{0x11});
                synced(t, Kind::file(), t.root, std::string(local::IGNORE_FILE), vtree::NodeId{0x99});
            },
            edit);
    }

    velkaron_blob::store::MemStore store;
    std::uint64_t docs = 0;
    std::uint64_t rules = 0;
};

TEST_F(FsIgnoredFaults, AFileMadeSyncedIsNeverDeletedByAStart) {
    const std::function<void()> ways[] = {
        [&] {
            const auto draft = *tree.child(*tree.child(docs, "cache"), "draft.txt");
            ASSERT_TRUE(tree.at(draft).local);
            const auto was = *tree.local_path(draft);
            tree.detach(draft);
            tree.attach(draft, docs, "draft.txt");
            tree.at(draft).dirty.pos = true;
            (void)tree.local_to_synced(store, draft, was);
        },
        [&] {
            ASSERT_FALSE(tree.reevaluate(store));  // the first look only remembers the rules
            set_rules("");
            ASSERT_TRUE(tree.reevaluate(store));
        },
    };
    for (const bool failing : {false, true}) {
        for (std::size_t way = 0; way < std::size(ways); ++way) {
            SCOPED_TRACE(std::string(way ? "rules removed" : "moved out") + (failing ? ", writes failing" : ""));
            // Each case from the same start.
            std::filesystem::remove_all(state);
            std::filesystem::remove_all(local_root);
            tree = vtree::Tree(state, local_root);
            SetUp();
            ops.arm(failing ? Fault::Write : Fault::None, -1);
            ways[way]();
            ops.arm(Fault::None, 0);
            const auto back = files(started());
            if (!failing) {
                EXPECT_EQ(back.at(way ? "docs/cache/draft.txt" : "docs/draft.txt"), "the only copy");
                EXPECT_EQ(tree.journal_synced, tree.journal_written) << "answered before its lines were on disk";
                continue;
            }
            EXPECT_TRUE(std::ranges::any_of(back, [](const auto& kv) { return kv.second == "the only copy"; }))
                << "the file is gone";
        }
    }
}

// A small tree unpacked as an archive does it (folders, files, an fsync),
// then a file moved out of the ignored folder and a round of the watcher;
// again with each journal call of that run, and the move of the file into
// staging, failing in turn, with each error. A start then deletes nothing. Where every call and the flush
// after answered success, the journal the disk holds (a failed fsync's
// lines lost) brings every item back where it went: the failure was
// answered, or mended before the answer. Once a flush answers success
// after all, it does too.
TEST_F(FsIgnoredFaults, EveryFaultPointIsAnsweredAndLosesNothing) {
    namespace crash = velkaron_platform::crash;
    std::mutex lock;
    const std::map<std::string, std::string> placed{
        {"docs/draft.txt", "the only copy"},
        {"unpacked/a.txt", "a"},
        {"unpacked/in/b.txt", "b"},
        {std::string(local::IGNORE_FILE), "(no bytes)"}};
    // The scenario on the tree as it stands: whether every call answered
    // success.
    const auto scenario = [&] {
        bool ok = tree.journal_begin().has_value();
        const auto unpacked = make(tree, Kind::dir(), tree.root, "unpacked");
        ok = tree.journal_item(unpacked).has_value() && ok;
        const auto in = make(tree, Kind::dir(), unpacked, "in");
        ok = tree.journal_item(in).has_value() && ok;
        for (const auto& [folder, name] : {std::pair{unpacked, "a.txt"}, std::pair{in, "b.txt"}}) {
            const auto f = new_file(tree, folder, name, name == std::string("a.txt") ? "a" : "b");
            ok = tree.journal_item(f).has_value() && ok;
            ok = tree.journal_flushed(f, false).has_value() && ok;
        }
        ok = vtree::Tree::journal_fsync(lock, tree, *tree.child(in, "b.txt")).has_value() && ok;
        const auto draft = *tree.child(*tree.child(docs, "cache"), "draft.txt");
        const auto was = *tree.local_path(draft);
        tree.detach(draft);
        tree.attach(draft, docs, "draft.txt");
        tree.at(draft).dirty.pos = true;
        ok = tree.local_to_synced(store, draft, was).has_value() && ok;
        return vtree::Tree::journal_round(lock, tree).has_value() && ok;
    };
    const auto fresh = [&](fops::FileOps& ops_now) {
        std::filesystem::remove_all(state);
        std::filesystem::remove_all(local_root);
        tree = vtree::Tree(state, local_root);
        SetUp();
        tree.journal_ops = &ops_now;
    };
    // The calls that may fail: all but the opens and writes of a staging
    // file, which are the program's own create and write, answered to it
    // (the scenario makes its files as a program's writes would, and checks
    // the journal's answers). Counted by kind, as a fault names them.
    const auto staging = [](const std::filesystem::path& p) {
        return !p.empty() && p != "." && p.parent_path().empty() && p != "journal" && p != "journal.new";
    };
    const auto faultable = [&](crash::Call call, const std::filesystem::path& p) {
        return !(staging(p) && (call == crash::Call::Open || call == crash::Call::Write));
    };
    const std::vector<crash::Call> kinds{crash::Call::Open, crash::Call::Write, crash::Call::Fsync,
                                         crash::Call::Rename};
    std::vector<crash::Fault> faults;
    {
        std::map<crash::Call, std::uint64_t> counted;
        crash::RecordingOps run(state);
        run.fail_when([&](crash::Call call, const std::filesystem::path& p) -> std::optional<int> {
            if (faultable(call, p)) ++counted[call];
            return std::nullopt;
        });
        fresh(run);
        EXPECT_TRUE(scenario());
        EXPECT_EQ(files(started()), placed);
        tree = vtree::Tree(state, local_root);
        for (const auto call : kinds) {
            for (std::uint64_t n = 1; n <= counted[call]; ++n) {
                for (const int e : {EIO, ENOSPC, EROFS}) faults.push_back(crash::Fault{call, n, e});
            }
        }
    }
    ASSERT_GT(faults.size(), 10u);
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.describe());
        std::filesystem::remove_all(state);
        std::filesystem::create_directories(state);
        crash::RecordingOps failing(state);
        std::uint64_t seen = 0;
        bool staging_flush = false;
        bool move_failed = false;
        failing.fail_when([&](crash::Call call, const std::filesystem::path& p) -> std::optional<int> {
            if (call != fault.call || !faultable(call, p) || ++seen != fault.nth) return std::nullopt;
            staging_flush = call == crash::Call::Fsync && staging(p);
            // The move of the kept file into staging: the move itself fails.
            move_failed = call == crash::Call::Rename && staging(p);
            return fault.error;
        });
        fresh(failing);
        const bool answered = scenario();
        const bool flushed = tree.journal_sync().has_value();
        const auto back = files(started());
        for (const auto& [path, bytes] : placed) {
            EXPECT_TRUE(std::ranges::any_of(back, [&](const auto& kv) { return kv.second == bytes; }))
                << path << " is gone";
        }
        if (answered && flushed) {
            // The journal as the disk holds it: what the synced state of
            // the run's end gives, staging files as they are.
            std::optional<crash::CrashState> last;
            for (auto& st : failing.crash_states()) {
                if (st.label == "synced" && (!last || st.at >= last->at)) last = std::move(st);
            }
            EXPECT_TRUE(last);
            const auto journal = last ? last->file("journal") : std::nullopt;
            EXPECT_EQ(files(started([&](const std::filesystem::path& copy) {
                          std::filesystem::remove(copy / "journal");
                          if (journal) std::ofstream(copy / "journal", std::ios::binary)
                                           .write(reinterpret_cast<const char*>(journal->data()),
                                                  static_cast<std::streamsize>(journal->size()));
                      })),
                      placed)
                << "a failure was answered to no one";
        }
        // The disk works again: one flush more puts everything down. Not
        // after a staging file's failed flush: the system would answer a
        // second with success for pages it lost, so every later one
        // answers the failure until the file is saved.
        if (staging_flush) {
            EXPECT_FALSE(answered && flushed) << "a staging file's failed flush was answered to no one";
            EXPECT_FALSE(tree.journal_sync()) << "a flush after a staging file's failed one answered success";
        } else {
            EXPECT_TRUE(flushed || tree.journal_sync());
        }
        if (move_failed) {
            // Answered as failed, and the file is where it was.
            EXPECT_FALSE(answered) << "a failed move was answered as done";
            auto unmoved = placed;
            unmoved.erase("docs/draft.txt");
            unmoved["docs/cache/draft.txt"] = "the only copy";
            EXPECT_EQ(files(started()), unmoved);
        } else {
            EXPECT_EQ(files(started()), placed);
        }
        // Before `failing` goes: the tree closes its journal through it.
        tree = vtree::Tree(state, local_root);
    }
}

}  // namespace fs_journal_faults_test

}  // namespace
