// The committer against a real core and object store: the tests play the
// mount's callbacks (alloc, attach, a staged file written, wrote, touch),
// commit, and read the files space back; a second device's writes come
// through the other device key of the same identity.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "blob/reader.hpp"
#include "platform/tests/crash/crash_states.hpp"
#include "encoding/text.hpp"
#include "blob/reference.hpp"
#include "blob/writer.hpp"
#include "crypto/derive.hpp"
#include "space/files.hpp"
#include "velkarond/files/committing.hpp"
#include "velkarond/files/mounted/commit.hpp"
#include "velkarond/files/mounted/fuse.hpp"
#include "velkarond/files/mounted/no_mount.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/tests/files_view.hpp"

namespace {

namespace fs_commit_test {

using namespace files_view;
namespace commit = velkarond::fs::commit;
namespace vtree = velkarond::fs::tree;
using vtree::Kind;
using namespace std::chrono_literals;

class StepClock final : public vtree::Clock {
  public:
    vtree::Instant now() const override { return std::chrono::steady_clock::now() + offset.load(); }
    void sleep(vtree::Duration d) override { offset = offset.load() + d; }
    std::atomic<vtree::Duration> offset{vtree::Duration::zero()};
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class FsCommit : public FilesHub {
  protected:
    void SetUp() override {
        FilesHub::SetUp();
        if (HasFatalFailure()) return;
        std::filesystem::create_directories(state);
        std::filesystem::create_directories(local_root);
        cell = std::make_shared<commit::TreeCell>(vtree::Tree(state, local_root, 0, &clock));
    }

    vtree::Tree& tree() { return cell->tree; }

    std::uint64_t new_dir(std::uint64_t parent, const std::string& name) {
        auto g = commit::lock(cell->mutex);
        const auto ino = tree().alloc(Kind::dir());
        tree().attach(ino, parent, name);
        tree().touch();
        return ino;
    }
    std::uint64_t new_file(std::uint64_t parent, const std::string& name, const Bytes& bytes) {
        std::uint64_t ino = 0;
        {
            auto g = commit::lock(cell->mutex);
            ino = tree().alloc(Kind::file());
            tree().attach(ino, parent, name);
            auto staged = tree().new_staged();
            EXPECT_TRUE(staged);
            tree().at(ino).staged = *staged;
        }
        write(ino, bytes);
        return ino;
    }
    // A whole new content written through the view.
    void write(std::uint64_t ino, const Bytes& bytes) {
        auto g = commit::lock(cell->mutex);
        auto& i = tree().at(ino);
        if (!i.staged) {
            auto staged = tree().new_staged();
            EXPECT_TRUE(staged);
            i.staged = *staged;
        }
        EXPECT_TRUE(i.staged->set_len(0));
        EXPECT_TRUE(i.staged->write_all_at(bytes, 0));
        i.size = bytes.size();
        i.dirty.content = true;
        i.wrote(clock.now());
        tree().touch();
    }
    std::size_t commit_now(const commit::Seams& seams = {}) {
        auto n = commit::commit(*hub, *cell, files_id, seams);
        EXPECT_TRUE(n) << n.error().message();
        return n ? *n : 0;
    }
    // The node a path names in the files space.
    std::optional<sfiles::NodeId> node_at(const std::string& path) {
        auto core = hub->core();
        auto r = sfiles::Files(*core->holders.at(files_id).space).resolve(path);
        if (!r || r->conflict) return std::nullopt;
        return r->id;
    }
    std::vector<sfiles::Version> versions(const std::string& path) {
        const auto node = node_at(path);
        if (!node) return {};
        auto core = hub->core();
        return sfiles::Files(*core->holders.at(files_id).space).content(*node);
    }
    Bytes bytes_of(const sfiles::Content& c) {
        if (const auto* b = c.as_inline()) return *b;
        velkaron_blob::reader::NoFetch none;
        auto ref = velkaron_blob::reference::from_space(*c.as_blob());
        velkaron_blob::reader::BlobReader reader(*hub->net->objects, none, *ref);
        auto got = reader.read_range(0, c.size());
        return got ? *got : Bytes{};
    }
    Bytes stored(const std::string& path) {
        const auto v = versions(path);
        if (v.empty() || !v.back().content) return {};
        return bytes_of(*v.back().content);
    }
    std::vector<std::string> listed(const std::string& path) {
        auto core = hub->core();
        std::vector<std::string> out;
        const sfiles::Files view(*core->holders.at(files_id).space);
        auto l = path.empty() ? std::optional(view.list(velkaron_space::state::ROOT)) : view.list_path(path);
        if (l) {
            for (const auto& e : *l) out.push_back(e.name);
        }
        return out;
    }
    // A write of the other device of this identity, after every entry here.
    void peer_writes(std::vector<velkaron_space::entry::SpaceOp> ops) {
        auto core = hub->core();
        auto& holder = core->holders.at(files_id);
        auto wrote = holder.write_concurrent(*core->identity, *other_keys, {}, std::move(ops));
        ASSERT_TRUE(wrote) << wrote.error().message();
        core->settle(files_id);
    }
    const velkaron_space::entry::SpaceOp& last_op() {
        auto core = hub->core();
        const auto& space = *core->holders.at(files_id).space;
        const auto heads = space.heads();
        return space.entry(heads.back())->ops().back();
    }

    void kill_around_the_store(bool flushed_meanwhile);

    // The file encoded ahead as it is written, until a start of it is stored.
    bool follow_to_a_start(const vtree::StagedPtr& staged, const commit::Secret& key) {
        if (!cell->ahead.follow(staged, key, *hub->net->objects, clock.now())) return false;
        return until([&] {
            (void)cell->ahead.feed(clock.now());
            auto start = cell->ahead.finish(staged, key, true);
            return start && *start && (*start)->size() > 0;
        }, 60s);
    }

    // What the tree shows of each item, as a snapshot of the space sets it.
    std::map<std::uint64_t, std::pair<std::string, std::optional<sfiles::Content>>> shown() {
        std::map<std::uint64_t, std::pair<std::string, std::optional<sfiles::Content>>> out;
        for (const auto& [ino, i] : tree().inodes) {
            std::string line = std::to_string(i.parent) + "/" + i.name + " (" + i.synced_name.value_or("-") + ") " +
                               (i.node ? velkaron_encoding::text::hex(*i.node) : "-") + " perm " +
                               std::to_string(i.perm) + " time " +
                               std::to_string(i.mtime.time_since_epoch().count()) + " size " +
                               std::to_string(i.size) + " -> " + i.target + " dirty " +
                               std::to_string(i.dirty.any()) + " foreign " + std::to_string(i.foreign) + " seen";
            for (const auto& id : i.seen) line += " " + velkaron_encoding::text::hex(id);
            out.emplace(ino, std::pair{std::move(line), i.content});
        }
        return out;
    }
    // After a commit, the tree holds the space as it stands: it need not
    // take it in again, and taking it in changes nothing.
    void holds_what_the_space_shows() {
        auto core = hub->core();
        auto g = commit::lock(cell->mutex);
        const auto& holder = core->holders.at(files_id);
        EXPECT_EQ(tree().applied, holder.changes);
        const auto before = shown();
        const std::optional<sfiles::Id32> me =
            core->identity ? std::optional(core->identity->log.id()) : std::nullopt;
        const auto invals =
            tree().apply(vtree::Snapshot::take_as(*holder.space, holder.changes, core->device_names(), me));
        EXPECT_TRUE(invals.empty()) << invals.size();
        const auto after = shown();
        EXPECT_EQ(after.size(), before.size());
        for (const auto& [ino, was] : before) {
            auto it = after.find(ino);
            ASSERT_NE(it, after.end()) << was.first;
            EXPECT_EQ(it->second.first, was.first);
            EXPECT_TRUE(it->second.second == was.second) << was.first;
        }
    }

    TempDir views;
    std::filesystem::path state = views.path() / "state";
    std::filesystem::path local_root = views.path() / "local";
    StepClock clock;
    // Outlives the tree, which closes its journal through it.
    std::optional<velkaron_platform::crash::RecordingOps> disk;
    std::shared_ptr<commit::TreeCell> cell;
};

TEST_F(FsCommit, NewItemsAreWrittenAndReadBack) {
    const auto root = tree().root;
    const auto docs = new_dir(root, "docs");
    const Bytes small = pattern(300, 3);
    const Bytes big = pattern(200'000, 4);
    const auto a = new_file(docs, "a.txt", small);
    const auto b = new_file(root, "big.bin", big);
    {
        auto g = commit::lock(cell->mutex);
        const auto ln = tree().alloc(Kind::symlink());
        tree().at(ln).target = "docs/a.txt";
        tree().attach(ln, root, "ln");
    }
    EXPECT_GE(commit_now(), 1u);
    EXPECT_EQ(stored("docs/a.txt"), small);
    EXPECT_EQ(stored("big.bin"), big);
    ASSERT_TRUE(versions("big.bin").back().content->as_blob());
    {
        const auto ln = node_at("ln");
        ASSERT_TRUE(ln);
        auto core = hub->core();
        const auto st = sfiles::Files(*core->holders.at(files_id).space).stat(*ln);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->target, "docs/a.txt");
    }
    // Read before the tree's lock: the core's lock comes first, as in a commit.
    const auto a_node = node_at("docs/a.txt");
    auto g = commit::lock(cell->mutex);
    for (auto ino : {docs, a, b}) {
        const auto& i = tree().at(ino);
        EXPECT_TRUE(i.node) << ino;
        EXPECT_FALSE(i.dirty.any()) << ino;
        EXPECT_FALSE(i.staged) << ino;
    }
    EXPECT_EQ(tree().at(a).node, a_node);
    EXPECT_FALSE(tree().first_change);
    EXPECT_FALSE(tree().last_change);
    g.unlock();
    EXPECT_EQ(commit_now(), 0u);  // nothing pending
}

// A commit folds its own entries in as it writes them, so the next one has
// no snapshot of the whole space to take for them.
TEST_F(FsCommit, AfterItsOwnEntriesTheTreeHoldsWhatTheSpaceShows) {
    const auto root = tree().root;
    const auto docs = new_dir(root, "docs");
    const auto a = new_file(docs, "a.txt", pattern(300, 3));
    const auto big = new_file(root, "big.bin", pattern(200'000, 4));
    const auto empty = new_dir(root, "empty");
    {
        auto g = commit::lock(cell->mutex);
        const auto ln = tree().alloc(Kind::symlink());
        tree().at(ln).target = "docs/a.txt";
        tree().attach(ln, root, "ln");
    }
    ASSERT_GE(commit_now(), 1u);
    holds_what_the_space_shows();

    // Moved, renamed, its mode, time and content set, a folder removed.
    {
        auto g = commit::lock(cell->mutex);
        tree().detach(big);
        tree().attach(big, docs, "big2.bin");
        tree().at(big).dirty.pos = true;
        tree().at(a).perm = 0600;
        tree().at(a).dirty.mode = true;
        tree().at(big).mtime = vtree::SystemTime{} + std::chrono::milliseconds(1'650'000'000'000);
        tree().at(big).dirty.mtime = true;
        tree().remove(empty);
        tree().touch();
    }
    write(a, pattern(900, 5));
    new_file(docs, "later.txt", pattern(40, 6));
    ASSERT_GE(commit_now(), 1u);
    EXPECT_EQ(stored("docs/a.txt"), pattern(900, 5));
    EXPECT_TRUE(node_at("docs/big2.bin"));
    EXPECT_FALSE(node_at("empty"));
    holds_what_the_space_shows();

    // Another device's change, then this device's in the same commit.
    peer_writes({sfiles::create_folder(velkaron_space::state::ROOT, "theirs")});
    {
        auto g = commit::lock(cell->mutex);
        tree().detach(docs);
        tree().attach(docs, root, "papers");
        tree().at(docs).dirty.pos = true;
        tree().touch();
    }
    ASSERT_GE(commit_now(), 1u);
    holds_what_the_space_shows();
    auto g = commit::lock(cell->mutex);
    EXPECT_TRUE(tree().child(root, "theirs"));
    EXPECT_EQ(tree().at(docs).synced_name, "papers");
}

// The space keeps no mode or time of a folder or link: once a save has
// seen such a change it is done with, else the committer never rests.
TEST_F(FsCommit, AFoldersOrLinksModeOrTimeLeavesNothingPendingAfterASave) {
    struct Case {
        const char* what;
        bool link;
        bool mode;
        bool time;
        bool move;
    };
    const Case cases[] = {
        {"folder mode", false, true, false, false},
        {"folder time", false, false, true, false},
        {"folder mode and time, moved", false, true, true, true},
        {"link time", true, false, true, false},
    };
    const auto root = tree().root;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "item" + std::to_string(n++);
        std::uint64_t ino = 0;
        {
            auto g = commit::lock(cell->mutex);
            ino = tree().alloc(c.link ? Kind::symlink() : Kind::dir());
            if (c.link) tree().at(ino).target = "elsewhere";
            tree().attach(ino, root, name);
            tree().touch();
        }
        ASSERT_GE(commit_now(), 1u);
        {
            auto g = commit::lock(cell->mutex);
            ASSERT_TRUE(tree().at(ino).node);
            ASSERT_FALSE(tree().first_change);
            auto& i = tree().at(ino);
            if (c.mode) {
                i.perm = 0700;
                i.dirty.mode = true;
            }
            if (c.time) {
                i.mtime = vtree::SystemTime{} + std::chrono::milliseconds(1'650'000'000'000);
                i.dirty.mtime = true;
            }
            if (c.move) {
                tree().detach(ino);
                tree().attach(ino, root, name + ".moved");
                tree().at(ino).dirty.pos = true;
            }
            tree().touch();
        }
        EXPECT_EQ(commit_now(), c.move ? 1u : 0u);
        auto g = commit::lock(cell->mutex);
        EXPECT_FALSE(tree().at(ino).dirty.any());
        EXPECT_FALSE(tree().first_change);
        // What the store does not keep stays shown until a restart.
        if (c.mode) EXPECT_EQ(tree().at(ino).perm, 0700);
        g.unlock();
        if (c.move) EXPECT_TRUE(node_at(name + ".moved"));
        EXPECT_EQ(commit_now(), 0u);
    }
}

TEST_F(FsCommit, ANewFileWaitsForItsNewFolder) {
    const auto root = tree().root;
    std::uint64_t file = 0;
    {
        auto g = commit::lock(cell->mutex);
        file = tree().alloc(Kind::file());
    }
    const auto folder = new_dir(root, "later");
    ASSERT_GT(folder, file);
    {
        auto g = commit::lock(cell->mutex);
        tree().attach(file, folder, "inside.txt");
        auto staged = tree().new_staged();
        ASSERT_TRUE(staged);
        tree().at(file).staged = *staged;
    }
    write(file, pattern(50));
    EXPECT_EQ(commit_now(), 2u);  // the folder in the first pass, the file in the second
    EXPECT_EQ(stored("later/inside.txt"), pattern(50));
}

TEST_F(FsCommit, ManyFilesUnderANewFolderSpanSeveralEntries) {
    const auto moved = new_file(tree().root, "moved.txt", pattern(20));
    ASSERT_EQ(commit_now(), 1u);
    const auto folder = new_dir(tree().root, "many");
    for (int k = 0; k < 150; ++k) new_file(folder, "f" + std::to_string(k), pattern(1000, static_cast<std::uint8_t>(k)));
    {
        // Moved into the folder made in the same pass: its parent is that create.
        auto g = commit::lock(cell->mutex);
        tree().detach(moved);
        tree().attach(moved, folder, "moved.txt");
        tree().at(moved).dirty.pos = true;
        tree().touch();
    }
    EXPECT_GE(commit_now(), 2u);  // one entry cannot hold 150 KB of operations
    EXPECT_EQ(listed("many").size(), 151u);
    EXPECT_EQ(stored("many/f0"), pattern(1000, 0));
    EXPECT_EQ(stored("many/f149"), pattern(1000, 149));
    EXPECT_EQ(stored("many/moved.txt"), pattern(20));
    EXPECT_FALSE(node_at("moved.txt"));
}

TEST_F(FsCommit, AFileWrittenDuringEncodingWaits) {
    const auto f = new_file(tree().root, "busy.txt", pattern(2000, 1));
    commit::Seams seams;
    bool once = true;
    seams.encode_one = [&](vtree::Staged& staged, const commit::Secret& secret, velkaron_blob::store::ObjectStore& store,
                           std::size_t cpus) {
        auto done = commit::encode(staged, secret, store, cpus);
        if (once) {
            once = false;
            write(f, pattern(3000, 2));
        }
        return done;
    };
    EXPECT_EQ(commit_now(seams), 0u);  // the older content is dropped, the new file waits
    {
        auto g = commit::lock(cell->mutex);
        EXPECT_FALSE(tree().at(f).node);
        EXPECT_TRUE(tree().first_change);
    }
    EXPECT_EQ(commit_now(), 1u);
    EXPECT_EQ(stored("busy.txt"), pattern(3000, 2));

    // Dirty for 2 s or more: the older content is written and the file stays dirty.
    write(f, pattern(4000, 3));
    once = true;
    seams.encode_one = [&](vtree::Staged& staged, const commit::Secret& secret, velkaron_blob::store::ObjectStore& store,
                           std::size_t cpus) {
        auto done = commit::encode(staged, secret, store, cpus);
        if (once) {
            once = false;
            clock.sleep(3s);
            write(f, pattern(5000, 4));
        }
        return done;
    };
    EXPECT_EQ(commit_now(seams), 1u);
    EXPECT_EQ(stored("busy.txt"), pattern(4000, 3));
    {
        auto g = commit::lock(cell->mutex);
        EXPECT_TRUE(tree().at(f).dirty.content);
        EXPECT_EQ(tree().at(f).size, 5000u);  // adopting the older content left the size
    }
    EXPECT_EQ(commit_now(), 1u);
    EXPECT_EQ(stored("busy.txt"), pattern(5000, 4));
}

// A file reopened for writing and written in the middle, while its
// encoding ahead has stored a start of it: open but quiet, it is saved
// whole; written now, the start is saved and the file keeps its size and
// stays dirty until it is saved whole. Of the least size whose start is
// stored (a batch of the blob writer); mostly a hole, as a program that
// wrote one block past 16 MiB leaves it.
TEST_F(FsCommit, AFileStillOpenKeepsItsSizeAndBytesThroughTheSaveOfItsStart) {
    const auto key = velkarond::onefolder::secret(*hub, files_id);
    ASSERT_TRUE(key) << key.error().message();
    for (const bool written_now : {false, true}) {
        SCOPED_TRACE(written_now ? "written now" : "open and quiet");
        const std::string name = written_now ? "busy.bin" : "quiet.bin";
        Bytes bytes(velkaron_blob::writer::PROCESS_THRESHOLD + 18'708);
        const Bytes tail = pattern(18'708, 5);
        std::ranges::copy(tail, bytes.end() - static_cast<std::ptrdiff_t>(tail.size()));
        const auto f = new_file(tree().root, name, bytes);
        ASSERT_EQ(commit_now(), 1u);
        ASSERT_TRUE(stored(name) == bytes);

        // Reopened for writing: a staging file of its content, a block
        // written into it, and the encoding following it from its start.
        write(f, bytes);
        const Bytes block = pattern(69'632, 6);
        std::ranges::copy(block, bytes.begin() + 8'698'798);
        vtree::StagedPtr staged;
        {
            auto g = commit::lock(cell->mutex);
            auto& i = tree().at(f);
            ASSERT_TRUE(i.staged->write_all_at(block, 8'698'798));
            i.wrote(clock.now());
            i.writing = 1;
            staged = i.staged;
        }
        ASSERT_TRUE(follow_to_a_start(staged, *key)) << "no start of the file was stored";
        {
            auto g = commit::lock(cell->mutex);
            auto& i = tree().at(f);
            i.dirty_since = clock.now() - 3s;
            // A write that still counts as just made when the commit looks.
            i.last_write = written_now ? clock.now() + 1h : clock.now() - 1s;
        }
        ASSERT_EQ(commit_now(), 1u);
        const Bytes saved = stored(name);
        {
            auto g = commit::lock(cell->mutex);
            const auto& i = tree().at(f);
            EXPECT_EQ(i.size, bytes.size());
            EXPECT_EQ(i.dirty.content, written_now);
            ASSERT_TRUE(i.staged) << "the staging file went with the save";
            Bytes back(bytes.size());
            EXPECT_TRUE(i.staged->read_exact_at(back, 0));
            EXPECT_TRUE(back == bytes) << "the staging file changed";
        }
        if (written_now) {
            EXPECT_LT(saved.size(), bytes.size());
            EXPECT_TRUE(std::equal(saved.begin(), saved.end(), bytes.begin())) << "the saved start differs";
        } else {
            EXPECT_TRUE(saved == bytes) << "saved " << saved.size() << " bytes";
        }

        // Closed: saved whole.
        {
            auto g = commit::lock(cell->mutex);
            auto& i = tree().at(f);
            i.writing = 0;
            i.last_write = clock.now() - 1s;
            tree().touch();
        }
        (void)commit_now();
        EXPECT_TRUE(stored(name) == bytes) << "saved " << stored(name).size() << " bytes";
        auto g = commit::lock(cell->mutex);
        EXPECT_EQ(tree().at(f).size, bytes.size());
        EXPECT_FALSE(tree().at(f).dirty.content);
    }
}

// The tree's lock is let go while an entry is written (and the acceptance
// checked): what the mount changes meanwhile stays pending and reaches the
// space after this entry, as if it had come just after it; a removal waits
// for the next commit, as one made after this commit would.
TEST_F(FsCommit, WhatTheMountChangesWhileAnEntryIsWrittenComesNext) {
    const auto root = tree().root;
    const auto old = new_file(root, "old.txt", pattern(10, 1));
    const auto kept = new_file(root, "kept.txt", pattern(10, 2));
    ASSERT_EQ(commit_now(), 1u);
    const auto moved = new_file(root, "moved.txt", pattern(10, 3));
    const auto modes = new_file(root, "mode.txt", pattern(10, 4));
    const auto gone = new_file(root, "gone.txt", pattern(10, 5));
    const auto rewritten = new_file(root, "rewritten.txt", pattern(10, 6));
    write(old, pattern(10, 7));  // a content change, then removed meanwhile
    write(kept, pattern(10, 8));
    bool once = true;
    commit::Seams seams;
    seams.accepted = [&](const velkaron_space::space::Space& space, const sfiles::Id32& id) {
        if (once) {
            once = false;
            auto g = commit::lock(cell->mutex);
            tree().attach(moved, root, "moved-again.txt");
            tree().at(moved).dirty.pos = true;
            tree().at(modes).perm = 0600;
            tree().at(modes).dirty.mode = true;
            tree().remove(gone);
            tree().remove(old);
            tree().touch();
        }
        return space.validity().is_valid(id) && space.state().is_accepted(id);
    };
    // The rename and the mode go with the next pass; the removals wait for
    // the next commit, with the heads of this one.
    ASSERT_EQ(commit_now(seams), 2u);
    EXPECT_FALSE(once);
    write(rewritten, pattern(10, 9));  // after the commit, for comparison
    {
        auto g = commit::lock(cell->mutex);
        EXPECT_TRUE(tree().at(moved).node);
        EXPECT_TRUE(tree().at(modes).node);
        EXPECT_FALSE(tree().at(kept).dirty.any());
        EXPECT_TRUE(tree().first_change);
        ASSERT_EQ(tree().deleted.size(), 2u);
        for (const auto& d : tree().deleted) EXPECT_EQ(d.heads, tree().heads);
        if (const auto* i = tree().get(gone)) EXPECT_FALSE(i->node);
    }
    EXPECT_TRUE(node_at("gone.txt"));  // written before it was removed
    EXPECT_FALSE(node_at("moved.txt"));
    EXPECT_EQ(stored("moved-again.txt"), pattern(10, 3));
    EXPECT_EQ(stored("old.txt"), pattern(10, 7));

    ASSERT_EQ(commit_now(), 1u);
    EXPECT_FALSE(node_at("gone.txt"));
    EXPECT_FALSE(node_at("old.txt"));
    EXPECT_FALSE(node_at("moved.txt"));
    EXPECT_EQ(stored("moved-again.txt"), pattern(10, 3));
    EXPECT_EQ(stored("kept.txt"), pattern(10, 8));
    EXPECT_EQ(stored("rewritten.txt"), pattern(10, 9));
    {
        auto core = hub->core();
        const auto st = sfiles::Files(*core->holders.at(files_id).space).stat(*tree().at(modes).node);
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->mode);
        EXPECT_EQ(*st->mode & 07777, 0600u);
        // Deletions of what this device wrote last: plain, not beside.
        const auto& space = *core->holders.at(files_id).space;
        for (const auto& op : space.entry(space.heads().back())->ops()) {
            if (const auto* d = op.get_if<velkaron_space::entry::SpaceOpBody::Delete>()) EXPECT_FALSE(d->beside);
        }
    }
    auto g = commit::lock(cell->mutex);
    EXPECT_TRUE(tree().deleted.empty());
    EXPECT_FALSE(tree().at(moved).dirty.any());
    EXPECT_FALSE(tree().at(modes).dirty.any());
    EXPECT_FALSE(tree().first_change);
}

// A folder made while the commit writes its entries waits for the next
// commit: a commit does not go on pass after pass behind a program that
// keeps making files beside it.
TEST_F(FsCommit, AnItemMadeWhileACommitWritesWaitsForTheNextCommit) {
    const auto root = tree().root;
    const auto first = new_file(root, "first.txt", pattern(10, 1));
    std::uint64_t made = 0;
    commit::Seams seams;
    seams.accepted = [&](const velkaron_space::space::Space& space, const sfiles::Id32& id) {
        if (made == 0) {
            auto g = commit::lock(cell->mutex);
            made = tree().alloc(vtree::Kind::dir());
            tree().attach(made, root, "made-meanwhile");
            tree().touch();
        }
        return space.validity().is_valid(id) && space.state().is_accepted(id);
    };
    ASSERT_EQ(commit_now(seams), 1u);
    {
        auto g = commit::lock(cell->mutex);
        EXPECT_TRUE(tree().at(first).node);
        EXPECT_FALSE(tree().at(made).node);
        EXPECT_TRUE(tree().first_change);
    }
    EXPECT_FALSE(node_at("made-meanwhile"));
    ASSERT_EQ(commit_now(), 1u);
    EXPECT_TRUE(node_at("made-meanwhile"));
    auto g = commit::lock(cell->mutex);
    EXPECT_TRUE(tree().at(made).node);
    EXPECT_FALSE(tree().first_change);
}

// A new file's journal line names it by path until its entry is taken in.
// From then until the journal is rewritten at the commit's end, a kill
// would leave that line beside the saved file, which would come back as a
// recovered copy of itself; the line naming its node goes in at once. Read
// here while the commit's second entry is written, after the first one
// made the file.
TEST_F(FsCommit, ANewFilesJournalLineNamesItsNodeOnceItsEntryIsIn) {
    const auto root = tree().root;
    const auto other = new_file(root, "other.txt", pattern(10, 1));
    ASSERT_EQ(commit_now(), 1u);
    const auto fresh = new_file(root, "fresh.txt", pattern(10, 2));
    {
        auto g = commit::lock(cell->mutex);
        ASSERT_TRUE(tree().journal_flushed(fresh, false));
    }
    int calls = 0;
    std::string journal_then;
    commit::Seams seams;
    seams.accepted = [&](const velkaron_space::space::Space& space, const sfiles::Id32& id) {
        if (++calls == 1) {
            // Something for a second pass, so that a second entry follows.
            auto g = commit::lock(cell->mutex);
            tree().attach(other, root, "other-again.txt");
            tree().at(other).dirty.pos = true;
            tree().touch();
        } else if (calls == 2) {
            std::ifstream in(vtree::Tree::journal(state));
            journal_then.assign(std::istreambuf_iterator<char>(in), {});
        }
        return space.validity().is_valid(id) && space.state().is_accepted(id);
    };
    ASSERT_EQ(commit_now(seams), 2u);
    ASSERT_EQ(calls, 2);
    const auto node = node_at("fresh.txt");
    ASSERT_TRUE(node);
    EXPECT_NE(journal_then.find(velkaron_encoding::text::hex(*node)), std::string::npos) << journal_then;
}

// A flush of the whole view while a commit writes its second entry
// rewrites the journal: a file removed while the first was written, whose
// deletion waits for the next commit, stays removed for a start on that
// journal. A file the flush noted goes from disk once it is saved, as the
// mount goes on.
TEST_F(FsCommit, AFlushWhileACommitWritesKeepsWhatWasRemovedMeanwhile) {
    const auto root = tree().root;
    const auto gone = new_file(root, "gone.txt", pattern(10, 1));
    const auto other = new_file(root, "other.txt", pattern(10, 2));
    ASSERT_EQ(commit_now(), 1u);
    const auto fresh = new_file(root, "fresh.txt", pattern(10, 3));
    std::filesystem::path fresh_staged;
    {
        auto g = commit::lock(cell->mutex);
        fresh_staged = tree().at(fresh).staged->path();
        // The view's flush, before the commit.
        ASSERT_TRUE(tree().journal_all_dirty(false));
    }
    int calls = 0;
    std::optional<vtree::Snapshot> then;
    const auto killed = views.path() / "killed";
    commit::Seams seams;
    seams.accepted = [&](const velkaron_space::space::Space& space, const sfiles::Id32& id) {
        auto g = commit::lock(cell->mutex);
        if (++calls == 1) {
            // Removed, as the view removes it, and a change for a second pass.
            EXPECT_TRUE(tree().journal_removed(gone));
            tree().remove(gone);
            tree().attach(other, root, "other-again.txt");
            tree().at(other).dirty.pos = true;
            tree().touch();
        } else if (calls == 2) {
            // A file written meanwhile, which the flush notes.
            const auto late = tree().alloc(Kind::file());
            tree().attach(late, root, "late.txt");
            auto staged = tree().new_staged();
            EXPECT_TRUE(staged);
            if (staged) EXPECT_TRUE((*staged)->write_all_at(pattern(10, 4), 0));
            tree().at(late).staged = staged.value_or(nullptr);
            tree().at(late).dirty = vtree::Dirty::all();
            EXPECT_TRUE(tree().journal_all_dirty(false));
            then = vtree::Snapshot::take(space, 1, {});
            std::filesystem::copy(state, killed, std::filesystem::copy_options::recursive);
        }
        return space.validity().is_valid(id) && space.state().is_accepted(id);
    };
    ASSERT_EQ(commit_now(seams), 2u);
    ASSERT_TRUE(then);
    EXPECT_FALSE(std::filesystem::exists(fresh_staged)) << "a saved file's staging file is kept";

    std::filesystem::create_directories(views.path() / "start" / "local");
    vtree::Tree t(killed, views.path() / "start" / "local", 0, &clock);
    (void)t.apply(*then);
    velkarond::fs::fuse::read_back(t);
    EXPECT_FALSE(t.child(t.root, "gone.txt")) << "a removed file is back";
    EXPECT_FALSE(t.child(t.root, "recovered files")) << "a saved file's staging file no line names";
    EXPECT_TRUE(t.child(t.root, "fresh.txt"));
    EXPECT_TRUE(t.child(t.root, "late.txt"));
}

// A kill just before a commit's entry is stored, or just after (its
// effects not yet in the tree), with one flushed file new and another's
// content set again: a start on what was on disk then brings each back
// once, as the node the space holds, or by its path and the versions it
// had when the space lacks the entry; never beside itself, as a recovered
// copy or as a version it did not see. The journal on disk is the same at
// both points; only the space differs. A flush of the whole view while
// the entry is stored rewrites the journal, and keeps those lines.
void FsCommit::kill_around_the_store(bool flushed_meanwhile) {
    const auto root = tree().root;
    const auto kept = new_file(root, "kept.txt", pattern(10, 1));
    ASSERT_EQ(commit_now(), 1u);
    write(kept, pattern(20, 2));
    const auto fresh = new_file(root, "fresh.txt", pattern(30, 3));
    {
        auto g = commit::lock(cell->mutex);
        ASSERT_TRUE(tree().journal_flushed(kept, false));
        ASSERT_TRUE(tree().journal_flushed(fresh, false));
    }
    const auto snapshot_of = [](const velkaron_space::space::Space& space) {
        return vtree::Snapshot::take(space, 1, {});
    };
    std::optional<vtree::Snapshot> before;
    std::optional<vtree::Snapshot> after;
    {
        auto core = hub->core();
        before = snapshot_of(*core->holders.at(files_id).space);
    }
    const auto killed = views.path() / "killed";
    commit::Seams seams;
    seams.accepted = [&](const velkaron_space::space::Space& space, const sfiles::Id32& id) {
        if (!after) {
            if (flushed_meanwhile) {
                // A flush of the whole view, with the lock let go.
                auto g = commit::lock(cell->mutex);
                EXPECT_TRUE(tree().journal_all_dirty());
            }
            after = snapshot_of(space);
            std::filesystem::copy(state, killed, std::filesystem::copy_options::recursive);
        }
        return space.validity().is_valid(id) && space.state().is_accepted(id);
    };
    ASSERT_EQ(commit_now(seams), 1u);
    ASSERT_TRUE(after);

    struct Start {
        const char* kill;
        const vtree::Snapshot* space;
        bool stored;
    };
    for (const Start& s : {Start{"before the store", &*before, false}, Start{"after the store", &*after, true}}) {
        SCOPED_TRACE(s.kill);
        const auto dir = views.path() / (s.stored ? "after" : "before");
        std::filesystem::create_directories(dir / "local");
        std::filesystem::copy(killed, dir / "state", std::filesystem::copy_options::recursive);
        vtree::Tree t(dir / "state", dir / "local", 0, &clock);
        (void)t.apply(*s.space);
        velkarond::fs::fuse::read_back(t);
        std::set<std::string> names;
        for (const auto& [name, c] : t.at(t.root).children) names.insert(name);
        EXPECT_EQ(names, (std::set<std::string>{"fresh.txt", "kept.txt"}));
        const auto f = t.child(t.root, "fresh.txt");
        const auto k = t.child(t.root, "kept.txt");
        ASSERT_TRUE(f && k);
        EXPECT_EQ(t.at(*f).node, s.stored ? node_at("fresh.txt") : std::nullopt);
        // Once the entry is stored it holds their bytes, not written since:
        // its saved lines give each file the space's.
        for (const auto ino : {*f, *k}) {
            EXPECT_EQ(t.at(ino).staged != nullptr, !s.stored) << ino;
            EXPECT_EQ(t.at(ino).dirty.content, !s.stored) << ino;
        }
        // Every version the space shows was seen: the next content is a
        // plain set, with nothing kept beside it.
        for (const auto& e : s.space->entries) {
            if (e.name != "kept.txt") continue;
            for (const auto& v : e.versions) EXPECT_NE(std::ranges::find(t.at(*k).seen, v), t.at(*k).seen.end());
        }
        if (!s.stored) continue;
        // The start's commit, against the space the kill left.
        {
            auto g = commit::lock(cell->mutex);
            cell->tree = std::move(t);
        }
        (void)commit_now();
        EXPECT_EQ(listed(""), (std::vector<std::string>{"fresh.txt", "kept.txt"}));
        EXPECT_EQ(versions("kept.txt").size(), 1u);
        EXPECT_EQ(versions("fresh.txt").size(), 1u);
        EXPECT_EQ(stored("kept.txt"), pattern(20, 2));
        EXPECT_EQ(stored("fresh.txt"), pattern(30, 3));
    }
}

TEST_F(FsCommit, AKillAroundAnEntrysStoreBringsEachFlushedFileBackOnce) { kill_around_the_store(false); }

TEST_F(FsCommit, AKillAroundAnEntrysStoreAfterAFlushMeanwhileBringsEachFileBackOnce) {
    kill_around_the_store(true);
}

// A file held open for writing, written while its new content is stored
// (the tree's lock let go), and a kill before the entry is folded in: the
// write's journal line is the one the file needs once the entry is in, not
// a saved one, whose staging file a start drops, nor one of the versions it
// had, which a start keeps beside the entry's. A start on the space with
// the entry brings the written bytes back once, as the file itself.
TEST_F(FsCommit, AWriteWhileItsContentIsStoredOutlivesAKillAsTheFileItself) {
    const auto root = tree().root;
    const auto f = new_file(root, "open.txt", pattern(10, 1));
    ASSERT_EQ(commit_now(), 1u);
    write(f, pattern(20, 2));
    {
        auto g = commit::lock(cell->mutex);
        tree().at(f).writing = 1;
        ASSERT_TRUE(tree().journal_flushed(f, false));
    }
    Bytes want = pattern(20, 2);
    want[3] = 'x';
    const auto killed = views.path() / "killed";
    std::optional<vtree::Snapshot> after;
    commit::Seams seams;
    seams.accepted = [&](const velkaron_space::space::Space& space, const sfiles::Id32& id) {
        if (!after) {
            // The mount's write: marked, its bytes in, its line.
            auto g = commit::lock(cell->mutex);
            auto& i = tree().at(f);
            tree().content_written(f);
            EXPECT_TRUE(i.staged->write_all_at(text("x"), 3));
            EXPECT_TRUE(tree().write_landed(f, i.staged, 4, true));
            EXPECT_TRUE(tree().journal_flushed(f, false));
            after = vtree::Snapshot::take(space, 1, {});
            std::filesystem::copy(state, killed, std::filesystem::copy_options::recursive);
        }
        return space.validity().is_valid(id) && space.state().is_accepted(id);
    };
    // The write is saved by a second entry of the same commit.
    ASSERT_GE(commit_now(seams), 1u);
    ASSERT_TRUE(after);

    const auto dir = views.path() / "started";
    std::filesystem::create_directories(dir / "local");
    std::filesystem::copy(killed, dir / "state", std::filesystem::copy_options::recursive);
    vtree::Tree t(dir / "state", dir / "local", 0, &clock);
    (void)t.apply(*after);
    velkarond::fs::fuse::read_back(t);
    std::set<std::string> names;
    for (const auto& [name, c] : t.at(t.root).children) names.insert(name);
    EXPECT_EQ(names, std::set<std::string>{"open.txt"});
    const auto back = t.child(t.root, "open.txt");
    ASSERT_TRUE(back);
    const auto& i = t.at(*back);
    EXPECT_EQ(i.node, node_at("open.txt"));
    EXPECT_TRUE(i.dirty.content);
    // Every version the space shows was seen: the next content is a plain
    // set, with nothing kept beside it.
    for (const auto& e : after->entries) {
        if (e.name != "open.txt") continue;
        for (const auto& v : e.versions) EXPECT_NE(std::ranges::find(i.seen, v), i.seen.end());
    }
    ASSERT_TRUE(i.staged) << "the staging file that holds the write is gone";
    Bytes got(want.size() + 1);
    auto n = i.staged->read_at(got, 0);
    ASSERT_TRUE(n);
    got.resize(*n);
    EXPECT_EQ(got, want);
}

// A write lets the tree's lock go while its bytes land. A rename out of an
// ignored folder meanwhile moves the file into a staging file of its own,
// and a commit then may save it without those bytes: the write still
// counts, and the next commit saves them.
TEST_F(FsCommit, AWriteBesideAMoveOutOfAnIgnoredFolderAndACommitIsSaved) {
    const auto root = tree().root;
    std::uint64_t cache = 0;
    std::uint64_t f = 0;
    std::filesystem::path was;
    vtree::StagedPtr writing;
    {
        auto g = commit::lock(cell->mutex);
        cache = tree().alloc(Kind::dir());
        tree().attach(cache, root, "cache");
        tree().at(cache).local = true;
        f = tree().alloc(Kind::file());
        tree().attach(f, cache, "draft.txt");
        tree().at(f).local = true;
        was = *tree().local_place(f);
        std::ofstream(was) << "first";
        auto& i = tree().at(f);
        i.staged = vtree::Staged::local(was);
        i.size = 5;
        i.writing = 1;  // open for writing, its handle open
        ASSERT_TRUE(i.staged->keep_open());
        // The write's first mark, then its bytes with the lock let go.
        writing = i.staged;
        tree().content_written(f);
    }
    {
        // The rename, as the view makes it.
        auto g = commit::lock(cell->mutex);
        tree().detach(f);
        tree().attach(f, root, "draft.txt");
        tree().at(f).dirty.pos = true;
        ASSERT_TRUE(tree().local_to_synced(*hub->net->objects, f, was));
    }
    clock.sleep(300ms);
    EXPECT_EQ(commit_now(), 1u);
    EXPECT_EQ(stored("draft.txt"), text("first"));
    const std::string last = "first and last";
    ASSERT_TRUE(writing->write_all_at(text(last), 0));
    {
        auto g = commit::lock(cell->mutex);
        EXPECT_TRUE(tree().write_landed(f, writing, last.size(), true)) << "the write no longer counts";
        EXPECT_TRUE(tree().at(f).dirty.content);
        EXPECT_EQ(tree().at(f).size, last.size());
    }
    clock.sleep(300ms);
    EXPECT_EQ(commit_now(), 1u);
    EXPECT_EQ(stored("draft.txt"), text(last));
}

// A commit of a new folder with a new file in it, killed just before or
// just after its entry is stored: a start on the journal left then brings
// the folder and the file back once each, as the nodes the space holds
// or as new items, never beside themselves.
TEST_F(FsCommit, AKillAroundAnEntrysStoreBringsEachNewItemBackOnce) {
    const auto root = tree().root;
    std::uint64_t folder = 0;
    std::uint64_t file = 0;
    {
        auto g = commit::lock(cell->mutex);
        folder = tree().alloc(Kind::dir());
        tree().attach(folder, root, "made");
        tree().at(folder).dirty = vtree::Dirty::all();
        ASSERT_TRUE(tree().journal_item(folder));
        tree().touch();
    }
    file = new_file(folder, "inside.txt", pattern(30, 3));
    {
        auto g = commit::lock(cell->mutex);
        tree().at(file).dirty = vtree::Dirty::all();
        ASSERT_TRUE(tree().journal_item(file));
        ASSERT_TRUE(tree().journal_flushed(file, false));
    }
    std::optional<vtree::Snapshot> before;
    std::optional<vtree::Snapshot> after;
    {
        auto core = hub->core();
        before = vtree::Snapshot::take(*core->holders.at(files_id).space, 1, {});
    }
    const auto killed = views.path() / "killed";
    commit::Seams seams;
    seams.accepted = [&](const velkaron_space::space::Space& space, const sfiles::Id32& id) {
        if (!after) {
            after = vtree::Snapshot::take(space, 1, {});
            std::filesystem::copy(state, killed, std::filesystem::copy_options::recursive);
        }
        return space.validity().is_valid(id) && space.state().is_accepted(id);
    };
    ASSERT_GE(commit_now(seams), 1u);
    ASSERT_TRUE(after);
    for (const bool stored_then : {false, true}) {
        SCOPED_TRACE(stored_then ? "after the store" : "before the store");
        const auto dir = views.path() / (stored_then ? "after" : "before");
        std::filesystem::create_directories(dir / "local");
        std::filesystem::copy(killed, dir / "state", std::filesystem::copy_options::recursive);
        vtree::Tree t(dir / "state", dir / "local", 0, &clock);
        (void)t.apply(stored_then ? *after : *before);
        velkarond::fs::fuse::read_back(t);
        std::vector<std::string> names;
        for (const auto& [name, c] : t.at(t.root).children) names.push_back(name);
        EXPECT_EQ(names, std::vector<std::string>{"made"});
        const auto m = t.child(t.root, "made");
        ASSERT_TRUE(m);
        std::vector<std::string> inside;
        for (const auto& [name, c] : t.at(*m).children) inside.push_back(name);
        EXPECT_EQ(inside, std::vector<std::string>{"inside.txt"});
        EXPECT_EQ(t.at(*m).node.has_value(), stored_then);
        EXPECT_EQ(t.at(*m).dirty.any(), !stored_then);
    }
}

// A power cut at any flush of a commit's: before its entry is stored, just
// after (the effects not yet in the tree, the journal not rewritten), or
// once it is done. A start on what the flushes put on disk, with the space
// as the cut left it, brings a new folder, a file in it and a saved file
// written again back once each, never beside themselves, each with bytes
// a program wrote; once the entry is stored, as the nodes the space holds.
TEST_F(FsCommit, APowerCutAtAnyFlushOfACommitBringsEachItemBackOnce) {
    disk.emplace(state);
    tree().journal_ops = &*disk;
    const auto root = tree().root;
    const auto kept = new_file(root, "kept.txt", pattern(10, 1));
    ASSERT_EQ(commit_now(), 1u);
    write(kept, pattern(20, 2));
    std::uint64_t folder = 0;
    {
        auto g = commit::lock(cell->mutex);
        ASSERT_TRUE(tree().journal_flushed(kept, false));
        folder = tree().alloc(Kind::dir());
        tree().attach(folder, root, "made");
        tree().at(folder).dirty = vtree::Dirty::all();
        ASSERT_TRUE(tree().journal_item(folder));
    }
    const auto file = new_file(folder, "inside.txt", pattern(30, 3));
    {
        auto g = commit::lock(cell->mutex);
        tree().at(file).dirty = vtree::Dirty::all();
        ASSERT_TRUE(tree().journal_item(file));
        ASSERT_TRUE(tree().journal_flushed(file, false));
        // The watcher's round, before the commit.
        ASSERT_TRUE(tree().journal_sync());
    }
    std::optional<vtree::Snapshot> before;
    std::optional<vtree::Snapshot> after;
    {
        auto core = hub->core();
        before = vtree::Snapshot::take(*core->holders.at(files_id).space, 1, {});
    }
    const std::size_t from = disk->event_count();
    std::size_t stored_at = 0;
    commit::Seams seams;
    seams.accepted = [&](const velkaron_space::space::Space& space, const sfiles::Id32& id) {
        if (!after) {
            after = vtree::Snapshot::take(space, 1, {});
            stored_at = disk->event_count();
        }
        return space.validity().is_valid(id) && space.state().is_accepted(id);
    };
    ASSERT_GE(commit_now(seams), 1u);
    ASSERT_TRUE(after);
    const auto states = disk->crash_states(velkaron_platform::crash::CrashOptions{.most_held = 4});
    const auto bytes_in = [](const vtree::Inode& i) {
        if (i.staged) {
            std::ifstream in(i.staged->path(), std::ios::binary);
            return Bytes(std::istreambuf_iterator<char>(in), {});
        }
        return i.content && i.content->as_inline() ? *i.content->as_inline() : Bytes{};
    };
    for (std::size_t k = 0; k < states.size(); ++k) {
        const auto& cut = states[k];
        if (cut.at < from) continue;
        // The entry is stored once every flush before it is done, with no
        // call recorded between.
        const bool stored = cut.at >= stored_at;
        {
            const auto* space = stored ? &*after : &*before;
            SCOPED_TRACE(cut.describe() + (stored ? ", the entry stored" : ""));
            const auto dir = views.path() / ("cut-" + std::to_string(k));
            ASSERT_TRUE(velkaron_platform::crash::materialise(cut, dir / "state"));
            std::filesystem::create_directories(dir / "local");
            vtree::Tree t(dir / "state", dir / "local", 0, &clock);
            (void)t.apply(*space);
            velkarond::fs::fuse::read_back(t);
            std::set<std::string> names;
            for (const auto& [name, c] : t.at(t.root).children) names.insert(name);
            EXPECT_EQ(names, (std::set<std::string>{"kept.txt", "made"}));
            const auto m = t.child(t.root, "made");
            ASSERT_TRUE(m);
            std::vector<std::string> inside;
            for (const auto& [name, c] : t.at(*m).children) inside.push_back(name);
            EXPECT_EQ(inside, std::vector<std::string>{"inside.txt"});
            const auto k_ino = t.child(t.root, "kept.txt");
            const auto f_ino = t.child(*m, "inside.txt");
            ASSERT_TRUE(k_ino && f_ino);
            const auto kept_bytes = bytes_in(t.at(*k_ino));
            EXPECT_TRUE(kept_bytes == pattern(10, 1) || kept_bytes == pattern(20, 2)) << kept_bytes.size();
            const auto inside_bytes = bytes_in(t.at(*f_ino));
            EXPECT_TRUE(inside_bytes.empty() || inside_bytes == pattern(30, 3)) << inside_bytes.size();
            if (!stored) continue;
            EXPECT_EQ(t.at(*m).node, node_at("made"));
            EXPECT_EQ(t.at(*f_ino).node, node_at("made/inside.txt"));
            // Not written since the entry took them: the space's bytes.
            EXPECT_EQ(kept_bytes, pattern(20, 2));
            EXPECT_EQ(inside_bytes, pattern(30, 3));
        }
    }
}

// A closed file the commit saves keeps a saved line, which waits for none
// of its staging file's bytes: the commit flushes none of them (for a file
// of a GiB that wrote it to disk a second time), a new file and one saved
// before alike.
TEST_F(FsCommit, ACommitFlushesNoStagingFileOfAClosedFileItSaves) {
    disk.emplace(state);
    {
        auto g = commit::lock(cell->mutex);
        tree().journal_ops = &*disk;
        // Staging files made from here on, through the recording calls.
        tree().spare_staged.clear();
    }
    const auto root = tree().root;
    const auto saved = new_file(root, "saved.txt", pattern(4000, 1));
    ASSERT_EQ(commit_now(), 1u);
    std::uint64_t fresh = 0;
    std::set<std::string> names;
    {
        // Each noted as the view notes a file opened to write, before its
        // bytes: a saved one given a staging file again, and a new one.
        auto g = commit::lock(cell->mutex);
        fresh = tree().alloc(Kind::file());
        tree().attach(fresh, root, "fresh.txt");
        for (const auto ino : {saved, fresh}) {
            auto staged = tree().new_staged();
            ASSERT_TRUE(staged);
            tree().at(ino).staged = *staged;
            ASSERT_TRUE(tree().journal_flushed(ino, false));
            names.insert((*staged)->path().filename().string());
        }
    }
    write(saved, pattern(5000, 2));
    write(fresh, pattern(6000, 3));
    // Every flush of those files from here on is counted, none failed.
    std::atomic<std::size_t> flushes{0};
    disk->fail_when([&](velkaron_platform::crash::Call call, const std::filesystem::path& path) -> std::optional<int> {
        if (call == velkaron_platform::crash::Call::Fsync && names.contains(path.filename().string())) ++flushes;
        return std::nullopt;
    });
    ASSERT_EQ(commit_now(), 1u);
    {
        // And the watcher's next round: no line the commit left waits for them.
        auto g = commit::lock(cell->mutex);
        ASSERT_TRUE(tree().journal_sync());
    }
    disk->fail_when({});
    EXPECT_EQ(flushes.load(), 0u);
    EXPECT_TRUE(node_at("fresh.txt"));
}

// A large file still written is saved as far as its encoding ahead got,
// and that save's journal line carries the start's size and hash in place of
// waiting for the staging file's bytes on disk: the commit flushes none of
// them, where flushing them wrote the file a second time beside the store.
TEST_F(FsCommit, ACommitSavesTheStartOfALargeFileStillWrittenWithoutFlushingIt) {
    if (!tree().marks_starts()) GTEST_SKIP() << "the system gives no boot number";
    const auto key = velkarond::onefolder::secret(*hub, files_id);
    ASSERT_TRUE(key) << key.error().message();
    disk.emplace(state);
    {
        auto g = commit::lock(cell->mutex);
        tree().journal_ops = &*disk;
        tree().spare_staged.clear();
    }
    const Bytes bytes = pattern(commit::AHEAD_FROM + 40'000, 7);
    const auto f = new_file(tree().root, "big.bin", bytes);
    vtree::StagedPtr staged;
    {
        auto g = commit::lock(cell->mutex);
        auto& i = tree().at(f);
        i.writing = 1;
        i.dirty_since = clock.now() - 3s;
        // Written "now" whenever the commit looks.
        i.last_write = clock.now() + 1h;
        staged = i.staged;
        // Its line, as the view's first write notes it.
        ASSERT_TRUE(tree().journal_flushed(f, false));
    }
    ASSERT_TRUE(follow_to_a_start(staged, *key)) << "no start of the file was stored";
    // The line's own flush, which its first write asks of the watcher.
    ASSERT_TRUE(vtree::Tree::journal_round(cell->mutex, tree()));
    const std::string name = staged->path().filename().string();
    std::atomic<std::size_t> flushes{0};
    disk->fail_when([&](velkaron_platform::crash::Call call, const std::filesystem::path& path) -> std::optional<int> {
        if (call == velkaron_platform::crash::Call::Fsync && path.filename().string() == name) ++flushes;
        return std::nullopt;
    });
    EXPECT_EQ(commit_now(), 1u);
    disk->fail_when({});
    EXPECT_EQ(flushes.load(), 0u) << "the staging file was flushed for the start's line";
    const Bytes saved = stored("big.bin");
    EXPECT_GT(saved.size(), 0u);
    EXPECT_LT(saved.size(), bytes.size()) << "saved whole while still written";
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), bytes.begin())) << "the saved start differs";
    auto g = commit::lock(cell->mutex);
    const auto& i = tree().at(f);
    EXPECT_TRUE(i.dirty.content);
    ASSERT_TRUE(i.start) << "the start's line carries no mark";
    EXPECT_EQ(i.start->size, saved.size());
    EXPECT_EQ(i.start->hash, velkaron_crypto::derive::hash(saved)) << "the mark's hash is not the saved start's";
    ASSERT_TRUE(i.journaled);
    EXPECT_NE(i.journaled->find(R"("start":)"), std::string::npos) << *i.journaled;
}

// A file whose staging file's flush failed waits for a commit: every flush
// of the journal answers the failure until one saved the file from its
// pages, which then lets that staging file go.
TEST_F(FsCommit, AFileWhoseFlushFailedIsSavedAndTheJournalFlushesAgain) {
    disk.emplace(state);
    {
        auto g = commit::lock(cell->mutex);
        tree().journal_ops = &*disk;
        tree().spare_staged.clear();
    }
    const Bytes bytes = pattern(5000, 4);
    const auto f = new_file(tree().root, "a.bin", bytes);
    std::string name;
    {
        auto g = commit::lock(cell->mutex);
        name = tree().at(f).staged->path().filename().string();
        ASSERT_TRUE(tree().journal_flushed(f, false));  // as a close leaves it
    }
    int failures = 1;
    disk->fail_when([&](velkaron_platform::crash::Call call, const std::filesystem::path& path) -> std::optional<int> {
        if (call != velkaron_platform::crash::Call::Fsync || path.filename().string() != name || failures == 0) {
            return std::nullopt;
        }
        --failures;
        return EIO;
    });
    EXPECT_FALSE(vtree::Tree::journal_fsync(cell->mutex, tree(), f));
    EXPECT_FALSE(vtree::Tree::journal_round(cell->mutex, tree())) << "the journal went on disk before the bytes";
    ASSERT_EQ(commit_now(), 1u);
    EXPECT_EQ(stored("a.bin"), bytes);
    EXPECT_TRUE(vtree::Tree::journal_round(cell->mutex, tree())) << "still waiting once the file was saved";
    EXPECT_TRUE(vtree::Tree::journal_barrier(cell->mutex, tree()));
    auto g = commit::lock(cell->mutex);
    EXPECT_FALSE(tree().at(f).staged);
}

TEST_F(FsCommit, AContentAfterAPeersUnseenVersionGoesBesideIt) {
    const auto f = new_file(tree().root, "shared.txt", pattern(100, 1));
    ASSERT_EQ(commit_now(), 1u);
    peer_writes({sfiles::set_content(*node_at("shared.txt"), sfiles::Content::inline_bytes(pattern(100, 2)))});
    write(f, pattern(100, 3));
    ASSERT_EQ(commit_now(), 1u);
    const auto* set = last_op().get_if<velkaron_space::entry::SpaceOpBody::Set>();
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->beside);
    const auto v = versions("shared.txt");
    ASSERT_EQ(v.size(), 2u);  // the peer's version stays beside the new one
    std::set<Bytes> both;
    for (const auto& x : v) both.insert(bytes_of(*x.content));
    EXPECT_TRUE(both.contains(pattern(100, 2)));
    EXPECT_TRUE(both.contains(pattern(100, 3)));

    // Once a snapshot shows both, the next content is a plain set.
    EXPECT_EQ(commit_now(), 0u);
    write(f, pattern(100, 4));
    ASSERT_EQ(commit_now(), 1u);
    ASSERT_TRUE(last_op().get_if<velkaron_space::entry::SpaceOpBody::Set>());
    EXPECT_FALSE(last_op().get_if<velkaron_space::entry::SpaceOpBody::Set>()->beside);
}

TEST_F(FsCommit, DeletionsPlainAndBeside) {
    const auto quiet = new_dir(tree().root, "quiet");
    new_file(quiet, "q.txt", pattern(10));
    const auto busy = new_dir(tree().root, "busy");
    new_file(busy, "b.txt", pattern(10));
    ASSERT_EQ(commit_now(), 1u);
    {
        auto g = commit::lock(cell->mutex);
        tree().remove(quiet);
        tree().touch();
    }
    ASSERT_EQ(commit_now(), 1u);
    ASSERT_TRUE(last_op().get_if<velkaron_space::entry::SpaceOpBody::Delete>());
    EXPECT_FALSE(last_op().get_if<velkaron_space::entry::SpaceOpBody::Delete>()->beside);
    EXPECT_FALSE(node_at("quiet"));

    // A peer changed something inside before this device deleted the folder.
    peer_writes({sfiles::set_content(*node_at("busy/b.txt"), sfiles::Content::inline_bytes(pattern(10, 9)))});
    {
        auto g = commit::lock(cell->mutex);
        tree().remove(busy);
        tree().touch();
    }
    ASSERT_EQ(commit_now(), 1u);
    ASSERT_TRUE(last_op().get_if<velkaron_space::entry::SpaceOpBody::Delete>());
    EXPECT_TRUE(last_op().get_if<velkaron_space::entry::SpaceOpBody::Delete>()->beside);
    auto g = commit::lock(cell->mutex);
    EXPECT_TRUE(tree().deleted.empty());
}

TEST_F(FsCommit, AChoiceOfAFileWithOneVersionIsDropped) {
    new_file(tree().root, "one.txt", pattern(10));
    ASSERT_EQ(commit_now(), 1u);
    {
        const auto one = node_at("one.txt");  // the core's lock before the tree's
        auto g = commit::lock(cell->mutex);
        tree().choices[*one] = std::nullopt;
        tree().touch();
    }
    EXPECT_EQ(commit_now(), 0u);
    auto g = commit::lock(cell->mutex);
    EXPECT_TRUE(tree().choices.empty());
    EXPECT_FALSE(tree().first_change);
}

TEST_F(FsCommit, ARefusedEntryHoldsTheCreateAndUndoesTheDeletion) {
    const auto old = new_file(tree().root, "old.txt", pattern(10));
    ASSERT_EQ(commit_now(), 1u);
    const auto fresh = new_file(tree().root, "x.txt", pattern(10, 5));
    {
        auto g = commit::lock(cell->mutex);
        tree().remove(old);
    }
    commit::Seams refuse;
    refuse.accepted = [](const velkaron_space::space::Space&, const sfiles::Id32&) { return false; };
    EXPECT_EQ(commit_now(refuse), 1u);  // written and pushed, but not taken as accepted
    {
        auto g = commit::lock(cell->mutex);
        EXPECT_TRUE(tree().is_held(fresh));
        EXPECT_FALSE(tree().at(fresh).node);
        EXPECT_TRUE(tree().deleted.empty());
        EXPECT_EQ(tree().refused_extra, 1u);
        EXPECT_EQ(tree().refused_count(), 2u);
    }
    // Unchanged, it stays held; renamed, the refusal lapses.
    {
        auto g = commit::lock(cell->mutex);
        tree().attach(fresh, tree().root, "y.txt");
        tree().touch();
    }
    EXPECT_GE(commit_now(), 1u);
    auto g = commit::lock(cell->mutex);
    EXPECT_TRUE(tree().at(fresh).node);
    EXPECT_EQ(tree().refused_extra, 0u);
}

TEST_F(FsCommit, ApplyFoldsWhatBothDevicesWrote) {
    const auto mine = new_file(tree().root, "mine.txt", pattern(10));
    new_dir(tree().root, "shared");
    ASSERT_GE(commit_now(), 1u);
    peer_writes({sfiles::create_folder(*node_at("shared"), "theirs"),
                 sfiles::create_file(*node_at("shared"), "t.txt", sfiles::Content::inline_bytes(pattern(7)), 0600,
                                     std::uint64_t{1'700'000'000'000}),
                 velkaron_space::entry::SpaceOp::mv(*node_at("mine.txt"), velkaron_space::state::ROOT, "renamed.txt")});
    {
        // A local rename beside the remote one.
        auto g = commit::lock(cell->mutex);
        tree().attach(mine, tree().root, "local-name.txt");
        tree().at(mine).dirty.pos = true;
        tree().touch();
    }
    ASSERT_GE(commit_now(), 1u);
    auto g = commit::lock(cell->mutex);
    const auto shared = *tree().child(tree().root, "shared");
    const auto t = tree().child(shared, "t.txt");
    ASSERT_TRUE(t);
    EXPECT_EQ(tree().at(*t).perm, 0600);
    EXPECT_EQ(vtree::time_to_ms(tree().at(*t).mtime), 1'700'000'000'000u);
    EXPECT_TRUE(tree().child(shared, "theirs"));
    // The local name won, written back as a move.
    EXPECT_EQ(tree().at(mine).name, "local-name.txt");
    // The space's name, once the move is in.
    EXPECT_EQ(tree().at(mine).synced_name, "local-name.txt");
    EXPECT_FALSE(tree().at(mine).dirty.pos);
    g.unlock();
    EXPECT_TRUE(node_at("local-name.txt"));
}

// The space keeps times in milliseconds. A file saved from here keeps its
// finer time and its pages in the kernel's cache when the next commit folds
// the space back in; a time another device set replaces it, and is
// invalidated.
TEST_F(FsCommit, ASavedFileKeepsItsTimeAndPagesUntilAnotherDeviceChangesIt) {
    const auto file = new_file(tree().root, "notes.txt", pattern(5000, 9));
    const auto fine = vtree::SystemTime{} + std::chrono::nanoseconds(1'650'000'000'123'456'789);
    {
        auto g = commit::lock(cell->mutex);
        tree().at(file).mtime = fine;
    }
    ASSERT_GE(commit_now(), 1u);
    const auto inode_invals = [&] {
        auto g = commit::lock(cell->mutex);
        return std::ranges::count(tree().invals, vtree::Inval{vtree::Inval::Inode{file}});
    };
    {
        auto g = commit::lock(cell->mutex);
        tree().invals.clear();
    }
    // Another device's change elsewhere: the next commit takes a snapshot.
    peer_writes({sfiles::create_folder(velkaron_space::state::ROOT, "theirs")});
    {
        auto g = commit::lock(cell->mutex);
        tree().touch();
    }
    (void)commit_now();
    {
        auto g = commit::lock(cell->mutex);
        EXPECT_TRUE(tree().child(tree().root, "theirs"));
        EXPECT_EQ(tree().at(file).mtime, fine);
    }
    EXPECT_EQ(inode_invals(), 0);

    peer_writes({sfiles::set_mtime(*node_at("notes.txt"), std::uint64_t{1'700'000'000'000})});
    {
        auto g = commit::lock(cell->mutex);
        tree().touch();
    }
    (void)commit_now();
    {
        auto g = commit::lock(cell->mutex);
        EXPECT_EQ(tree().at(file).mtime, vtree::SystemTime{} + std::chrono::milliseconds(1'700'000'000'000));
    }
    EXPECT_EQ(inode_invals(), 1);
}

TEST_F(FsCommit, WhatWasDeletedElsewhereKeepsTheWorkHere) {
    const auto proj = new_dir(tree().root, "proj");
    const auto old = new_file(proj, "a.txt", pattern(10));
    const auto shelf = new_dir(tree().root, "shelf");
    ASSERT_EQ(commit_now(), 1u);
    const auto shelf_node = *node_at("shelf");
    // A local item of the folder, in its key directory.
    const auto key_dir = local_root / velkaron_encoding::text::hex(shelf_node);
    std::filesystem::create_directories(key_dir);
    std::ofstream(key_dir / "mine.txt") << "only here";
    {
        auto g = commit::lock(cell->mutex);
        const auto mine = tree().alloc(Kind::file());
        tree().at(mine).local = true;
        tree().at(mine).staged = vtree::Staged::local(key_dir / "mine.txt");
        tree().attach(mine, shelf, "mine.txt");
    }
    const auto fresh = new_file(proj, "new.txt", pattern(20));
    peer_writes({velkaron_space::entry::SpaceOp::delete_(*node_at("proj")),
                 velkaron_space::entry::SpaceOp::delete_(shelf_node)});
    ASSERT_GE(commit_now(), 1u);
    // The folder with new work is made anew with it; the old file went.
    EXPECT_EQ(stored("proj/new.txt"), pattern(20));
    EXPECT_FALSE(node_at("proj/a.txt"));
    auto g = commit::lock(cell->mutex);
    EXPECT_TRUE(tree().at(proj).node);
    EXPECT_TRUE(tree().at(fresh).node);
    EXPECT_EQ(tree().get(old), nullptr);
    // The folder that held only local items stays on this device.
    EXPECT_TRUE(tree().at(shelf).local);
    const auto moved = local_root / velkaron_encoding::text::hex(vtree::NodeId{}) / "shelf" / "mine.txt";
    EXPECT_TRUE(std::filesystem::exists(moved));
    EXPECT_EQ(tree().local_path(*tree().child(shelf, "mine.txt")), moved);
}

TEST_F(FsCommit, LoadingKeepsLocalItemsOfAFolderDeletedWhileOff) {
    new_dir(tree().root, "gone");
    ASSERT_EQ(commit_now(), 1u);
    const auto node = *node_at("gone");
    peer_writes({velkaron_space::entry::SpaceOp::delete_(node)});
    std::filesystem::create_directories(local_root / velkaron_encoding::text::hex(node));
    std::ofstream(local_root / velkaron_encoding::text::hex(node) / "keep.txt") << "kept";
    // A view started afresh: it catches up, then loads the local folder.
    cell = std::make_shared<commit::TreeCell>(vtree::Tree(state, local_root, 0, &clock));
    EXPECT_EQ(commit_now(), 0u);
    auto core = hub->core();
    auto g = commit::lock(cell->mutex);
    tree().load_local(&*core->holders.at(files_id).space);
    const auto gone = tree().child(tree().root, "gone");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(tree().at(*gone).local);
    const auto keep = tree().child(*gone, "keep.txt");
    ASSERT_TRUE(keep);
    EXPECT_EQ(tree().at(*keep).staged->path(),
              local_root / velkaron_encoding::text::hex(vtree::NodeId{}) / "gone" / "keep.txt");
    EXPECT_TRUE(std::filesystem::exists(tree().at(*keep).staged->path()));
}

// What a removed local item leaves of its folder's place in the local
// folder holds nothing: a start brings no folder back for it, and the
// place goes.
TEST_F(FsCommit, LoadingBringsNoFolderBackForAnEmptyLocalPlace) {
    new_dir(tree().root, "gone");
    ASSERT_EQ(commit_now(), 1u);
    const auto node = *node_at("gone");
    peer_writes({velkaron_space::entry::SpaceOp::delete_(node)});
    const auto place = local_root / velkaron_encoding::text::hex(node);
    std::filesystem::create_directories(place);
    cell = std::make_shared<commit::TreeCell>(vtree::Tree(state, local_root, 0, &clock));
    EXPECT_EQ(commit_now(), 0u);
    auto core = hub->core();
    auto g = commit::lock(cell->mutex);
    tree().load_local(&*core->holders.at(files_id).space);
    EXPECT_FALSE(tree().child(tree().root, "gone"));
    EXPECT_FALSE(std::filesystem::exists(place));
}

TEST_F(FsCommit, AnotherHolderTakesTheEntriesInAndListsTheSame) {
    const auto docs = new_dir(tree().root, "docs");
    new_file(docs, "a.txt", pattern(300, 1));
    new_file(tree().root, "b.bin", pattern(5000, 2));
    ASSERT_GE(commit_now(), 1u);
    TempDir other;
    const auto other_paths = velkarond::paths::Paths::inside(other.path());
    auto core = hub->core();
    std::vector<Bytes> objects;
    for (const auto& r : core->holders.at(files_id).space->sealed_entries().forms) objects.push_back(r.sealed.encode());
    auto second = velkarond::core::Holder::open(other_paths, files_id, core->identity->key_pairs, core->states);
    ASSERT_TRUE(second) << second.error().message();
    auto in = second->ingest(objects, core->identity->key_pairs, core->states);
    ASSERT_TRUE(in) << in.error().message();
    ASSERT_TRUE(second->space);
    const sfiles::Files theirs(*second->space);
    const sfiles::Files ours(*core->holders.at(files_id).space);
    std::vector<std::string> a, b;
    for (const auto& e : theirs.list(velkaron_space::state::ROOT)) a.push_back(e.name);
    for (const auto& e : ours.list(velkaron_space::state::ROOT)) b.push_back(e.name);
    EXPECT_EQ(a, b);
    const auto small = theirs.resolve("docs/a.txt");
    const auto big = theirs.resolve("b.bin");
    ASSERT_TRUE(small && big);
    EXPECT_EQ(*theirs.content(small->id).back().content->as_inline(), pattern(300, 1));
    const auto blob = *theirs.content(big->id).back().content;
    EXPECT_EQ(blob, *ours.content(ours.resolve("b.bin")->id).back().content);
    EXPECT_EQ(bytes_of(blob), pattern(5000, 2));
}

TEST_F(FsCommit, TheCommitterThreadCommitsASettledChange) {
    cell = std::make_shared<commit::TreeCell>(vtree::Tree(state, local_root));
    const auto f = new_file(tree().root, "auto.txt", pattern(10));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto thread = commit::spawn_scheduler(hub, cell, files_id, stop);
    ASSERT_TRUE(thread) << thread.error().message();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        {
            auto g = commit::lock(cell->mutex);
            done = tree().at(f).node.has_value();
        }
        if (!done) std::this_thread::sleep_for(10ms);
    }
    commit::stop_committer(*cell, *stop);
    thread->join();
    ASSERT_TRUE(done);
    EXPECT_EQ(stored("auto.txt"), pattern(10));
}

TEST_F(FsCommit, MountIsRefusedAndDropsTheHubHandle) {
    const auto before = hub.use_count();
    auto copy = hub;
    auto m = velkarond::fs::none::mount(views.path() / "mnt", std::move(copy));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "this build cannot show your files as a folder");
    EXPECT_EQ(velkarond::fs::none::available(), m.error().message());
    EXPECT_EQ(hub.use_count(), before);
}

}  // namespace fs_commit_test

}  // namespace
