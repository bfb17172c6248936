// What a power cut leaves of the mounted view's journal and staging files:
// the view's changes as its callbacks make them, through file calls that
// are recorded, and a start on every state a cut could leave. Each file
// comes back as one of the versions a program saw, and every change an
// fsync answered is there exactly.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "crypto/derive.hpp"
#include "platform/tests/crash/crash_states.hpp"
#include "velkarond/files/mounted/fuse.hpp"
#include "velkarond/files/mounted/tree.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace fs_power_cut_test {

namespace vtree = velkarond::fs::tree;
namespace crash = velkaron_platform::crash;
using vtree::Kind;

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The versions a file may come back as: any of `whole`, or, where the
// kernel wrote part of the bytes no flush covered (a torn state), the start
// of one of them, at least `torn_from` bytes long: never empty or zeros.
struct Versions {
    std::set<std::string> whole;
    std::size_t torn_from = SIZE_MAX;

    bool allows(const std::string& got, bool torn) const {
        if (whole.contains(got)) return true;
        if (!torn || got.size() < torn_from) return false;
        return std::ranges::any_of(whole, [&](const std::string& v) { return v.starts_with(got); });
    }
};

// Recorded calls whose next file flush, once armed, waits for the test
// before it goes on: a flush under way while other calls are made.
class HeldOps final : public crash::RecordingOps {
  public:
    using RecordingOps::RecordingOps;
    Result<void> fdatasync(int fd) override {
        if (armed.exchange(false)) {
            held.set_value();
            go.wait();
        }
        return RecordingOps::fdatasync(fd);
    }
    void arm() {
        held = {};
        release = {};
        go = release.get_future().share();
        armed = true;
    }
    std::atomic<bool> armed{false};
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> go;
};

// The view's changes on a tree holding a saved state, recorded.
class FsPowerCut : public ::testing::Test {
  protected:
    // The saved state the space holds: old.txt and keep.txt.
    static void saved(vtree::Tree& t) {
        std::uint8_t n = 1;
        for (const std::string name : {"old.txt", "keep.txt"}) {
            const auto ino = t.alloc(Kind::file());
            t.attach(ino, t.root, name);
            auto& i = t.at(ino);
            i.node = vtree::NodeId{n};
            i.synced_name = name;
            i.content = vtree::Content::inline_bytes(vtree::Bytes(name.begin(), name.end()));
            i.size = name.size();
            i.seen = {vtree::Id32{n}};
            t.by_node[*i.node] = ino;
            ++n;
        }
    }

    void SetUp() override {
        std::filesystem::create_directories(state);
        std::filesystem::create_directories(dir.path() / "local");
        disk.emplace(state);
        tree.journal_ops = &*disk;
        saved(tree);
        // Staging files made ahead, as the watcher makes them.
        tree.spare_staged = vtree::Tree::make_spares(*disk, tree.spare_paths(32));
    }

    // ---- the callbacks' changes, as the view makes them ----
    std::uint64_t mkdir(std::uint64_t parent, const std::string& name) {
        const auto ino = tree.alloc(Kind::dir());
        tree.attach(ino, parent, name);
        tree.at(ino).perm = 0755;
        tree.at(ino).dirty = vtree::Dirty::all();
        EXPECT_TRUE(tree.journal_item(ino));
        return ino;
    }
    std::uint64_t create(std::uint64_t parent, const std::string& name) {
        auto s = tree.new_staged();
        EXPECT_TRUE(s);
        const auto ino = tree.alloc(Kind::file());
        tree.attach(ino, parent, name);
        auto& i = tree.at(ino);
        i.perm = 0644;
        i.staged = *s;
        i.dirty = vtree::Dirty::all();
        EXPECT_TRUE(tree.journal_item(ino));
        EXPECT_TRUE(tree.journal_flushed(ino, false));
        return ino;
    }
    // An open for writing of a saved file: its bytes copied to a staging
    // file, then its line.
    void open_to_write(std::uint64_t ino) {
        auto& i = tree.at(ino);
        if (i.staged) return;
        auto s = tree.new_staged();
        ASSERT_TRUE(s);
        ASSERT_TRUE((*s)->write_all_at(*i.content->as_inline(), 0));
        (*s)->holds_copy();
        i.staged = *s;
        // Open for writing before its line, as the view's open counts it.
        ++i.writing;
        EXPECT_TRUE(tree.journal_flushed(ino, false));
    }
    // A saved file whose staging file the commit that saved it kept, as
    // it keeps one a program has open: the staging file holds the saved
    // bytes, which nothing flushed, and its line says the file is saved.
    void kept_after_save(std::uint64_t ino) {
        auto& i = tree.at(ino);
        auto s = tree.new_staged();
        ASSERT_TRUE(s);
        ASSERT_TRUE((*s)->write_all_at(*i.content->as_inline(), 0));
        i.staged = *s;
        i.encoded_writes = i.writes;
        EXPECT_TRUE(tree.journal_flushed(ino, false));
        ASSERT_TRUE(i.journaled && !vtree::Tree::journal_counts_writes(i)) << "no saved line";
    }
    // An open for writing that empties a saved file (O_TRUNC): a new
    // staging file, emptied, then its line.
    void open_truncating(std::uint64_t ino) {
        auto& i = tree.at(ino);
        auto s = tree.new_staged();
        ASSERT_TRUE(s);
        i.staged = *s;
        tree.content_emptied(ino);
        ASSERT_TRUE((*s)->set_len(0));
        i.size = 0;
        tree.content_written(ino);
        ++i.writing;
        EXPECT_TRUE(tree.journal_flushed(ino, false));
    }
    // A write, which notes the file again only where its line does not
    // count writes (none, or a saved one), as the view's write does.
    void write(std::uint64_t ino, const std::string& bytes, std::uint64_t at) {
        auto staged = tree.at(ino).staged;
        tree.content_written(ino);
        ASSERT_TRUE(staged->write_all_at(vtree::Bytes(bytes.begin(), bytes.end()), at));
        auto* i = tree.write_landed(ino, staged, at + bytes.size(), true);
        ASSERT_TRUE(i);
        if (!vtree::Tree::journal_counts_writes(*i)) EXPECT_TRUE(tree.journal_flushed(ino, false));
    }
    void chmod(std::uint64_t ino, std::uint16_t perm) {
        tree.at(ino).perm = perm;
        tree.at(ino).dirty.mode = true;
        EXPECT_TRUE(tree.journal_item(ino));
    }
    // Over an item there: its removal goes in the move's line. A file's
    // bytes are flushed first, as the view's rename flushes them.
    void rename(std::uint64_t ino, std::uint64_t to, const std::string& name) {
        if (auto unsynced = tree.unsynced_before_move(ino)) EXPECT_TRUE(unsynced->sync_data());
        std::optional<std::string> removal;
        if (auto over = tree.child(to, name)) {
            removal = tree.journal_removal(*over);
            tree.remove(*over);
        }
        tree.detach(ino);
        tree.attach(ino, to, name);
        tree.at(ino).dirty.pos = true;
        EXPECT_TRUE(tree.journal_item(ino, removal));
    }
    // A file saved whole as programs do: its bytes at `name`.tmp, then
    // renamed over `name`, each step flushed by the watcher's round.
    void replace(const std::string& name, const std::string& bytes) {
        const auto tmp = create(tree.root, name + ".tmp");
        write(tmp, bytes, 0);
        round();
        rename(tmp, tree.root, name);
        round();
    }
    // A commit that saves the start of a file still written, as far as the
    // encoding ahead stored it: its line, marked, flushed before the entry,
    // then the entry folded in and held by the space from here on.
    // `meanwhile` runs while the entry is being stored.
    void start_saved(std::uint64_t ino, const std::string& bytes, vtree::Id32 entry,
                     const std::function<void()>& meanwhile = {}) {
        auto& i = tree.at(ino);
        ASSERT_NE(i.writes, i.encoded_writes) << "not written since its last save";
        std::vector<vtree::Id32> seen = i.seen;
        seen.push_back(entry);
        const vtree::Bytes content(bytes.begin(), bytes.end());
        const vtree::SavedStart start{content.size(), velkaron_crypto::derive::hash(content)};
        ASSERT_TRUE(tree.journal_ahead(ino, *i.node, seen, start));
        round();
        const std::string name = i.name;
        const auto held = [name, seen, content](vtree::Tree& t) {
            auto& k = t.at(*t.child(t.root, name));
            k.seen = seen;
            k.content = vtree::Content::inline_bytes(content);
            k.size = content.size();
        };
        if (meanwhile) {
            space = held;
            meanwhile();
        }
        tree.journal_landed();
        i.seen = seen;
        i.content = vtree::Content::inline_bytes(content);
        space = held;
    }
    // The watcher's flush of the lines written since its last one.
    void round() { EXPECT_TRUE(vtree::Tree::journal_round(lock, tree)); }
    // An fsync of a folder; of a file.
    void fsyncdir() { EXPECT_TRUE(vtree::Tree::journal_barrier(lock, tree)); }
    void fsync(std::uint64_t ino) { EXPECT_TRUE(vtree::Tree::journal_fsync(lock, tree, ino)); }
    // A round whose flush of a staging file is held while `meanwhile`
    // flushes the journal: what the round took was written before, so no
    // line may reach the disk before its bytes.
    void while_a_round_flushes(const std::function<void()>& meanwhile) {
        disk->arm();
        auto held = disk->held.get_future();
        std::thread first([&] { round(); });
        const bool holding = held.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        EXPECT_TRUE(holding) << "the round flushed no staging file";
        if (holding) meanwhile();
        disk->release.set_value();
        first.join();
    }
    // From here on, a cut leaves these files exactly so.
    void answered(std::map<std::string, std::string> files) {
        durable_from.emplace_back(disk->event_count(), std::move(files));
    }

    // Every item below the root: "dir", or a file's bytes.
    static std::map<std::string, std::string> shown(const vtree::Tree& t) {
        std::map<std::string, std::string> out;
        std::vector<std::uint64_t> stack{t.root};
        while (!stack.empty()) {
            const auto cur = stack.back();
            stack.pop_back();
            const auto& i = *t.get(cur);
            for (const auto& [name, c] : i.children) stack.push_back(c);
            if (cur == t.root) continue;
            std::string what = "dir";
            if (i.kind.is_file()) {
                what.clear();
                if (i.staged) {
                    what = read_text(i.staged->path());
                } else if (i.content && i.content->as_inline()) {
                    what.assign(i.content->as_inline()->begin(), i.content->as_inline()->end());
                }
            }
            out[t.path(cur)] = what;
        }
        return out;
    }

    // What a start shows, checked whole: empty, or what is wrong with it.
    using Whole = std::function<std::string(const std::map<std::string, std::string>&)>;

    // A start on every state a cut could leave: each file named in
    // `versions` is one of those (absent when "-" is among them), no other
    // item comes back that the view never showed, what it shows passes
    // `whole`, and from each answered flush on, what it answered for is
    // there exactly. With `from`, only cuts after that many calls.
    void every_cut(const std::map<std::string, Versions>& versions, const Whole& whole = {},
                   std::size_t from = 0) {
        ++checks;
        const auto final_view = shown(tree);
        const auto states = disk->crash_states(crash::CrashOptions{.most_held = 4, .from = from});
        ASSERT_FALSE(states.empty());
        for (std::size_t k = 0; k < states.size(); ++k) {
            const auto& cut = states[k];
            SCOPED_TRACE(cut.describe());
            const bool torn = cut.label.starts_with("torn") || cut.label.starts_with("held");
            const auto at = dir.path() / ("cut-" + std::to_string(checks) + "-" + std::to_string(k));
            ASSERT_TRUE(crash::materialise(cut, at / "state"));
            std::filesystem::create_directories(at / "local");
            vtree::Tree t(at / "state", at / "local");
            // Power comes back in another boot.
            t.boot = "after the cut";
            saved(t);
            if (space) space(t);
            t.rebuild_children();
            velkarond::fs::fuse::read_back(t);
            const auto back = shown(t);
            for (const auto& [path, allowed] : versions) {
                auto it = back.find(path);
                const std::string got = it == back.end() ? "-" : it->second;
                EXPECT_TRUE(allowed.allows(got, torn)) << path << " came back as \"" << got << "\"";
            }
            for (const auto& [path, what] : back) {
                if (versions.contains(path)) continue;
                // Bytes whose line the cut lost are kept, not deleted: they
                // must be a version some file had, or the start of one (a
                // copy cut short before its line was written).
                if (path == "recovered files") continue;
                if (path.starts_with("recovered files/")) {
                    const bool a_version =
                        std::ranges::any_of(versions, [&](const auto& v) {
                            return Versions{v.second.whole, 1}.allows(what, torn);
                        }) ||
                        std::ranges::any_of(final_view, [&](const auto& v) { return v.second == what; });
                    EXPECT_TRUE(a_version) << path << " came back as \"" << what << "\", which no file held";
                    continue;
                }
                auto was = final_view.find(path);
                EXPECT_TRUE(was != final_view.end() || path == "old.txt" || path == "keep.txt")
                    << path << " came back, which the view never showed";
            }
            if (whole) {
                const std::string wrong = whole(back);
                EXPECT_TRUE(wrong.empty()) << wrong;
            }
            for (const auto& [from, files] : durable_from) {
                if (cut.at < from) continue;
                for (const auto& [path, want] : files) {
                    auto it = back.find(path);
                    EXPECT_TRUE(it != back.end() && it->second == want)
                        << path << " was answered as flushed, and came back as \""
                        << (it == back.end() ? "-" : it->second) << "\"";
                }
            }
        }
    }

    TempDir dir;
    std::filesystem::path state = dir.path() / "state";
    // Outlives the tree, which closes its files through it.
    std::optional<HeldOps> disk;
    std::mutex lock;
    vtree::Tree tree{state, dir.path() / "local"};
    std::vector<std::pair<std::size_t, std::map<std::string, std::string>>> durable_from;
    // What the space holds beyond the saved state, for the starts that
    // `every_cut` checks from a point on.
    std::function<void(vtree::Tree&)> space;
    // The checks so far, each starting on states of its own.
    int checks = 0;
};

// A file written and closed, never flushed by its program, then an fsync
// of the folder or of another file: the fsync answers once the first
// file's bytes are on disk too.
TEST_F(FsPowerCut, AnFsyncOfTheFolderOrOfAnotherFileFlushesEveryFileWrittenBefore) {
    const auto a = create(tree.root, "a.txt");
    round();
    write(a, "hello", 0);
    fsyncdir();
    answered({{"a.txt", "hello"}});

    const auto a2 = create(tree.root, "a2.txt");
    round();
    write(a2, "hello", 0);
    const auto b = create(tree.root, "b.txt");
    write(b, "bye", 0);
    fsync(b);
    answered({{"a2.txt", "hello"}, {"b.txt", "bye"}});
    every_cut({{"a.txt", {{"-", "", "hello"}, 1}}, {"a2.txt", {{"-", "", "hello"}, 1}}, {"b.txt", {{"-", "", "bye"}, 1}}});
}

// A saved file appended to, a file replaced by a rename over it, and a
// small tree unpacked, flushed only by the watcher's rounds: no line
// reaches the disk before the bytes it names, so each file comes back as
// a version a program saw, never empty where it had bytes throughout.
TEST_F(FsPowerCut, NoLineReachesTheDiskBeforeTheBytesItNames) {
    const auto old_file = *tree.child(tree.root, "old.txt");
    open_to_write(old_file);
    round();
    write(old_file, " and more", 7);
    round();

    replace("keep.txt", "replaced");

    const auto d = mkdir(tree.root, "d");
    const auto e = mkdir(d, "e");
    const auto one = create(d, "1");
    write(one, "one", 0);
    round();
    const auto two = create(e, "2");
    write(two, "two", 0);
    write(two, " more", 3);
    rename(one, e, "1");
    round();
    fsyncdir();
    answered({{"old.txt", "old.txt and more"}, {"keep.txt", "replaced"}, {"d/e/1", "one"}, {"d/e/2", "two more"}});

    // A torn state is the kernel's own write-back of part of what no
    // flush covered, the journal's unflushed lines included, which no flush
    // orders: a file may come back with the first part of the bytes written
    // since the last flush, never empty or with zeros before them, and a
    // saved file opened for writing never shorter than it was saved: its
    // copy is on disk before its line.
    every_cut({{"old.txt", {{"old.txt", "old.txt and more"}, 7}},
               {"keep.txt", {{"keep.txt", "replaced"}, 1}},
               {"keep.txt.tmp", {{"-", "", "replaced"}, 1}},
               {"d", {{"-", "dir"}}},
               {"d/e", {{"-", "dir"}}},
               {"d/1", {{"-", "", "one"}, 1}},
               {"d/e/1", {{"-", "one"}, 1}},
               {"d/e/2", {{"-", "", "two", "two more"}, 1}}});
}

// A file written after its line, then its mode set: the mode's line names
// the staging file. A round takes that line's order and flushes the file
// with the tree's lock let go; a second round, or a rewrite of the journal,
// that comes meanwhile flushes those bytes too before it puts the line on
// disk, so that once it returns the file is there as the line has it.
TEST_F(FsPowerCut, AFlushOfTheJournalWaitsForTheBytesARoundUnderWayFlushes) {
    const auto a = create(tree.root, "a.txt");
    round();
    write(a, "hello", 0);
    chmod(a, 0600);
    while_a_round_flushes([&] {
        round();
        answered({{"a.txt", "hello"}});
    });
    every_cut({{"a.txt", {{"-", "", "hello"}, 1}}});

    const auto b = create(tree.root, "b.txt");
    round();
    write(b, "bye", 0);
    chmod(b, 0600);
    while_a_round_flushes([&] {
        {
            std::lock_guard g(lock);
            EXPECT_TRUE(tree.journal_rewrite());
        }
        answered({{"a.txt", "hello"}, {"b.txt", "bye"}});
    });
    every_cut({{"a.txt", {{"-", "", "hello"}, 1}}, {"b.txt", {{"-", "", "bye"}, 1}}});
}

// A saved file whose staging file the commit that saved it kept, a
// program still having it open, written again with fewer bytes than it
// holds; and a file saved by a commit while open, whose entry is folded in,
// then written again: the line that names the staging file as the file
// again goes to disk only after the saved bytes, so a cut never brings back
// less than the space holds.
TEST_F(FsPowerCut, ASavedFileWrittenAgainComesBackWithAtLeastItsSavedBytes) {
    const auto old_file = *tree.child(tree.root, "old.txt");
    kept_after_save(old_file);
    ++tree.at(old_file).writing;
    round();
    write(old_file, "!", 7);
    every_cut({{"old.txt", {{"old.txt", "old.txt!"}, 7}}});

    const auto keep = *tree.child(tree.root, "keep.txt");
    open_to_write(keep);
    write(keep, " changed", 8);
    round();
    // The commit: its line ahead of the entry, flushed before the entry is
    // stored, then the entry folded in.
    auto& i = tree.at(keep);
    i.encoded_writes = i.writes;
    const std::vector<vtree::Id32> seen{vtree::Id32{2}, vtree::Id32{9}};
    ASSERT_TRUE(tree.journal_ahead(keep, *i.node, seen));
    round();
    tree.journal_landed();
    i.seen = seen;
    i.dirty.content = false;
    const std::string saved_bytes = "keep.txt changed";
    i.content = vtree::Content::inline_bytes(vtree::Bytes(saved_bytes.begin(), saved_bytes.end()));
    EXPECT_TRUE(tree.journal_flushed(keep, false));
    // From here on the space holds the entry.
    const std::size_t stored = disk->event_count();
    space = [&](vtree::Tree& t) {
        auto& k = t.at(*t.child(t.root, "keep.txt"));
        k.seen = seen;
        k.content = vtree::Content::inline_bytes(vtree::Bytes(saved_bytes.begin(), saved_bytes.end()));
        k.size = saved_bytes.size();
    };
    write(keep, "K", 0);
    every_cut({{"keep.txt", {{saved_bytes, "Keep.txt changed"}, saved_bytes.size()}}}, {}, stored);
}

// A file still written whose start a commit saved: the start's line waits
// for none of the bytes it names, so a cut may keep the line and lose them;
// a start in another boot that finds the staging file not beginning with the
// saved start takes the saved start, and one in the same boot (after a kill)
// takes the staging file as it is. Once an fsync of the file or of the folder
// answered, the file is what it answered for, a start written over included.
TEST_F(FsPowerCut, AFileSavedAsFarAsItWasWrittenComesBackWithAtLeastThatStart) {
    const auto keep = *tree.child(tree.root, "keep.txt");
    open_to_write(keep);
    write(keep, " grows", 8);
    round();
    // Flushed by nothing from here on.
    write(keep, " on", 14);
    const std::string start = "keep.txt grows on";
    start_saved(keep, start, vtree::Id32{9});
    // From here on the space holds the start, and its line is on disk.
    std::size_t stored = disk->event_count();
    write(keep, " and on", start.size());
    round();
    write(keep, "K", 0);
    round();

    // A kill: the kernel kept every byte, the start written over included.
    const auto killed = dir.path() / "killed";
    std::filesystem::create_directories(killed / "local");
    std::filesystem::copy(state, killed / "state", std::filesystem::copy_options::recursive);
    {
        vtree::Tree again(killed / "state", killed / "local");
        saved(again);
        space(again);
        again.rebuild_children();
        velkarond::fs::fuse::read_back(again);
        EXPECT_EQ(shown(again).at("keep.txt"), "Keep.txt grows on and on") << "a start after a kill took the saved start";
    }

    fsync(keep);
    answered({{"keep.txt", "Keep.txt grows on and on"}});
    every_cut({{"keep.txt", {{start, "keep.txt grows on and on", "Keep.txt grows on and on"}, start.size()}}}, {},
              stored);

    // The folder's fsync answers for a file whose start it flushed.
    durable_from.clear();
    const std::string second = "Keep.txt grows on and on";
    start_saved(keep, second, vtree::Id32{10});
    stored = disk->event_count();
    write(keep, "KE", 0);
    round();
    fsyncdir();
    answered({{"keep.txt", "KEep.txt grows on and on"}});
    every_cut({{"keep.txt", {{second, "KEep.txt grows on and on"}, second.size()}}}, {}, stored);

    // And while the entry holding the start is being stored.
    durable_from.clear();
    write(keep, "!", second.size());
    stored = disk->event_count();
    const std::string third = "KEep.txt grows on and on!";
    start_saved(keep, third, vtree::Id32{11}, [&] {
        write(keep, "KEE", 0);
        fsyncdir();
        answered({{"keep.txt", "KEEp.txt grows on and on!"}});
    });
    every_cut({{"keep.txt", {{"KEep.txt grows on and on", third, "KEEp.txt grows on and on!"}, second.size()}}}, {},
              stored);
}

// A saved file emptied to be written again, as a program that truncates it
// does: a cut may keep the line of the emptied file and lose the bytes
// written since, so a start in another boot that finds its staging file
// empty takes the saved file, never the empty one that stood between. Once
// an fsync answered, the file is what it answered for, empty too; a start
// after a kill, in the same boot, takes the staging file as it is.
TEST_F(FsPowerCut, ASavedFileEmptiedAndWrittenAgainComesBackAsTheOldOrTheNew) {
    const auto old_file = *tree.child(tree.root, "old.txt");
    open_truncating(old_file);
    write(old_file, "new", 0);
    round();
    every_cut({{"old.txt", {{"old.txt", "new"}, 1}}});
    fsyncdir();
    answered({{"old.txt", "new"}});

    const auto keep = *tree.child(tree.root, "keep.txt");
    open_truncating(keep);
    round();
    fsyncdir();
    answered({{"old.txt", "new"}, {"keep.txt", ""}});
    every_cut({{"old.txt", {{"old.txt", "new"}, 1}}, {"keep.txt", {{"keep.txt", ""}}}});

    open_truncating(old_file);
    vtree::Tree again(state, dir.path() / "local");
    again.journal_ops = &*disk;
    saved(again);
    again.rebuild_children();
    velkarond::fs::fuse::read_back(again);
    EXPECT_EQ(shown(again).at("old.txt"), "") << "a start after a kill undid the emptying";
}

// The system marks the pages a failed flush could not write clean, and
// answers the next flush of the file with success: the staging file's
// failure is answered to every later fsync, of the file or of the folder,
// until a commit saved every write; the staging file is then let go.
TEST_F(FsPowerCut, AFailedFlushOfAFileIsAnsweredUntilACommitSavesTheFile) {
    const auto a = create(tree.root, "a.txt");
    write(a, "hello", 0);
    const auto staged = tree.at(a).staged->path().filename();
    int failures = 1;
    disk->fail_when([&](crash::Call call, const std::filesystem::path& p) -> std::optional<int> {
        if (call != crash::Call::Fsync || p.filename() != staged || failures == 0) return std::nullopt;
        --failures;
        return EIO;
    });
    EXPECT_FALSE(vtree::Tree::journal_fsync(lock, tree, a));
    EXPECT_EQ(failures, 0) << "the file's flush was not asked for";
    EXPECT_FALSE(vtree::Tree::journal_fsync(lock, tree, a)) << "a second fsync answered for lost pages";
    EXPECT_FALSE(vtree::Tree::journal_barrier(lock, tree)) << "an fsync of the folder answered for lost pages";

    // Saved while a program still writes it: it still waits.
    auto& i = tree.at(a);
    i.node = vtree::NodeId{9};
    ++i.writing;
    i.encoded_writes = i.writes;
    i.content_committed(tree.clock->now());
    EXPECT_TRUE(i.staged);
    EXPECT_FALSE(vtree::Tree::journal_barrier(lock, tree));
    --i.writing;
    i.drop_failed_staging();
    EXPECT_FALSE(i.staged) << "a staging file whose bytes the disk may have lost is kept for later writes";
    fsyncdir();
    round();
}

// Files replaced by a rename over them, a saved one with writes of its
// own and a new one, flushed only by the watcher's rounds: rename is
// atomic, so a start finds under the name either the old file, with the
// new one still at its own name, or the new one alone; never the name
// empty, and never the new file at both.
TEST_F(FsPowerCut, ARenameOverAFileLeavesTheOldFileOrTheNewOne) {
    const auto fresh = create(tree.root, "new.txt");
    write(fresh, "first", 0);
    round();
    replace("new.txt", "second");

    const auto keep = *tree.child(tree.root, "keep.txt");
    open_to_write(keep);
    write(keep, " changed", 8);
    round();
    replace("keep.txt", "replaced");
    fsyncdir();
    answered({{"new.txt", "second"}, {"keep.txt", "replaced"}});

    const auto replaced = [](const std::map<std::string, std::string>& back, const std::string& name,
                             const std::string& bytes) -> std::string {
        const bool old_there = back.contains(name) && back.at(name) != bytes;
        const bool tmp_there = back.contains(name + ".tmp");
        if (!back.contains(name) && tmp_there) return name + " is gone while " + name + ".tmp is still there";
        if (!old_there && back.contains(name) && tmp_there) return name + ".tmp is at both names";
        return {};
    };
    every_cut({{"new.txt", {{"-", "", "first", "second"}, 1}},
               {"new.txt.tmp", {{"-", "", "second"}, 1}},
               {"keep.txt", {{"keep.txt", "keep.txt changed", "replaced"}, 1}},
               {"keep.txt.tmp", {{"-", "", "replaced"}, 1}}},
              [&](const auto& back) { return replaced(back, "new.txt", "second") + replaced(back, "keep.txt", "replaced"); });
}

// A saved file written through the view, the daemon killed before any
// flush, and a start: the kill leaves the staging file's bytes in the
// kernel's pages only, and the start's rewrite of the journal, which names
// it, must not reach the disk before them.
TEST_F(FsPowerCut, AStartAfterAKillFlushesTheFilesItTookBackBeforeNamingThem) {
    const auto old_file = *tree.child(tree.root, "old.txt");
    open_to_write(old_file);
    write(old_file, " and more", 7);
    // The killed run lets go of nothing: its tree stays as it was.
    vtree::Tree again(state, dir.path() / "local");
    again.journal_ops = &*disk;
    saved(again);
    again.rebuild_children();
    velkarond::fs::fuse::read_back(again);
    ASSERT_EQ(shown(again).at("old.txt"), "old.txt and more");
    ASSERT_TRUE(again.journal_begin());
    every_cut({{"old.txt", {{"old.txt", "old.txt and more"}, 7}}});
}

}  // namespace fs_power_cut_test

}  // namespace
