// FsStore on a real directory, with a file-operations seam that can fail
// chosen calls and watch the flushes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "blob/convergent.hpp"
#include "blob/reference.hpp"
#include "blob/store.hpp"
#include "support.hpp"

namespace velkaron_blob::testing {
namespace {

namespace fs = std::filesystem;
namespace fo = velkaron_platform::file_ops;
using store::FlushMode;
using store::FsStore;

class FaultyOps : public fo::FileOps {
  public:
    std::atomic<int> fsync_errno{0};
    // Fails the flushes of folders only.
    std::atomic<int> dir_fsync_errno{0};
    std::atomic<int> link_errno{0};
    std::atomic<int> temp_fsyncs{0};
    std::atomic<int> dir_fsyncs{0};
    std::atomic<int> renames{0};
    // When set, each flush of a temp file waits until this many threads
    // flush at once, so the count seen is the number running together.
    std::size_t expect_threads = 0;
    std::set<std::thread::id> flush_threads;
    // The threads that made links.
    std::set<std::thread::id> link_threads;
    // Every folder flushed, in order.
    std::vector<fo::Path> flushed_dirs;

    fo::Result<int> create_exclusive(const fo::Path& path, mode_t mode) override {
        return remember(fo::FileOps::create_exclusive(path, mode), path);
    }
    fo::Result<int> open(const fo::Path& path, int flags) override {
        return remember(fo::FileOps::open(path, flags), path);
    }
    fo::Result<void> close(int fd) override {
        {
            std::lock_guard lock(mutex_);
            paths_.erase(fd);
        }
        return fo::FileOps::close(fd);
    }
    fo::Result<void> fsync(int fd) override {
        fo::Path path;
        {
            std::lock_guard lock(mutex_);
            path = paths_[fd];
        }
        if (const int e = fsync_errno.load()) return std::unexpected(std::error_code(e, std::system_category()));
        // A temp file: tmp/XX/<pid>-<counter>-<random>.
        if (path.parent_path().parent_path().filename() == "tmp" &&
            path.filename().string().find('-') != std::string::npos) {
            temp_fsyncs += 1;
            {
                std::unique_lock lock(mutex_);
                if (holding_temps_) {
                    temps_held += 1;
                    arrived_.notify_all();
                    arrived_.wait(lock, [&] { return !holding_temps_; });
                }
            }
            if (temp_fsync_failures.load() > 0 && temp_fsync_failures.fetch_sub(1) > 0) {
                return std::unexpected(std::make_error_code(std::errc::io_error));
            }
            if (expect_threads > 0) {
                std::unique_lock lock(mutex_);
                flush_threads.insert(std::this_thread::get_id());
                arrived_.notify_all();
                arrived_.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return flush_threads.size() >= expect_threads; });
            }
        } else {
            dir_fsyncs += 1;
            {
                std::unique_lock lock(mutex_);
                flushed_dirs.push_back(path);
                if (holding_) {
                    folders_held += 1;
                    arrived_.notify_all();
                    arrived_.wait(lock, [&] { return !holding_; });
                }
            }
            if (const int e = dir_fsync_errno.load()) return std::unexpected(std::error_code(e, std::system_category()));
        }
        return fo::FileOps::fsync(fd);
    }
    // When set, this many links succeed and the one after fails.
    std::atomic<int> links_until_refusal{-1};
    fo::Result<void> link(const fo::Path& from, const fo::Path& to) override {
        if (const int e = link_errno.load()) return std::unexpected(std::error_code(e, std::system_category()));
        if (links_until_refusal.load() >= 0 && links_until_refusal.fetch_sub(1) == 0) {
            return std::unexpected(std::make_error_code(std::errc::io_error));
        }
        {
            std::lock_guard lock(mutex_);
            link_threads.insert(std::this_thread::get_id());
        }
        return fo::FileOps::link(from, to);
    }
    fo::Result<void> rename(const fo::Path& from, const fo::Path& to) override {
        renames += 1;
        return fo::FileOps::rename(from, to);
    }
    fo::Result<void> start_writeback(int) override {
        writebacks += 1;
        return {};
    }
    std::atomic<int> writebacks{0};
    // While held, each flush of a folder waits for the hold to end.
    void hold_folders(bool on) {
        std::lock_guard lock(mutex_);
        holding_ = on;
        arrived_.notify_all();
    }
    bool holding_folders() {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    bool wait_for_a_held_folder() {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return folders_held.load() > 0; });
    }
    std::vector<fo::Path> dirs_flushed_since(std::size_t from) {
        std::lock_guard lock(mutex_);
        return {flushed_dirs.begin() + static_cast<std::ptrdiff_t>(from), flushed_dirs.end()};
    }
    std::atomic<int> folders_held{0};
    // While held, each flush of a temp file waits for the hold to end.
    void hold_temps(bool on) {
        std::lock_guard lock(mutex_);
        holding_temps_ = on;
        arrived_.notify_all();
    }
    bool wait_for_held_temps(int count) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return temps_held.load() >= count; });
    }
    std::atomic<int> temps_held{0};
    // This many flushes of temp files fail, once they are let go.
    std::atomic<int> temp_fsync_failures{0};

  private:
    bool holding_ = false;
    bool holding_temps_ = false;
    fo::Result<int> remember(fo::Result<int> fd, const fo::Path& path) {
        if (fd) {
            std::lock_guard lock(mutex_);
            paths_[*fd] = path;
        }
        return fd;
    }
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<int, fo::Path> paths_;
};

std::size_t files_under(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) ++n;
    }
    return n;
}

struct Env {
    ScratchDir dir;
    FaultyOps ops;
    std::unique_ptr<FsStore> store;

    explicit Env(FlushMode mode) { open(mode); }
    void open(FlushMode mode) {
        store.reset();
        auto opened = FsStore::open(dir.path(), mode, ops);
        if (!opened) throw std::runtime_error(opened.error().message());
        store = std::move(*opened);
    }
    fs::path tmp() const { return dir.path() / "tmp"; }
    fs::path objects() const { return dir.path() / "objects"; }
    bool put(const Object& o) {
        auto r = store->put(o.id, o.bytes);
        if (!r) throw std::runtime_error(r.error().message());
        return *r;
    }
};

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each of the first `count` objects lies in exactly one place, pending or
// stored, readable from it: the folders of those stored.
std::vector<fs::path> stored_folders_of(Env& env, std::uint64_t count) {
    std::vector<fs::path> folders;
    for (std::uint64_t i = 0; i < count; ++i) {
        const bool is_pending = env.store->pending(object(i).id);
        EXPECT_NE(is_pending, fs::exists(env.store->path_of(object(i).id))) << i;
        EXPECT_EQ(**env.store->get(object(i).id), object(i).bytes) << i;
        if (!is_pending) folders.push_back(env.store->path_of(object(i).id).parent_path());
    }
    return folders;
}

void expect_flushed(Env& env, const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
        EXPECT_TRUE(std::ranges::find(env.ops.flushed_dirs, folder) != env.ops.flushed_dirs.end()) << folder;
    }
}

struct Case {
    const char* name;
    FlushMode mode;
    std::function<void(Env&)> run;
};

const Case CASES[] = {
    {"a put under a wrong id writes nothing", FlushMode::Deferred,
     [](Env& env) {
         const Object a = object(1);
         auto r = env.store->put(object(2).id, a.bytes);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().kind(), error::IoKind::InvalidData);
         EXPECT_EQ(r.error().message(), "object does not hash to its id");
         EXPECT_EQ(files_under(env.dir.path()), 0u);
         EXPECT_EQ(env.store->usage().objects, 0u);
     }},
    {"a second put answers false and refreshes the time", FlushMode::Never,
     [](Env& env) {
         const Object a = object(1);
         EXPECT_TRUE(env.put(a));
         const fs::path path = env.store->path_of(a.id);
         const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
         fs::last_write_time(path, old);
         EXPECT_FALSE(env.put(a));
         EXPECT_GT(fs::last_write_time(path), old + std::chrono::hours(23));
         EXPECT_EQ(env.store->usage().objects, 1u);
         EXPECT_EQ(files_under(env.tmp()), 0u);
     }},
    {"a read leaves the access time alone", FlushMode::Never,
     [](Env& env) {
         const Object a = object(1);
         EXPECT_TRUE(env.put(a));
         const fs::path path = env.store->path_of(a.id);
         // An access time before the modified time: a plain read under
         // relatime would set it.
         const struct timespec times[2] = {{1'000'000, 0}, {2'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         auto got = env.store->get(a.id);
         ASSERT_TRUE(got && *got);
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         EXPECT_EQ(st.st_atim.tv_sec, 1'000'000);
     }},
    {"a put while pending answers false and adds nothing", FlushMode::Deferred,
     [](Env& env) {
         const Object a = object(1);
         EXPECT_TRUE(env.put(a));
         EXPECT_FALSE(env.put(a));
         EXPECT_TRUE(env.store->pending(a.id));
         EXPECT_EQ(files_under(env.tmp()), 1u);
         EXPECT_EQ(env.store->usage().objects, 1u);
         EXPECT_EQ(env.store->usage().bytes, a.bytes.size());
     }},
    {"a file of the wrong size is replaced with the counters right", FlushMode::Deferred,
     [](Env& env) {
         const Object a = object(1);
         const std::vector<std::uint8_t> junk(5, 0xee);
         write_file(env.store->path_of(a.id), junk);
         env.open(FlushMode::Deferred);
         EXPECT_EQ(env.store->usage().objects, 1u);
         EXPECT_EQ(env.store->usage().bytes, 5u);
         EXPECT_FALSE(env.put(a));
         EXPECT_EQ(env.store->usage().objects, 1u);
         EXPECT_EQ(env.store->usage().bytes, a.bytes.size());
         EXPECT_EQ(**env.store->get(a.id), a.bytes);
         EXPECT_FALSE(env.store->pending(a.id));
         EXPECT_EQ(files_under(env.tmp()), 0u);
         EXPECT_EQ(env.ops.temp_fsyncs.load(), 1);
     }},
    {"the 256th pending object syncs, the 255th does not", FlushMode::Deferred,
     [](Env& env) {
         for (std::uint64_t i = 0; i < 255; ++i) EXPECT_TRUE(env.put(object(i)));
         EXPECT_TRUE(env.store->has_pending());
         EXPECT_EQ(env.ops.temp_fsyncs.load(), 0);
         EXPECT_EQ(files_under(env.tmp()), 255u);
         EXPECT_TRUE(env.put(object(255)));
         // Handed to a flush thread as a batch.
         env.store->wait_for_batches();
         EXPECT_FALSE(env.store->has_pending());
         EXPECT_EQ(env.ops.temp_fsyncs.load(), 256);
         EXPECT_EQ(files_under(env.tmp()), 0u);
         EXPECT_EQ(files_under(env.objects()), 256u);
         EXPECT_EQ(env.store->usage().objects, 256u);
         // Only a bound on the backlog: the names wait for a sync asked for.
         EXPECT_EQ(env.ops.dir_fsyncs.load(), 0);
         EXPECT_TRUE(env.store->names_waiting());
         ASSERT_TRUE(env.store->sync());
         EXPECT_GT(env.ops.dir_fsyncs.load(), 0);
         EXPECT_FALSE(env.store->names_waiting());
     }},
    {"a pending object reads from its temp file and is gone after a restart", FlushMode::Deferred,
     [](Env& env) {
         const Object a = object(1);
         EXPECT_TRUE(env.put(a));
         EXPECT_FALSE(fs::exists(env.store->path_of(a.id)));
         EXPECT_EQ(**env.store->get(a.id), a.bytes);
         EXPECT_TRUE(*env.store->has(a.id));
         // A second open stands for the next run of a process that ended
         // without a sync.
         auto next = FsStore::open(env.dir.path(), FlushMode::Deferred, env.ops);
         ASSERT_TRUE(next);
         EXPECT_EQ((*next)->usage().objects, 0u);
         EXPECT_FALSE(*(*next)->has(a.id));
         EXPECT_FALSE(*(*next)->get(a.id));
         EXPECT_EQ(files_under(env.tmp()), 0u);
     }},
    {"names that are not lowercase 64-digit ids are skipped", FlushMode::Never,
     [](Env& env) {
         const Object a = object(1);
         EXPECT_TRUE(env.put(a));
         const std::string hex = reference::hex(a.id);
         std::string upper = hex;
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         const fs::path level2 = env.store->path_of(a.id).parent_path();
         write_file(level2 / upper, a.bytes);
         write_file(level2 / hex.substr(0, 63), a.bytes);
         write_file(level2 / (hex + "0"), a.bytes);
         write_file(env.objects() / hex, a.bytes);
         write_file(env.objects() / "zz" / hex, a.bytes);
         fs::create_directory_symlink(level2.parent_path(), env.objects() / "aa");
         env.open(FlushMode::Never);
         EXPECT_EQ(env.store->usage().objects, 1u);
         EXPECT_EQ(env.store->usage().bytes, a.bytes.size());
         auto listed = env.store->list();
         ASSERT_TRUE(listed);
         ASSERT_EQ(listed->size(), 1u);
         EXPECT_EQ(listed->front().id, a.id);
         EXPECT_EQ(listed->front().size, a.bytes.size());
     }},
    {"deleting a pending object removes its temp file", FlushMode::Deferred,
     [](Env& env) {
         const Object a = object(1);
         EXPECT_TRUE(env.put(a));
         EXPECT_TRUE(*env.store->remove(a.id));
         EXPECT_EQ(files_under(env.tmp()), 0u);
         EXPECT_FALSE(*env.store->get(a.id));
         EXPECT_FALSE(*env.store->remove(a.id));
         EXPECT_EQ(env.store->removals(), 1u);
         EXPECT_EQ(env.store->usage().objects, 0u);
         EXPECT_EQ(env.store->usage().bytes, 0u);
         EXPECT_FALSE(env.store->has_pending());
     }},
    {"deleting a stored object; a missing one is no error", FlushMode::Eager,
     [](Env& env) {
         const Object a = object(1);
         EXPECT_TRUE(env.put(a));
         EXPECT_EQ(env.ops.temp_fsyncs.load(), 1);
         EXPECT_EQ(env.store->removals(), 0u);
         EXPECT_TRUE(*env.store->remove(a.id));
         EXPECT_FALSE(fs::exists(env.store->path_of(a.id)));
         EXPECT_FALSE(*env.store->has(a.id));
         EXPECT_FALSE(*env.store->get(a.id));
         EXPECT_FALSE(*env.store->remove(a.id));
         // Only what went is counted.
         EXPECT_EQ(env.store->removals(), 1u);
         EXPECT_TRUE(env.store->touch(a.id));
         EXPECT_EQ(env.store->usage().objects, 0u);
     }},
    {"objects are counted again at open", FlushMode::Deferred,
     [](Env& env) {
         std::uint64_t bytes = 0;
         for (std::uint64_t i = 0; i < 5; ++i) {
             env.put(object(i));
             bytes += object(i).bytes.size();
         }
         auto listed = env.store->list();
         ASSERT_TRUE(listed);
         EXPECT_EQ(listed->size(), 5u);
         ASSERT_TRUE(env.store->sync());
         env.open(FlushMode::Deferred);
         EXPECT_EQ(env.store->usage().objects, 5u);
         EXPECT_EQ(env.store->usage().bytes, bytes);
         EXPECT_EQ(env.store->list()->size(), 5u);
     }},
    {"dropping the store makes pending objects durable", FlushMode::Deferred,
     [](Env& env) {
         const Object a = object(1);
         EXPECT_TRUE(env.put(a));
         EXPECT_TRUE(env.store->touch(a.id));
         env.open(FlushMode::Deferred);
         EXPECT_TRUE(*env.store->has(a.id));
         EXPECT_FALSE(env.store->pending(a.id));
         EXPECT_EQ(**env.store->get(a.id), a.bytes);
         EXPECT_EQ(env.store->usage().objects, 1u);
     }},
    {"an injected fsync failure leaves objects pending and counted", FlushMode::Deferred,
     [](Env& env) {
         for (std::uint64_t i = 0; i < 3; ++i) env.put(object(i));
         env.ops.fsync_errno = EIO;
         auto failed = env.store->sync();
         ASSERT_FALSE(failed);
         EXPECT_EQ(failed.error().raw_os_error(), EIO);
         for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(env.store->pending(object(i).id));
         EXPECT_EQ(env.store->usage().objects, 3u);
         EXPECT_EQ(files_under(env.objects()), 0u);
         env.ops.fsync_errno = 0;
         ASSERT_TRUE(env.store->sync());
         EXPECT_FALSE(env.store->has_pending());
         EXPECT_EQ(env.store->usage().objects, 3u);
         EXPECT_EQ(files_under(env.objects()), 3u);
     }},
    {"an injected link failure leaves objects pending and counted", FlushMode::Deferred,
     [](Env& env) {
         for (std::uint64_t i = 0; i < 3; ++i) env.put(object(i));
         env.ops.link_errno = EIO;
         ASSERT_FALSE(env.store->sync());
         for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(env.store->pending(object(i).id));
         EXPECT_EQ(env.store->usage().objects, 3u);
         EXPECT_EQ(**env.store->get(object(2).id), object(2).bytes);
         env.ops.link_errno = 0;
         ASSERT_TRUE(env.store->sync());
         EXPECT_FALSE(env.store->has_pending());
         EXPECT_EQ(files_under(env.objects()), 3u);
         EXPECT_EQ(files_under(env.tmp()), 0u);
     }},
    {"a failed link mid-batch: the names linked before it are stored and flushed with the next sync", FlushMode::Deferred,
     [](Env& env) {
         for (std::uint64_t i = 0; i < 40; ++i) env.put(object(i));
         env.ops.links_until_refusal = 20;
         ASSERT_FALSE(env.store->sync());
         const std::vector<fs::path> stored_folders = stored_folders_of(env, 40);
         EXPECT_EQ(stored_folders.size(), 20u);
         EXPECT_EQ(files_under(env.tmp()), 20u);
         EXPECT_EQ(env.store->usage().objects, 40u);
         EXPECT_TRUE(env.store->names_waiting());
         ASSERT_TRUE(env.store->sync());
         EXPECT_FALSE(env.store->has_pending());
         EXPECT_FALSE(env.store->names_waiting());
         expect_flushed(env, stored_folders);
         EXPECT_EQ(files_under(env.objects()), 40u);
         EXPECT_EQ(files_under(env.tmp()), 0u);
         EXPECT_EQ(env.store->usage().objects, 40u);
     }},
    {"an eager put flushes the object's folder after its link; a failed flush of it fails nothing", FlushMode::Eager,
     [](Env& env) {
         const Object a = object(1);
         EXPECT_TRUE(env.put(a));
         EXPECT_EQ(env.ops.temp_fsyncs.load(), 1);
         EXPECT_EQ(env.ops.flushed_dirs, (std::vector<fo::Path>{env.store->path_of(a.id).parent_path()}));
         const Object b = object(2);
         env.ops.dir_fsync_errno = EIO;
         EXPECT_TRUE(env.put(b));
         EXPECT_EQ(env.ops.flushed_dirs.size(), 2u);
         EXPECT_EQ(env.ops.flushed_dirs.back(), env.store->path_of(b.id).parent_path());
         EXPECT_EQ(**env.store->get(b.id), b.bytes);
         EXPECT_EQ(env.store->usage().objects, 2u);
         EXPECT_EQ(files_under(env.tmp()), 0u);
     }},
    {"a failed put in Never mode leaves nothing behind", FlushMode::Never,
     [](Env& env) {
         env.ops.link_errno = EIO;
         ASSERT_FALSE(env.store->put(object(1).id, object(1).bytes));
         EXPECT_EQ(files_under(env.dir.path()), 0u);
         EXPECT_EQ(env.store->usage().objects, 0u);
     }},
};

TEST(BlobFsStore, EdgeCases) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        Env env(c.mode);
        c.run(env);
    }
}

TEST(BlobFsStore, RefusedLinksFallBackToRename) {
    for (const int e : {EPERM, EACCES, EOPNOTSUPP, ENOSYS}) {
        for (const FlushMode mode : {FlushMode::Never, FlushMode::Deferred}) {
            SCOPED_TRACE(::testing::Message() << "errno " << e << " mode " << int(mode));
            Env env(mode);
            env.ops.link_errno = e;
            const Object a = object(1);
            EXPECT_TRUE(env.put(a));
            ASSERT_TRUE(env.store->sync());
            EXPECT_EQ(env.ops.renames.load(), 1);
            EXPECT_TRUE(fs::exists(env.store->path_of(a.id)));
            EXPECT_EQ(files_under(env.tmp()), 0u);
            EXPECT_EQ(env.store->usage().objects, 1u);
            EXPECT_FALSE(env.store->has_pending());
        }
    }
}

TEST(BlobFsStore, FlushThreadsFollowTheRuns) {
    EXPECT_EQ(store::flush_runs(17), (std::vector<std::size_t>{2, 2, 2, 2, 2, 2, 2, 2, 1}));
    EXPECT_EQ(store::flush_runs(16), std::vector<std::size_t>(16, 1));
    EXPECT_EQ(store::flush_runs(40).size(), 14u);
    EXPECT_EQ(store::flush_runs(40).back(), 1u);
    EXPECT_EQ(store::flush_runs(1), std::vector<std::size_t>{1});
    EXPECT_TRUE(store::flush_runs(0).empty());
    for (const auto& [objects, threads] : {std::pair{17, 9}, {16, 16}, {40, 14}}) {
        SCOPED_TRACE(::testing::Message() << objects << " objects");
        Env env(FlushMode::Deferred);
        env.ops.expect_threads = static_cast<std::size_t>(threads);
        for (int i = 0; i < objects; ++i) env.put(object(static_cast<std::uint64_t>(i)));
        ASSERT_TRUE(env.store->sync());
        EXPECT_EQ(env.ops.flush_threads.size(), static_cast<std::size_t>(threads));
        EXPECT_EQ(env.ops.temp_fsyncs.load(), objects);
    }
}

// Past 64 paths each thread flushes four, up to 64 threads at once, so that
// the disk has as many flushes as it takes.
TEST(BlobFsStore, LargeSyncsFlushOnMoreThreads) {
    EXPECT_EQ(store::flush_runs(64), std::vector<std::size_t>(16, 4));
    EXPECT_EQ(store::flush_runs(100), std::vector<std::size_t>(25, 4));
    EXPECT_EQ(store::flush_runs(256), std::vector<std::size_t>(64, 4));
    EXPECT_EQ(store::flush_runs(1000).size(), 63u);
    EXPECT_EQ(store::flush_runs(1000).front(), 16u);
    Env env(FlushMode::Deferred);
    // Each flush waits until 64 threads flush at once.
    env.ops.expect_threads = 64;
    for (std::uint64_t i = 0; i < 256; ++i) EXPECT_TRUE(env.put(object(i)));
    env.store->wait_for_batches();
    EXPECT_FALSE(env.store->has_pending());
    EXPECT_EQ(env.ops.flush_threads.size(), 64u);
    EXPECT_EQ(env.ops.temp_fsyncs.load(), 256);
}

TEST(BlobFsStore, ConcurrentPutsAndSyncsLoseNothing) {
    Env env(FlushMode::Deferred);
    constexpr int per_thread = 150;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    // Two threads write the same objects.
                    const Object o = object(static_cast<std::uint64_t>((t % 2) * 1000 + i));
                    ASSERT_TRUE(env.store->put(o.id, o.bytes));
                    if (i % 40 == 0) {
                        ASSERT_TRUE(env.store->sync());
                    }
                }
            });
        }
    }
    ASSERT_TRUE(env.store->sync());
    EXPECT_EQ(env.store->usage().objects, 2u * per_thread);
    EXPECT_EQ(files_under(env.objects()), 2u * per_thread);
    EXPECT_EQ(files_under(env.tmp()), 0u);
    env.open(FlushMode::Deferred);
    EXPECT_EQ(env.store->usage().objects, 2u * per_thread);
}

// Ops that offer the system's whole-file-system flush: a sync never takes
// it, so another file's dirty pages on the same disk are not its to write.
class WholeFlushOps : public FaultyOps {
  public:
    std::atomic<int> whole_flushes{0};
    fo::Result<void> flush_file_system(const fo::Path& path) override {
        whole_flushes += 1;
        return fo::system_ops().flush_file_system(path);
    }
};

TEST(BlobFsStore, ASyncFlushesItsOwnObjectsNotTheWholeFileSystem) {
    ScratchDir dir;
    WholeFlushOps ops;
    auto opened = FsStore::open(dir.path(), FlushMode::Deferred, ops);
    ASSERT_TRUE(opened);
    FsStore& store = **opened;
    std::vector<Object> objects;
    for (std::uint64_t i = 0; i < 40; ++i) objects.push_back(object(i));
    for (const Object& o : objects) ASSERT_TRUE(store.put(o.id, o.bytes));
    // A put starts no write-back of its own: the thread making objects would
    // wait in the disk's queue, where the batches' flushes write them.
    EXPECT_EQ(ops.writebacks.load(), 0);

    // A failed flush links nothing and the next sync takes the batch whole.
    ops.fsync_errno = EIO;
    auto failed = store.sync();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("cannot flush"), std::string::npos);
    EXPECT_EQ(files_under(dir.path() / "objects"), 0u);
    EXPECT_TRUE(store.pending(objects[0].id));
    ops.fsync_errno = 0;

    ASSERT_TRUE(store.sync());
    EXPECT_EQ(ops.whole_flushes.load(), 0);
    EXPECT_EQ(ops.temp_fsyncs.load(), 40);
    // Every folder of a new name, up to the objects folder itself.
    for (const Object& o : objects) {
        for (fs::path folder = store.path_of(o.id).parent_path(); folder != dir.path(); folder = folder.parent_path()) {
            EXPECT_TRUE(std::ranges::find(ops.flushed_dirs, folder) != ops.flushed_dirs.end()) << folder;
        }
    }
    EXPECT_FALSE(store.has_pending());
    EXPECT_FALSE(store.names_waiting());
    EXPECT_EQ(files_under(dir.path() / "objects"), objects.size());
    EXPECT_EQ(files_under(dir.path() / "tmp"), 0u);
    for (const Object& o : objects) EXPECT_EQ(**store.get(o.id), o.bytes);
    // Nothing pending, nothing flushed.
    const int folders = ops.dir_fsyncs.load();
    ASSERT_TRUE(store.sync());
    EXPECT_EQ(ops.temp_fsyncs.load(), 40);
    EXPECT_EQ(ops.dir_fsyncs.load(), folders);
}

TEST(BlobFsStore, AForcedSyncsNamesWaitForTheNextSyncAskedFor) {
    ScratchDir dir;
    WholeFlushOps ops;
    auto opened = FsStore::open(dir.path(), FlushMode::Deferred, ops);
    ASSERT_TRUE(opened);
    FsStore& store = **opened;
    const std::size_t batch = store::SYNC_THRESHOLD;
    for (std::uint64_t i = 0; i < batch; ++i) {
        const Object o = object(i);
        ASSERT_TRUE(store.put(o.id, o.bytes));
    }
    // The 256th put's batch: the bytes flushed, then the links; the names
    // wait.
    store.wait_for_batches();
    EXPECT_EQ(ops.temp_fsyncs.load(), static_cast<int>(batch));
    EXPECT_FALSE(store.has_pending());
    EXPECT_TRUE(store.names_waiting());
    EXPECT_EQ(ops.dir_fsyncs.load(), 0);
    EXPECT_EQ(files_under(dir.path() / "objects"), batch);

    // The next forced sync leaves them waiting too.
    for (std::uint64_t i = batch; i < 2 * batch; ++i) {
        const Object o = object(i);
        ASSERT_TRUE(store.put(o.id, o.bytes));
    }
    store.wait_for_batches();
    EXPECT_EQ(ops.temp_fsyncs.load(), static_cast<int>(2 * batch));
    EXPECT_TRUE(store.names_waiting());
    EXPECT_EQ(ops.dir_fsyncs.load(), 0);

    // The periodic flush finds nothing pending and still flushes the names,
    // each folder once for both batches.
    ASSERT_TRUE(store::flush_if_pending(store));
    EXPECT_FALSE(store.names_waiting());
    const std::set<fo::Path> distinct(ops.flushed_dirs.begin(), ops.flushed_dirs.end());
    EXPECT_EQ(distinct.size(), ops.flushed_dirs.size());
    const int folders = ops.dir_fsyncs.load();
    EXPECT_GT(folders, 0);
    ASSERT_TRUE(store.sync());
    EXPECT_EQ(ops.dir_fsyncs.load(), folders);

    // A sync asked for flushes bytes and names before it answers.
    const Object last = object(2 * batch);
    ASSERT_TRUE(store.put(last.id, last.bytes));
    const std::size_t before = ops.flushed_dirs.size();
    ASSERT_TRUE(store.sync());
    EXPECT_FALSE(store.names_waiting());
    const std::vector<fo::Path> now(ops.flushed_dirs.begin() + static_cast<std::ptrdiff_t>(before), ops.flushed_dirs.end());
    // Its folder; the parents only where their names are new to the disk.
    EXPECT_TRUE(std::ranges::find(now, store.path_of(last.id).parent_path()) != now.end());

    // A failed flush of the names leaves them waiting for the next sync.
    for (std::uint64_t i = 0; i < batch; ++i) {
        const Object o = object(3 * batch + i);
        ASSERT_TRUE(store.put(o.id, o.bytes));
    }
    store.wait_for_batches();
    EXPECT_TRUE(store.names_waiting());
    ops.dir_fsync_errno = EIO;
    EXPECT_FALSE(store.sync());
    EXPECT_TRUE(store.names_waiting());
    ops.dir_fsync_errno = 0;
    ASSERT_TRUE(store.sync());
    EXPECT_FALSE(store.names_waiting());
    EXPECT_EQ(ops.whole_flushes.load(), 0);
}

// A small object whose id passes `fits`, counting up from `next`.
Object object_where(std::uint64_t& next, const std::function<bool(const ObjectId&)>& fits) {
    for (;; ++next) {
        Object o{std::vector<std::uint8_t>(8), {}};
        for (std::size_t i = 0; i < 8; ++i) o.bytes[i] = static_cast<std::uint8_t>(next >> (8 * i));
        o.id = object_id(o.bytes);
        if (fits(o.id)) {
            ++next;
            return o;
        }
    }
}

TEST(BlobFsStore, AFlushOfNamesTakesAFoldersParentOnlyWhileTheFoldersOwnNameMayNotBeOnDisk) {
    Env env(FlushMode::Deferred);
    std::uint64_t next = 0;
    const auto flushed_by = [&](const Object& o) {
        const std::size_t from = env.ops.flushed_dirs.size();
        EXPECT_TRUE(env.put(o));
        EXPECT_TRUE(env.store->sync());
        const auto dirs = env.ops.dirs_flushed_since(from);
        return std::set<fs::path>(dirs.begin(), dirs.end());
    };
    const auto leaf = [&](const Object& o) { return env.store->path_of(o.id).parent_path(); };
    const auto top = [&](const Object& o) { return leaf(o).parent_path(); };

    // A new store knows none of its folders' names to be on disk, up to
    // its own in the folder above.
    const std::set<fs::path> root{env.dir.path(), env.dir.path().parent_path()};
    const auto with_root = [&](std::set<fs::path> dirs) {
        dirs.insert(root.begin(), root.end());
        return dirs;
    };
    const Object first = object_where(next, [](const ObjectId&) { return true; });
    EXPECT_EQ(flushed_by(first), with_root({leaf(first), top(first), env.objects()}));
    // A name in that folder again: the folder alone.
    const auto same_leaf = [&](const ObjectId& id) { return id[0] == first.id[0] && id[1] == first.id[1]; };
    const Object beside = object_where(next, same_leaf);
    EXPECT_EQ(flushed_by(beside), (std::set<fs::path>{leaf(first)}));
    // A new folder beside it: the folder and its parent.
    const Object cousin =
        object_where(next, [&](const ObjectId& id) { return id[0] == first.id[0] && id[1] != first.id[1]; });
    EXPECT_EQ(flushed_by(cousin), (std::set<fs::path>{leaf(cousin), top(first)}));

    // A failed flush leaves the parents to the next one.
    const Object apart = object_where(next, [&](const ObjectId& id) { return id[0] != first.id[0]; });
    env.ops.dir_fsync_errno = EIO;
    EXPECT_TRUE(env.put(apart));
    EXPECT_FALSE(env.store->sync());
    EXPECT_TRUE(env.store->names_waiting());
    env.ops.dir_fsync_errno = 0;
    const std::size_t from = env.ops.flushed_dirs.size();
    ASSERT_TRUE(env.store->sync());
    const auto retried = env.ops.dirs_flushed_since(from);
    EXPECT_EQ(std::set<fs::path>(retried.begin(), retried.end()),
              (std::set<fs::path>{leaf(apart), top(apart), env.objects()}));

    // The next run knows nothing of what the last one flushed.
    env.open(FlushMode::Deferred);
    const Object again = object_where(next, same_leaf);
    EXPECT_EQ(flushed_by(again), with_root({leaf(first), top(first), env.objects()}));
    EXPECT_EQ(files_under(env.objects()), 5u);
    EXPECT_EQ(files_under(env.tmp()), 0u);
}

TEST(BlobFsStore, ABacklogSyncGoesOnBesideAFlushOfNamesThatASyncAskedForWaitsFor) {
    Env env(FlushMode::Deferred);
    const Object first = object(0);
    ASSERT_TRUE(env.put(first));
    env.ops.hold_folders(true);
    std::atomic<bool> asked_done{false};
    std::jthread asked([&] {
        EXPECT_TRUE(env.store->sync());
        asked_done = true;
    });
    ASSERT_TRUE(env.ops.wait_for_a_held_folder());
    EXPECT_FALSE(env.store->pending(first.id));

    // The 256 puts of a backlog sync: their bytes are flushed and linked
    // while the folders wait.
    for (std::uint64_t i = 1; i <= store::SYNC_THRESHOLD; ++i) ASSERT_TRUE(env.put(object(i)));
    env.store->wait_for_batches();
    EXPECT_FALSE(env.store->has_pending());
    EXPECT_EQ(files_under(env.objects()), store::SYNC_THRESHOLD + 1);
    EXPECT_TRUE(env.store->names_waiting());
    EXPECT_FALSE(asked_done.load());

    // A sync with nothing of its own pending still waits for the flush
    // that holds the first object's name: it returns after the hold.
    std::atomic<bool> later_done{false};
    std::atomic<bool> returned_while_held{false};
    std::jthread later([&] {
        EXPECT_TRUE(env.store->sync());
        returned_while_held = env.ops.holding_folders();
        later_done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!later_done.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    env.ops.hold_folders(false);
    asked.join();
    later.join();
    EXPECT_FALSE(returned_while_held.load());
    EXPECT_FALSE(env.store->names_waiting());
    for (std::uint64_t i = 0; i <= store::SYNC_THRESHOLD; ++i) {
        const fs::path folder = env.store->path_of(object(i).id).parent_path();
        EXPECT_TRUE(std::ranges::find(env.ops.flushed_dirs, folder) != env.ops.flushed_dirs.end()) << i;
    }
}

TEST(BlobFsStore, AFolderTakenAwayBeforeTheLinkIsMadeAgain) {
    for (const FlushMode mode : {FlushMode::Deferred, FlushMode::Never}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Env env(mode);
        const Object a = object(1);
        const Object b = object(2);
        // The store has seen a's folder: a later put in it does not make it
        // again, and the link finds it gone.
        EXPECT_TRUE(env.put(a));
        ASSERT_TRUE(env.store->sync());
        fs::remove_all(env.objects());
        EXPECT_TRUE(env.put(a));
        EXPECT_TRUE(env.put(b));
        ASSERT_TRUE(env.store->sync());
        EXPECT_EQ(**env.store->get(a.id), a.bytes);
        EXPECT_EQ(**env.store->get(b.id), b.bytes);
        EXPECT_TRUE(fs::exists(env.store->path_of(a.id)));
        EXPECT_EQ(env.store->usage().objects, 3u);
        EXPECT_EQ(files_under(env.tmp()), 0u);
    }
}

TEST(BlobFsStore, ThresholdSyncsFromManyThreadsFlushEachObjectOnce) {
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "whole flushes" : "a flush per path");
        ScratchDir dir;
        WholeFlushOps whole_ops;
        FaultyOps each_ops;
        FaultyOps& ops = whole ? whole_ops : each_ops;
        auto opened = FsStore::open(dir.path(), FlushMode::Deferred, ops);
        ASSERT_TRUE(opened);
        FsStore& store = **opened;
        constexpr int threads = 8;
        constexpr int per_thread = 200;
        {
            std::vector<std::jthread> putting;
            for (int t = 0; t < threads; ++t) {
                putting.emplace_back([&, t] {
                    for (int i = 0; i < per_thread; ++i) {
                        const Object o = object(static_cast<std::uint64_t>(t * per_thread + i));
                        ASSERT_TRUE(store.put(o.id, o.bytes));
                    }
                });
            }
        }
        // 1600 objects crossed the threshold several times over.
        store.wait_for_batches();
        EXPECT_GT(files_under(dir.path() / "objects"), 0u);
        ASSERT_TRUE(store.sync());
        EXPECT_EQ(files_under(dir.path() / "objects"), std::size_t{threads * per_thread});
        EXPECT_EQ(files_under(dir.path() / "tmp"), 0u);
        EXPECT_EQ(store.usage().objects, std::uint64_t{threads * per_thread});
        // Batches side by side, each taking what no other took: no temp file
        // is flushed twice, with the whole file system's flush on offer or
        // not.
        EXPECT_EQ(ops.temp_fsyncs.load(), threads * per_thread);
        EXPECT_EQ(whole_ops.whole_flushes.load(), 0);
    }
}

// Below the threshold, so that the sync asked for takes the batch whole.
constexpr std::uint64_t LARGE_BATCH = store::SYNC_THRESHOLD - 1;
static_assert(LARGE_BATCH >= store::LINK_THREADS_FROM);

// A large batch is linked on the flush threads, and a failed link there
// leaves each object in one place: the names linked before it stored and
// flushed with the next sync, the rest pending.
TEST(BlobFsStore, ALargeBatchLinksOnSeveralThreads) {
    for (const int refuse_after : {-1, 100}) {
        SCOPED_TRACE(::testing::Message() << "refusal after " << refuse_after << " links");
        Env env(FlushMode::Deferred);
        for (std::uint64_t i = 0; i < LARGE_BATCH; ++i) env.put(object(i));
        env.ops.links_until_refusal = refuse_after;
        const auto first = env.store->sync();
        ASSERT_EQ(first.has_value(), refuse_after < 0);
        // Where a link is refused early, the first thread may have made
        // every link before it while the others were still starting.
        if (refuse_after < 0) EXPECT_GT(env.ops.link_threads.size(), 1u);
        const std::vector<fs::path> stored_folders = stored_folders_of(env, LARGE_BATCH);
        const std::size_t stored = stored_folders.size();
        EXPECT_EQ(files_under(env.tmp()), LARGE_BATCH - stored);
        EXPECT_EQ(env.store->usage().objects, LARGE_BATCH);
        if (refuse_after >= 0) {
            EXPECT_GE(stored, std::size_t(refuse_after));
            EXPECT_LT(stored, LARGE_BATCH);
            EXPECT_TRUE(env.store->names_waiting());
            ASSERT_TRUE(env.store->sync());
        }
        EXPECT_FALSE(env.store->has_pending());
        EXPECT_FALSE(env.store->names_waiting());
        expect_flushed(env, stored_folders);
        EXPECT_EQ(files_under(env.objects()), LARGE_BATCH);
        EXPECT_EQ(files_under(env.tmp()), 0u);
        env.open(FlushMode::Deferred);
        EXPECT_EQ(env.store->usage().objects, LARGE_BATCH);
    }
}

// Links made beside removes of the same objects: a removed object is
// never linked after its removal, and one not removed is stored once.
TEST(BlobFsStore, RemovesBesideALargeSyncLeaveNothingLinked) {
    for (std::uint64_t round = 0; round < 4; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        Env env(FlushMode::Deferred);
        std::vector<Object> objects;
        for (std::uint64_t i = 0; i < LARGE_BATCH; ++i) objects.push_back(object(round * 1000 + i));
        for (const Object& o : objects) env.put(o);
        std::vector<bool> removed(objects.size(), false);
        {
            std::jthread syncing([&] { ASSERT_TRUE(env.store->sync()); });
            // From the far end, so that some removes meet links under way.
            for (std::size_t k = objects.size(); k-- > 0;) {
                if (k % 2 != 0) continue;
                auto gone = env.store->remove(objects[k].id);
                ASSERT_TRUE(gone);
                removed[k] = *gone;
            }
        }
        ASSERT_TRUE(env.store->sync());
        std::uint64_t kept = 0;
        for (std::size_t k = 0; k < objects.size(); ++k) {
            EXPECT_EQ(removed[k], k % 2 == 0) << k;
            EXPECT_FALSE(env.store->pending(objects[k].id)) << k;
            EXPECT_EQ(fs::exists(env.store->path_of(objects[k].id)), !removed[k]) << k;
            if (!removed[k]) ++kept;
        }
        EXPECT_EQ(env.store->usage().objects, kept);
        EXPECT_EQ(files_under(env.objects()), kept);
        EXPECT_EQ(files_under(env.tmp()), 0u);
    }
}

// A put past the threshold flushes and links its batch beside a sync whose
// flushes are under way, rather than leaving it for that sync to end; a sync
// asked for beside them returns only once every object put before its call
// is linked and its folder flushed, whichever batch took it.
TEST(BlobFsStore, BatchesRunBesideEachOtherAndASyncWaitsForThoseBeforeIt) {
    Env env(FlushMode::Deferred);
    constexpr std::uint64_t first = 10;
    const std::uint64_t all = first + store::SYNC_THRESHOLD;
    for (std::uint64_t i = 0; i < first; ++i) env.put(object(i));
    env.ops.hold_temps(true);
    std::atomic<bool> asked_done{false};
    std::jthread asked([&] {
        EXPECT_TRUE(env.store->sync());
        asked_done = true;
    });
    // A failed wait lets the flushes go, so that the threads end.
    EXPECT_TRUE(env.ops.wait_for_held_temps(static_cast<int>(first)));
    std::atomic<bool> put_done{false};
    std::jthread putting([&] {
        for (std::uint64_t i = first; i < all; ++i) env.put(object(i));
        put_done = true;
    });
    // The threshold's batch flushes while the first is still held (a flush
    // at the head of each of its runs), and the put that handed it over
    // goes on.
    const std::size_t runs = store::flush_runs(store::SYNC_THRESHOLD).size();
    EXPECT_TRUE(env.ops.wait_for_held_temps(static_cast<int>(first + runs)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!put_done.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(put_done.load());
    std::atomic<bool> later_done{false};
    std::jthread later([&] {
        EXPECT_TRUE(env.store->sync());
        later_done = true;
    });
    EXPECT_FALSE(asked_done.load());
    EXPECT_FALSE(later_done.load());
    env.ops.hold_temps(false);
    asked.join();
    putting.join();
    later.join();
    EXPECT_FALSE(env.store->has_pending());
    EXPECT_FALSE(env.store->names_waiting());
    EXPECT_EQ(env.ops.temp_fsyncs.load(), static_cast<int>(all));
    expect_flushed(env, stored_folders_of(env, all));
    EXPECT_EQ(files_under(env.objects()), all);
    EXPECT_EQ(files_under(env.tmp()), 0u);
    EXPECT_EQ(env.store->usage().objects, all);
}

// Puts wait once the backlog of objects not yet settled is full, and go on
// as the batches under way end.
TEST(BlobFsStore, PutsWaitForTheBatchesOnceTheBacklogIsFull) {
    Env env(FlushMode::Deferred);
    const std::uint64_t all = store::SYNC_BACKLOG + 1;
    env.ops.hold_temps(true);
    std::atomic<bool> put_done{false};
    std::jthread putting([&] {
        for (std::uint64_t i = 0; i < all; ++i) env.put(object(i));
        put_done = true;
    });
    // Four batches held; the put that filled the backlog waits for them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!env.store->pending(object(all - 2).id) && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(env.store->pending(object(all - 2).id));
    EXPECT_FALSE(put_done.load());
    EXPECT_FALSE(*env.store->has(object(all - 1).id));
    env.ops.hold_temps(false);
    putting.join();
    ASSERT_TRUE(env.store->sync());
    EXPECT_FALSE(env.store->has_pending());
    EXPECT_EQ(env.ops.temp_fsyncs.load(), static_cast<int>(all));
    EXPECT_EQ(files_under(env.objects()), all);
    EXPECT_EQ(files_under(env.tmp()), 0u);
}

// A batch whose flush fails gives its objects back: a sync that waited for
// them takes them itself, and one removed meanwhile stays removed.
TEST(BlobFsStore, ASyncTakesBackWhatAFailedBatchBesideItGaveUp) {
    Env env(FlushMode::Deferred);
    constexpr std::uint64_t count = 6;
    for (std::uint64_t i = 0; i < count; ++i) env.put(object(i));
    env.ops.hold_temps(true);
    env.ops.temp_fsync_failures = static_cast<int>(count);
    std::atomic<bool> failed_first{false};
    std::jthread first([&] { failed_first = !env.store->sync().has_value(); });
    const bool held = env.ops.wait_for_held_temps(static_cast<int>(count));
    if (!held) env.ops.hold_temps(false);
    ASSERT_TRUE(held);
    // Taken by the held batch: the remove waits for no flush.
    auto gone = env.store->remove(object(0).id);
    EXPECT_TRUE(gone && *gone);
    std::optional<store::IoResult<void>> second_done;
    std::jthread second([&] { second_done = env.store->sync(); });
    env.ops.hold_temps(false);
    first.join();
    second.join();
    EXPECT_TRUE(failed_first.load());
    ASSERT_TRUE(second_done && *second_done) << (second_done && !*second_done ? second_done->error().message() : "");
    EXPECT_FALSE(env.store->has_pending());
    EXPECT_FALSE(fs::exists(env.store->path_of(object(0).id)));
    std::vector<fs::path> folders;
    for (std::uint64_t i = 1; i < count; ++i) {
        EXPECT_EQ(**env.store->get(object(i).id), object(i).bytes) << i;
        folders.push_back(env.store->path_of(object(i).id).parent_path());
    }
    expect_flushed(env, folders);
    EXPECT_EQ(files_under(env.objects()), count - 1);
    EXPECT_EQ(files_under(env.tmp()), 0u);
    EXPECT_EQ(env.store->usage().objects, count - 1);
}

// New files' first flushes also write their folder, and flushes of one
// folder's files wait for each other there: the temp files of a batch lie
// in many folders of tmp.
TEST(BlobFsStore, TempFilesAreSpreadOverFoldersOfTmp) {
    Env env(FlushMode::Deferred);
    for (std::uint64_t i = 0; i < store::TEMP_FOLDERS; ++i) env.put(object(i));
    std::set<fs::path> folders;
    for (const auto& e : fs::recursive_directory_iterator(env.tmp())) {
        if (e.is_regular_file()) folders.insert(e.path().parent_path());
    }
    EXPECT_EQ(folders.size(), store::TEMP_FOLDERS);
    for (const auto& folder : folders) EXPECT_EQ(folder.parent_path(), env.tmp());
    // Closing syncs them into objects; the folders of tmp are left empty.
    env.open(FlushMode::Deferred);
    EXPECT_EQ(files_under(env.tmp()), 0u);
    EXPECT_EQ(env.store->usage().objects, store::TEMP_FOLDERS);
    for (std::uint64_t i = 0; i < store::TEMP_FOLDERS; ++i) {
        EXPECT_EQ(**env.store->get(object(i).id), object(i).bytes);
    }
}

TEST(BlobFsStore, JobsAroundTheStore) {
    Env env(FlushMode::Deferred);
    const Object a = object(1);
    const Object b = object(2);
    EXPECT_TRUE(store::flush_if_pending(*env.store));
    env.put(a);
    const ObjectId ids[] = {b.id, a.id};
    ASSERT_TRUE(store::flush_before_serving(*env.store, ids));
    EXPECT_FALSE(env.store->pending(a.id));
    EXPECT_TRUE(fs::exists(env.store->path_of(a.id)));

    const std::pair<ObjectId, store::Bytes> fetched[] = {{b.id, b.bytes}, {a.id, a.bytes}};
    auto stored = store::store_fetched(*env.store, fetched);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (std::vector<ObjectId>{b.id, a.id}));
    EXPECT_TRUE(env.store->pending(b.id));
    auto [synced, results] = store::flush_after_fetch(*env.store, std::vector<int>{1, 2});
    EXPECT_TRUE(synced);
    EXPECT_EQ(results, (std::vector<int>{1, 2}));
    EXPECT_FALSE(env.store->has_pending());

    const std::pair<ObjectId, store::Bytes> bad[] = {{a.id, a.bytes}, {a.id, b.bytes}, {b.id, b.bytes}};
    EXPECT_FALSE(store::store_fetched(*env.store, bad));

    env.put(object(3));
    env.ops.fsync_errno = EIO;
    auto failed = store::flush_if_pending(*env.store);
    ASSERT_FALSE(failed);
    EXPECT_EQ(store::flush_warning(failed.error()).rfind("cannot flush stored objects: ", 0), 0u);
    env.ops.fsync_errno = 0;
}

// put_hashed is put for bytes the caller has just hashed: the same answers
// and the same files; in builds with assertions on, a caller that names
// bytes wrongly stops the program rather than leave a file its name lies
// about.
TEST(BlobFsStore, PutHashedStoresAsPutDoes) {
    for (const FlushMode mode : {FlushMode::Eager, FlushMode::Deferred, FlushMode::Never}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Env env(mode);
        const Object a = object(1);
        EXPECT_TRUE(*env.store->put_hashed(a.id, a.bytes));
        EXPECT_FALSE(*env.store->put_hashed(a.id, a.bytes));
        EXPECT_FALSE(*env.store->put(a.id, a.bytes));
        ASSERT_TRUE(env.store->sync());
        EXPECT_EQ(**env.store->get(a.id), a.bytes);
        EXPECT_TRUE(fs::exists(env.store->path_of(a.id)));
        EXPECT_EQ(env.store->usage().objects, 1u);
        EXPECT_EQ(env.store->usage().bytes, a.bytes.size());
    }
    store::MemStore mem;
    const Object b = object(2);
    EXPECT_TRUE(*mem.put_hashed(b.id, b.bytes));
    EXPECT_FALSE(*mem.put_hashed(b.id, b.bytes));
    EXPECT_EQ(**mem.get(b.id), b.bytes);
#ifndef NDEBUG
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Env env(FlushMode::Deferred);
    EXPECT_DEATH((void)env.store->put_hashed(object(3).id, b.bytes), "do not hash to the id");
    EXPECT_DEATH((void)mem.put_hashed(object(3).id, b.bytes), "do not hash to the id");
#endif
}

TEST(BlobMemStore, Contract) {
    store::MemStore mem;
    const Object a = object(1);
    EXPECT_FALSE(*mem.has(a.id));
    EXPECT_FALSE(*mem.get(a.id));
    EXPECT_EQ(mem.put(object(2).id, a.bytes).error().message(), "object does not hash to its id");
    EXPECT_TRUE(*mem.put(a.id, a.bytes));
    EXPECT_FALSE(*mem.put(a.id, a.bytes));
    EXPECT_EQ(**mem.get(a.id), a.bytes);
    EXPECT_EQ(mem.usage().objects, 1u);
    EXPECT_EQ(mem.usage().bytes, a.bytes.size());
    const auto before = mem.list()->front().modified_ns;
    ASSERT_TRUE(mem.touch(a.id));
    EXPECT_GE(mem.list()->front().modified_ns, before);
    EXPECT_TRUE(mem.touch(object(9).id));
    EXPECT_TRUE(mem.sync());
    EXPECT_FALSE(mem.pending(a.id));
    EXPECT_TRUE(*mem.remove(a.id));
    EXPECT_FALSE(*mem.remove(a.id));
    EXPECT_EQ(mem.usage().objects, 0u);
}

}  // namespace
}  // namespace velkaron_blob::testing
