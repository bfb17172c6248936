// Encoding staged files: the inline bound, the chunking workers, the
// threads of one commit, files removed meanwhile and encodings that throw;
// and the committer's timing on a fake clock.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "blob/reader.hpp"
#include "blob/reference.hpp"
#include "crypto/derive.hpp"
#include "crypto/random.hpp"
#include "velkarond/files/committing.hpp"
#include "velkarond/files/mounted/commit.hpp"
#include "velkarond/tests/eventually.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

namespace fs_encode_test {

namespace commit = velkarond::fs::commit;
namespace vtree = velkarond::fs::tree;
using namespace std::chrono_literals;

class FakeClock final : public vtree::Clock {
  public:
    vtree::Instant now() const override {
        std::lock_guard g(mutex_);
        return now_;
    }
    void sleep(vtree::Duration d) override {
        {
            std::lock_guard g(mutex_);
            now_ += d;
            sleeps.push_back(d);
        }
        if (on_sleep) on_sleep();
    }
    void advance(vtree::Duration d) {
        std::lock_guard g(mutex_);
        now_ += d;
    }
    std::vector<vtree::Duration> sleeps;
    std::function<void()> on_sleep;

  private:
    mutable std::mutex mutex_;
    vtree::Instant now_ = vtree::Instant{} + 1000h;
};

commit::Secret secret() {
    std::array<std::uint8_t, 32> key{};
    velkaron_crypto::random::fill_random(key);
    return commit::Secret::from_epoch_key(key);
}

vtree::Bytes pattern(std::size_t n) {
    vtree::Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    return out;
}

class FsEncode : public ::testing::Test {
  protected:
    // An empty staging file the encoding ahead follows.
    vtree::StagedPtr followed_by(commit::Ahead& ahead) {
        auto s = tree.new_staged();
        EXPECT_TRUE(s);
        if (!s) return nullptr;
        EXPECT_TRUE(ahead.follow(*s, key, store, clock.now()));
        return *s;
    }
    // The first start of a file still written, once its first batch is
    // stored (none after a minute).
    std::optional<commit::Result<vtree::Content>> first_start(commit::Ahead& ahead, const vtree::StagedPtr& staged,
                                                              std::optional<vtree::SavedStart>* start = nullptr) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            if (auto started = ahead.finish(staged, key, true, start)) return started;
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }
    vtree::StagedPtr staged_with(const vtree::Bytes& bytes) {
        auto s = tree.new_staged();
        EXPECT_TRUE(s);
        EXPECT_TRUE((*s)->write_all_at(bytes, 0));
        return *s;
    }
    // A new staging file, followed by `ahead` from its start.
    vtree::StagedPtr followed(commit::Ahead& ahead) {
        auto s = tree.new_staged();
        if (!s) {
            ADD_FAILURE() << "no staging file";
            return nullptr;
        }
        EXPECT_TRUE(ahead.follow(*s, key, store, clock.now()));
        return *s;
    }
    vtree::Bytes read_back(const vtree::Content& c) {
        if (const auto* b = c.as_inline()) return *b;
        velkaron_blob::reader::NoFetch none;
        auto ref = velkaron_blob::reference::from_space(*c.as_blob());
        velkaron_blob::reader::BlobReader reader(store, none, *ref);
        auto got = reader.read_range(0, c.size());
        return got ? *got : vtree::Bytes{};
    }

    TempDir dir;
    FakeClock clock;
    vtree::Tree tree{dir.path(), dir.path() / "local", 0, &clock};
    velkaron_blob::store::MemStore store;
    commit::Secret key = secret();
};

TEST_F(FsEncode, InlineBelow1024ElseABlob) {
    for (std::size_t n : {0u, 1u, 1023u, 1024u, 70'000u}) {
        const auto bytes = pattern(n);
        auto c = commit::encode(*staged_with(bytes), key, store, 4);
        ASSERT_TRUE(c) << c.error().message();
        EXPECT_EQ(c->as_inline() != nullptr, n < 1024) << n;
        EXPECT_EQ(c->size(), n);
        EXPECT_EQ(read_back(*c), bytes) << n;
    }
    EXPECT_EQ(commit::chunking_workers(4 * 1024 * 1024, 8), 1u);
    EXPECT_EQ(commit::chunking_workers(4 * 1024 * 1024 + 1, 8), 8u);
    EXPECT_EQ(commit::chunking_workers(4 * 1024 * 1024 + 1, 16), 8u);
    EXPECT_EQ(commit::chunking_workers(4 * 1024 * 1024 + 1, 3), 3u);
    EXPECT_EQ(commit::encoding_threads(1, 8), 1u);
    EXPECT_EQ(commit::encoding_threads(20, 4), 4u);
    EXPECT_EQ(commit::encoding_threads(0, 0), 1u);
    EXPECT_EQ(commit::encoding_threads(20, 64), 8u);
}

TEST_F(FsEncode, FilesOfFourMebibytesAndOneByteMore) {
    for (std::size_t n : {std::size_t{4 * 1024 * 1024}, std::size_t{4 * 1024 * 1024 + 1}}) {
        const auto bytes = pattern(n);
        auto c = commit::encode(*staged_with(bytes), key, store, 4);
        ASSERT_TRUE(c) << c.error().message();
        EXPECT_EQ(read_back(*c), bytes);
    }
}

TEST_F(FsEncode, TwentyItemsOnFourProcessorsAndOneRemovedMeanwhile) {
    std::vector<commit::Work> work;
    std::vector<vtree::Bytes> contents;
    for (std::uint64_t k = 0; k < 20; ++k) {
        contents.push_back(pattern(500 + 100 * k));
        work.push_back(commit::Work{k + 10, k, staged_with(contents.back())});
    }
    std::filesystem::remove(work[7].staged->path());
    auto done = commit::encode_all(std::move(work), key, store, 4);
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_EQ(done->size(), 19u);
    std::set<std::uint64_t> seen;
    for (const auto& e : *done) {
        seen.insert(e.ino);
        EXPECT_EQ(read_back(e.content), contents[e.ino - 10]);
        EXPECT_EQ(e.writes, e.ino - 10);
    }
    EXPECT_FALSE(seen.contains(17));
}

TEST_F(FsEncode, FailuresOfAnItemThatIsStillThere) {
    std::vector<commit::Work> work{{1, 1, staged_with(pattern(10))}, {2, 1, staged_with(pattern(10))}};
    const commit::EncodeFn fails = [](vtree::Staged&, const commit::Secret&, velkaron_blob::store::ObjectStore&,
                                      std::size_t) -> commit::Result<vtree::Content> {
        return std::unexpected(velkarond::Error("cannot read it"));
    };
    auto failed = commit::encode_all(work, key, store, 2, fails);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "cannot read it");

    // An exception out of an encoding fails the commit, not the process.
    const commit::EncodeFn throws = [](vtree::Staged&, const commit::Secret&, velkaron_blob::store::ObjectStore&,
                                       std::size_t) -> commit::Result<vtree::Content> {
        throw std::runtime_error("out of buffers");
    };
    auto thrown = commit::encode_all(work, key, store, 2, throws);
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message(), "an encoding thread failed: out of buffers");
    for (const auto& w : work) EXPECT_FALSE(w.staged->is_open());
}

TEST_F(FsEncode, WhichFilesAreEncoded) {
    const auto f = tree.alloc(vtree::Kind::file());
    tree.attach(f, tree.root, "f");
    EXPECT_TRUE(commit::wants_encoding(tree, f));  // new
    tree.at(f).node = vtree::NodeId{1};
    EXPECT_FALSE(commit::wants_encoding(tree, f));  // committed, clean
    auto& i = tree.at(f);
    i.dirty.content = true;
    i.writing = 1;
    i.last_write = clock.now() - 100ms;
    i.dirty_since = clock.now() - 1s;
    EXPECT_FALSE(commit::wants_encoding(tree, f));
    i.dirty_since = clock.now() - 2s;
    EXPECT_TRUE(commit::wants_encoding(tree, f));
    i.local = true;
    EXPECT_FALSE(commit::wants_encoding(tree, f));
    i.local = false;
    tree.refused[f] = i.as_written();
    EXPECT_FALSE(commit::wants_encoding(tree, f));
    const auto d = tree.alloc(vtree::Kind::dir());
    tree.attach(d, tree.root, "d");
    EXPECT_FALSE(commit::wants_encoding(tree, d));
}

// Encoding ahead of the commit: a file fed as it grows, then finished by
// the commit, gives the content that encoding it whole gives; a file still
// written gives a start of it, and stays followed.
TEST_F(FsEncode, AFileFedAsItGrowsIsEncodedAsAWholeWould) {
    const auto bytes = pattern(24 * 1024 * 1024 + 12'345);
    const std::span<const std::uint8_t> all(bytes);
    commit::Ahead ahead;
    const vtree::StagedPtr staged = followed_by(ahead);
    ASSERT_TRUE(staged);
    EXPECT_TRUE(ahead.knows(staged));
    const std::size_t first = 20 * 1024 * 1024;
    for (std::size_t at = 0; at < first; at += 1024 * 1024) {
        ASSERT_TRUE(staged->write_all_at(all.subspan(at, 1024 * 1024), at));
        if (at % (5 * 1024 * 1024) == 0) EXPECT_TRUE(ahead.feed(clock.now()));
    }
    EXPECT_TRUE(ahead.feed(clock.now()));
    EXPECT_FALSE(ahead.feed(clock.now()));  // nothing new

    // Still written: once its first batch is stored, a start of the file.
    const auto started = first_start(ahead, staged);
    ASSERT_TRUE(started) << "no start within a minute";
    ASSERT_TRUE(*started) << (*started).error().message();
    const std::size_t prefix = (**started).size();
    EXPECT_GT(prefix, 0u);
    EXPECT_LE(prefix, first);
    EXPECT_EQ(read_back(**started), vtree::Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(prefix)));
    EXPECT_EQ(**started, *commit::encode(*staged_with(vtree::Bytes(read_back(**started))), key, store, 4));
    EXPECT_EQ(ahead.followed(), 1u);

    // Closed: the rest is read now.
    ASSERT_TRUE(staged->write_all_at(all.subspan(first), first));
    auto done = ahead.finish(staged, key, false);
    ASSERT_TRUE(done);
    ASSERT_TRUE(*done) << done->error().message();
    EXPECT_EQ(**done, *commit::encode(*staged_with(bytes), key, store, 4));
    EXPECT_EQ(read_back(**done), bytes);
    EXPECT_EQ(ahead.followed(), 0u);
    EXPECT_FALSE(ahead.finish(staged, key, false));
}

// The start a file still written gives comes with the hash of its bytes,
// which a start after a power cut compares the staging file with: from the
// hash's state where the read holding the start's end began, after reads of
// every size, more of them than the states it keeps.
TEST_F(FsEncode, AStartComesWithTheHashOfItsBytes) {
    const auto bytes = pattern(20 * 1024 * 1024 + 777);
    const std::span<const std::uint8_t> all(bytes);
    commit::Ahead ahead;
    const vtree::StagedPtr staged = followed_by(ahead);
    ASSERT_TRUE(staged);
    std::size_t reads = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, 4096 + (at / 4096) % 13 * 1000);
        ASSERT_TRUE(staged->write_all_at(all.subspan(at, n), at));
        at += n;
        if (ahead.feed(clock.now())) ++reads;
    }
    ASSERT_GT(reads, commit::AHEAD_HASH_STATES);
    std::optional<vtree::SavedStart> start;
    const auto started = first_start(ahead, staged, &start);
    ASSERT_TRUE(started) << "no start within a minute";
    ASSERT_TRUE(*started) << (*started).error().message();
    const std::size_t prefix = (**started).size();
    ASSERT_TRUE(start) << "a start with no hash";
    EXPECT_EQ(start->size, prefix);
    EXPECT_EQ(start->hash, velkaron_crypto::derive::hash(all.first(prefix)));
}

// What was fed is of no use once bytes fed are changed (the file is then not
// followed again), under another secret, after a clean-up pass, or once the
// file is small enough to be inline: the commit encodes the file whole, to
// the same content as without encoding ahead. A write past what was fed
// changes nothing.
TEST_F(FsEncode, WhatWasFedIsUsedOnlyWhileItIsStillTheFiles) {
    const auto other = secret();
    struct Case {
        const char* what;
        std::function<void(vtree::Staged&)> change;
        bool used;
        bool followed_again;
        const commit::Secret* with = nullptr;
    };
    const std::vector<Case> cases{
        {"an append", [](vtree::Staged& f) { ASSERT_TRUE(f.write_all_at(pattern(1000), 3'000'000)); }, true, false},
        {"a write into what was fed", [](vtree::Staged& f) { ASSERT_TRUE(f.write_all_at(pattern(10), 5)); }, false,
         false},
        {"a cut into what was fed", [](vtree::Staged& f) { ASSERT_TRUE(f.set_len(2'000'000)); }, false, false},
        {"a cut below the inline bound", [](vtree::Staged& f) { ASSERT_TRUE(f.set_len(100)); }, false, true},
        {"another secret", [](vtree::Staged&) {}, false, true, &other},
        {"a clean-up pass",
         [](vtree::Staged&) {
             velkarond::cleanup::NAMING.lock();
             velkarond::cleanup::NAMING.unlock();
         },
         false, true},
    };
    for (const auto& c : cases) {
        const vtree::StagedPtr staged = staged_with(pattern(3'000'000));
        commit::Ahead ahead;
        ASSERT_TRUE(ahead.follow(staged, key, store, clock.now())) << c.what;
        EXPECT_TRUE(ahead.feed(clock.now())) << c.what;
        c.change(*staged);
        const commit::Secret& used_key = c.with ? *c.with : key;
        auto fresh = commit::encode(*staged, used_key, store, 4);
        ASSERT_TRUE(fresh) << c.what;
        if (c.used) {
            auto finished = ahead.finish(staged, used_key, false);
            ASSERT_TRUE(finished && *finished) << c.what;
            EXPECT_EQ(**finished, *fresh) << c.what;
            continue;
        }
        std::vector<commit::Work> work{{1, 1, staged, false}};
        auto done = commit::encode_all(std::move(work), used_key, store, 2, {}, &ahead);
        ASSERT_TRUE(done && done->size() == 1) << c.what;
        EXPECT_EQ(done->front().content, *fresh) << c.what;
        EXPECT_EQ(ahead.followed(), 0u) << c.what;
        EXPECT_EQ(ahead.follow(staged, key, store, clock.now()), c.followed_again) << c.what;
    }
    // While a pass runs nothing is followed: what it stored might be judged
    // unnamed.
    commit::Ahead ahead;
    velkarond::cleanup::NAMING.lock();
    EXPECT_FALSE(ahead.follow(staged_with(pattern(2000)), key, store, clock.now()));
    velkarond::cleanup::NAMING.unlock();
}

// A file's blocks may land out of order (a program writing on several
// threads): a turn stops at the gap a later block left, so that the earlier
// block's write changes nothing fed, and the file stays followed to its
// end. A closed file is read through a gap no write filled.
TEST_F(FsEncode, BlocksWrittenOutOfOrderAreFedOnceTheGapBeforeThemIsFilled) {
    const std::size_t block = 1024 * 1024;
    const auto bytes = pattern(4 * block);
    const std::span<const std::uint8_t> all(bytes);
    for (const bool filled : {true, false}) {
        commit::Ahead ahead;
        const vtree::StagedPtr staged = followed(ahead);
        ASSERT_TRUE(staged);
        ASSERT_TRUE(staged->write_all_at(all.first(block), 0));
        ASSERT_TRUE(staged->write_all_at(all.subspan(2 * block), 2 * block));
        EXPECT_TRUE(ahead.feed(clock.now()));
        vtree::Bytes expected = bytes;
        if (filled) {
            ASSERT_TRUE(staged->write_all_at(all.subspan(block, block), block));
            EXPECT_TRUE(ahead.feed(clock.now()));
        } else {
            std::fill(expected.begin() + block, expected.begin() + 2 * block, std::uint8_t{0});
        }
        auto done = ahead.finish(staged, key, false);
        ASSERT_TRUE(done) << "given up; filled: " << filled;
        ASSERT_TRUE(*done) << done->error().message();
        EXPECT_EQ(read_back(**done), expected) << filled;
        EXPECT_EQ(**done, *commit::encode(*staged_with(expected), key, store, 4)) << filled;
    }
}

// A file fed while a program appends to it: a turn never reads into a
// write still under way, whose mark once done would count as a change to
// what was fed, so the file stays followed to its end.
TEST_F(FsEncode, AFileFedWhileItIsAppendedToStaysFollowed) {
    const std::size_t block = 8 * 1024 * 1024;
    const auto bytes = pattern(12 * block);
    const std::span<const std::uint8_t> all(bytes);
    commit::Ahead ahead;
    const vtree::StagedPtr staged = followed(ahead);
    ASSERT_TRUE(staged);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (std::size_t at = 0; at < bytes.size(); at += block) {
            EXPECT_TRUE(staged->write_all_at(all.subspan(at, block), at));
        }
        written = true;
    });
    while (!written.load()) (void)ahead.feed(clock.now());
    writer.join();
    (void)ahead.feed(clock.now());
    auto done = ahead.finish(staged, key, false);
    ASSERT_TRUE(done) << "given up while the file was appended to";
    ASSERT_TRUE(*done) << done->error().message();
    EXPECT_EQ(read_back(**done), bytes);
}

// The loop follows files written now of AHEAD_FROM or more and not held, at
// most AHEAD_FILES, feeds them, and lets go of those that stop growing for
// AHEAD_IDLE; it looks again only once the tree changed.
TEST_F(FsEncode, FilesWrittenNowAndLargeAreFollowedUntilTheyStopGrowing) {
    commit::TreeCell cell{vtree::Tree(dir.path(), dir.path() / "local", 0, &clock)};
    std::map<std::string, vtree::StagedPtr> staged;
    const auto file = [&](const std::string& name, std::uint32_t writing, std::uint64_t size) {
        const auto ino = cell.tree.alloc(vtree::Kind::file());
        cell.tree.attach(ino, cell.tree.root, name);
        auto& i = cell.tree.at(ino);
        auto s = cell.tree.new_staged();
        EXPECT_TRUE(s && (*s)->write_all_at(pattern(5000), 0));
        i.staged = *s;
        i.writing = writing;
        i.size = size;
        staged[name] = *s;
        return ino;
    };
    file("big-1", 1, commit::AHEAD_FROM);
    file("big-2", 1, commit::AHEAD_FROM + 1);
    file("closed", 0, commit::AHEAD_FROM);
    file("small", 1, commit::AHEAD_FROM - 1);
    const auto held = file("held", 1, commit::AHEAD_FROM);
    cell.tree.refused[held] = cell.tree.at(held).as_written();
    cell.tree.touch();
    std::atomic<bool> stop{false};
    int sleeps = 0;
    std::size_t followed_early = 0;
    clock.on_sleep = [&] {
        if (++sleeps == 5) followed_early = cell.ahead.followed();
        if (clock.now() - *cell.tree.last_change > commit::AHEAD_IDLE + 1s) stop = true;
    };
    int secrets = 0;
    commit::run_ahead(clock, stop, cell, [&]() -> commit::Result<commit::Secret> {
        ++secrets;
        return key;
    }, store);
    EXPECT_EQ(followed_early, 2u);
    EXPECT_EQ(secrets, 1);
    // Both stopped growing at once: let go, and not followed again.
    EXPECT_EQ(cell.ahead.followed(), 0u);
    for (const auto& name : {"closed", "small", "held"}) EXPECT_FALSE(cell.ahead.knows(staged[name])) << name;
}

class FsCommitter : public ::testing::Test {
  protected:
    TempDir dir;
    FakeClock clock;
    commit::TreeCell cell{vtree::Tree(dir.path(), dir.path() / "local", 0, &clock)};
    std::atomic<bool> stop{false};
    std::vector<vtree::Instant> commits;
};

TEST_F(FsCommitter, ASingleChangeIsCommittedAfterAQuietMoment) {
    cell.tree.touch();
    const auto changed = clock.now();
    commit::run_committer(clock, stop, cell, [&]() -> commit::Result<std::size_t> {
        commits.push_back(clock.now());
        cell.tree.first_change.reset();
        cell.tree.last_change.reset();
        stop = true;
        return 1;
    });
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_GE(commits[0] - changed, 200ms);
    EXPECT_LE(commits[0] - changed, 220ms);
}

TEST_F(FsCommitter, AStreamOfChangesIsCommittedEveryTwoSeconds) {
    cell.tree.touch();
    const auto start = clock.now();
    clock.on_sleep = [&] {
        auto g = commit::lock(cell.mutex);
        cell.tree.touch();
    };
    commit::run_committer(clock, stop, cell, [&]() -> commit::Result<std::size_t> {
        commits.push_back(clock.now());
        cell.tree.first_change = clock.now();  // still pending
        if (commits.size() == 3) stop = true;
        return 1;
    });
    ASSERT_EQ(commits.size(), 3u);
    vtree::Instant before = start;
    for (const auto at : commits) {
        EXPECT_GE(at - before, 2s);
        EXPECT_LE(at - before, 2020ms);
        before = at;
    }
}

TEST_F(FsCommitter, FailuresBackOffAndOneSuccessResets) {
    cell.tree.touch();
    clock.advance(1s);
    int calls = 0;
    commit::run_committer(clock, stop, cell, [&]() -> commit::Result<std::size_t> {
        ++calls;
        if (calls == 24) stop = true;
        if (calls == 22) return 0;
        return std::unexpected(velkarond::Error("disk full"));
    });
    std::vector<vtree::Duration> pauses;
    for (const auto d : clock.sleeps) {
        if (d != commit::TICK) pauses.push_back(d);
    }
    ASSERT_EQ(pauses.size(), 23u);
    for (std::size_t k = 0; k < 20; ++k) EXPECT_EQ(pauses[k], 500ms * (k + 1)) << k;
    EXPECT_EQ(pauses[20], 10s);
    EXPECT_EQ(pauses[21], 500ms);  // after the success
    EXPECT_EQ(pauses[22], 1s);
}

// Nothing pending: no tick however long it lasts (on this clock a loop that
// ticked would tick at once). A change after it is committed a quiet moment
// later, as any other, and the loop waits again.
TEST_F(FsCommitter, AnIdleCommitterWaitsForAChangeAndCommitsItPromptly) {
    const auto stays_false = [](const std::function<bool()>& p) {
        const auto until = std::chrono::steady_clock::now() + 100ms;
        while (std::chrono::steady_clock::now() < until) {
            if (p()) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };
    std::atomic<std::size_t> ticks{0};
    clock.on_sleep = [&] { ++ticks; };
    std::atomic<bool> committed{false};
    vtree::Instant at{};
    std::thread t([&] {
        commit::run_committer(clock, stop, cell, [&]() -> commit::Result<std::size_t> {
            auto g = commit::lock(cell.mutex);
            at = clock.now();
            cell.tree.first_change.reset();
            cell.tree.last_change.reset();
            committed = true;
            return 1;
        });
    });
    EXPECT_TRUE(stays_false([&] { return ticks.load() > 0; }));
    clock.advance(10h);
    vtree::Instant changed{};
    {
        auto g = commit::lock(cell.mutex);
        cell.tree.touch();
        changed = clock.now();
    }
    EXPECT_TRUE(eventually([&] { return committed.load(); }));
    EXPECT_GE(at - changed, 200ms);
    EXPECT_LE(at - changed, 220ms);
    const std::size_t after = ticks.load();
    EXPECT_TRUE(stays_false([&] { return ticks.load() > after; }));
    commit::stop_committer(cell, stop);
    t.join();
}

TEST_F(FsCommitter, StopEndsTheThreadWithinATick) {
    std::thread t([&] { commit::run_committer(vtree::steady(), stop, cell, [] { return commit::Result<std::size_t>(0); }); });
    commit::stop_committer(cell, stop);
    t.join();
    SUCCEED();
}

}  // namespace fs_encode_test

}  // namespace
