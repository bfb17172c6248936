// FsStore when its flushes fail: what a put, a sync and the flusher are told,
// and what the disk holds after a retry that Linux answers with success.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "blob/reference.hpp"
#include "blob/store.hpp"
#include "platform/tests/crash/crash_states.hpp"
#include "support.hpp"

namespace velkaron_blob::testing {
namespace {

namespace fs = std::filesystem;
namespace crash = velkaron_platform::crash;
using store::FlushMode;
using store::FsStore;

// A temp file, tmp/XX/<pid>-<counter>-<random>, once written.
bool is_temp(const fs::path& relative) {
    return relative.begin() != relative.end() && *relative.begin() == "tmp" &&
           relative.filename().string().find('-') != std::string::npos;
}

// The bytes the disk holds of the object in a crash state, if any.
std::optional<Bytes> stored_in(const crash::CrashState& state, const FsStore& store, const ObjectId& id) {
    return state.file(store.path_of(id).lexically_relative(store.root()));
}

// A store whose first flush of a temp file fails with EIO.
struct FirstFlushFails {
    ScratchDir dir;
    crash::RecordingOps ops{dir.path()};
    std::atomic<int> fsyncs_to_fail{1};
    std::unique_ptr<FsStore> store;
    FirstFlushFails() {
        ops.fail_when([this](crash::Call call, const fs::path& relative) -> std::optional<int> {
            if (call == crash::Call::Fsync && is_temp(relative) && fsyncs_to_fail.fetch_sub(1) > 0) return EIO;
            return std::nullopt;
        });
        auto opened = FsStore::open(dir.path(), FlushMode::Deferred, ops);
        if (!opened) throw std::runtime_error(opened.error().message());
        store = std::move(*opened);
    }
};

// A put that finds the backlog full while every flush fails flushes on its
// own thread and returns the failure; it neither spins nor waits for ever.
TEST(BlobStoreFailures, APutAtAFullBacklogReturnsTheFailureOfEveryFlush) {
    ScratchDir dir;
    crash::RecordingOps ops(dir.path());
    std::atomic<bool> failing{true};
    // Every open of a temp file for its flush; its create finds no file there
    // yet and goes on.
    ops.fail_when([&](crash::Call call, const fs::path& relative) -> std::optional<int> {
        if (call == crash::Call::Open && failing.load() && is_temp(relative) && fs::exists(dir.path() / relative))
            return EIO;
        return std::nullopt;
    });
    auto opened = FsStore::open(dir.path(), FlushMode::Deferred, ops);
    ASSERT_TRUE(opened);
    FsStore& store = **opened;
    std::atomic<bool> done{false};
    std::optional<store::IoError> failure;
    std::uint64_t made = 0;
    std::jthread putting([&] {
        for (std::uint64_t i = 0; i < 4 * store::SYNC_BACKLOG; ++i, ++made) {
            const Object o = object(i);
            if (auto put = store.put(o.id, o.bytes); !put) {
                failure = put.error();
                break;
            }
        }
        done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool returned = done.load();
    // Lets a store that kept handing the batches over end.
    failing = false;
    putting.join();
    ASSERT_TRUE(returned) << "the put did not return while every flush failed";
    ASSERT_TRUE(failure) << "every put answered success";
    EXPECT_EQ(failure->raw_os_error(), EIO);
    EXPECT_NE(failure->message().find("cannot open"), std::string::npos) << failure->message();
    // The handed batch's failure reaches the next sync; once the disk
    // works, the one after stores everything put.
    store.wait_for_batches();
    EXPECT_FALSE(store.sync());
    ASSERT_TRUE(store.sync());
    EXPECT_FALSE(store.has_pending());
    for (std::uint64_t i = 0; i <= made && i < 4 * store::SYNC_BACKLOG; ++i) {
        EXPECT_EQ(**store.get(object(i).id), object(i).bytes) << i;
    }
}

// One temp file's flush fails in a batch a put handed over: the next sync
// reports it, and the object's bytes are written again before the retry,
// since Linux answers a second fsync with success for pages it dropped.
TEST(BlobStoreFailures, AHandedBatchsFailedFlushReachesTheNextSyncAndTheBytesAreWrittenAgain) {
    FirstFlushFails env;
    crash::RecordingOps& ops = env.ops;
    FsStore& store = *env.store;
    for (std::uint64_t i = 0; i < store::SYNC_THRESHOLD; ++i) ASSERT_TRUE(store.put(object(i).id, object(i).bytes));
    store.wait_for_batches();
    auto reported = store.sync();
    ASSERT_FALSE(reported) << "the handed batch's failure was reported to no one";
    EXPECT_EQ(reported.error().raw_os_error(), EIO);
    ASSERT_TRUE(store.sync());
    EXPECT_FALSE(store.has_pending());
    // What the disk holds once that sync answered: every object whole.
    // What a cut right after that sync's answer may leave: every object whole.
    const auto states = ops.crash_states(crash::CrashOptions{.from = ops.event_count()});
    ASSERT_FALSE(states.empty());
    for (const crash::CrashState& state : states) {
        for (std::uint64_t i = 0; i < store::SYNC_THRESHOLD; ++i) {
            EXPECT_EQ(stored_in(state, store, object(i).id), object(i).bytes) << i << ", " << state.describe();
        }
    }
}

// When the bytes read back no longer hash to the id, nothing is left to
// write again: every sync reports the loss, the object is never served,
// and a put of it makes it again.
TEST(BlobStoreFailures, AnObjectWhoseBytesWereLostFailsEverySyncUntilPutAgain) {
    FirstFlushFails env;
    FsStore& store = *env.store;
    const Object a = object(1);
    ASSERT_TRUE(store.put(a.id, a.bytes));
    ASSERT_FALSE(store.sync());
    // The page cache gave up the bytes too.
    for (const auto& e : fs::recursive_directory_iterator(env.dir.path() / "tmp")) {
        if (e.is_regular_file()) std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "garbage";
    }
    for (int round = 0; round < 2; ++round) {
        auto lost = store.sync();
        ASSERT_FALSE(lost) << round;
        EXPECT_NE(lost.error().message().find("put again"), std::string::npos) << lost.error().message();
        EXPECT_FALSE(store.get(a.id)) << "a damaged object was served";
        EXPECT_TRUE(store.pending(a.id));
    }
    EXPECT_FALSE(*store.put(a.id, a.bytes));
    ASSERT_TRUE(store.sync());
    EXPECT_FALSE(store.has_pending());
    EXPECT_EQ(**store.get(a.id), a.bytes);
}

// A lost object is the syncs' failure, not the puts': a put of another
// object, whose own bytes are fine, succeeds while batches past the
// threshold (handed over, and flushed on the put's own thread) meet the
// lost one again and again.
TEST(BlobStoreFailures, ALostObjectFailsNoPutOfAnother) {
    FirstFlushFails env;
    FsStore& store = *env.store;
    const Object a = object(1);
    ASSERT_TRUE(store.put(a.id, a.bytes));
    ASSERT_FALSE(store.sync());
    for (const auto& e : fs::recursive_directory_iterator(env.dir.path() / "tmp")) {
        if (e.is_regular_file()) std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "garbage";
    }
    for (std::uint64_t i = 2; i < 2 + 3 * store::SYNC_THRESHOLD; ++i) {
        auto put = store.put(object(i).id, object(i).bytes);
        ASSERT_TRUE(put) << "put " << i << " failed for another object: " << put.error().message();
        store.wait_for_batches();
    }
    auto lost = store.sync();
    ASSERT_FALSE(lost);
    EXPECT_NE(lost.error().message().find("put again"), std::string::npos) << lost.error().message();
    EXPECT_FALSE(*store.put(a.id, a.bytes));
    ASSERT_TRUE(store.sync());
    EXPECT_FALSE(store.has_pending());
    for (std::uint64_t i = 1; i < 2 + 3 * store::SYNC_THRESHOLD; ++i) EXPECT_EQ(**store.get(object(i).id), object(i).bytes) << i;
}

// A batch a put handed over may link the last pending object: the names it
// leaves waiting wake the flusher as a first pending object does.
TEST(BlobStoreFailures, NamesLeftWaitingByAHandedBatchWakeTheFlusher) {
    ScratchDir dir;
    auto opened = FsStore::open(dir.path(), FlushMode::Deferred);
    ASSERT_TRUE(opened);
    FsStore& store = **opened;
    std::atomic<int> woken{0};
    store.on_pending([&] { woken += 1; });
    for (std::uint64_t i = 0; i < store::SYNC_THRESHOLD; ++i) ASSERT_TRUE(store.put(object(i).id, object(i).bytes));
    store.wait_for_batches();
    EXPECT_FALSE(store.has_pending());
    EXPECT_TRUE(store.names_waiting());
    // Once for the first object, once for the names.
    EXPECT_EQ(woken.load(), 2);
    ASSERT_TRUE(store::flush_if_pending(store));
    EXPECT_FALSE(store.names_waiting());
}

// A put that names an object in its folder (a damaged object replaced, or
// a new one in an eager store) and whose flush of that folder fails answers
// as for any stored object; the next sync flushes the folder again and
// reports the failure, and once a sync answers success a cut keeps the
// object whole.
TEST(BlobStoreFailures, AFailedFlushOfANamesFolderIsTheNextSyncs) {
    struct Case {
        const char* what;
        FlushMode mode;
        bool damaged;
    };
    for (const Case& c : {Case{"a damaged object replaced", FlushMode::Deferred, true},
                          Case{"a damaged object replaced", FlushMode::Eager, true},
                          Case{"a new object", FlushMode::Eager, false}}) {
        SCOPED_TRACE(std::string(c.what) + (c.mode == FlushMode::Eager ? ", eager" : ", deferred"));
        ScratchDir dir;
        const Object a = object(7);
        if (c.damaged) {
            auto plain = FsStore::open(dir.path(), c.mode);
            ASSERT_TRUE(plain);
            ASSERT_TRUE((*plain)->put(a.id, a.bytes));
            ASSERT_TRUE((*plain)->sync());
            const fs::path file = (*plain)->path_of(a.id);
            plain->reset();
            std::ofstream(file, std::ios::binary | std::ios::trunc) << "junk";
        }
        crash::RecordingOps ops(dir.path());
        auto opened = FsStore::open(dir.path(), c.mode, ops);
        ASSERT_TRUE(opened);
        FsStore& store = **opened;
        const fs::path leaf = store.path_of(a.id).parent_path().lexically_relative(store.root());
        std::atomic<int> to_fail{1};
        ops.fail_when([&](crash::Call call, const fs::path& relative) -> std::optional<int> {
            if (call == crash::Call::Fsync && relative == leaf && to_fail.fetch_sub(1) > 0) return EIO;
            return std::nullopt;
        });
        auto put = store.put(a.id, a.bytes);
        ASSERT_TRUE(put) << put.error().message();
        EXPECT_EQ(*put, !c.damaged);
        ASSERT_EQ(to_fail.load(), 0) << "the folder was not flushed by the put";
        auto reported = store.sync();
        ASSERT_FALSE(reported) << "the failed flush of the folder was reported to no one";
        EXPECT_EQ(reported.error().raw_os_error(), EIO);
        ASSERT_TRUE(store.sync());
        EXPECT_EQ(**store.get(a.id), a.bytes);
        // The failing sync flushed the folder again; nothing after it may
        // bring back what the put replaced.
        const auto states = ops.crash_states(crash::CrashOptions{.from = ops.event_count()});
        ASSERT_FALSE(states.empty());
        for (const crash::CrashState& state : states) {
            EXPECT_EQ(stored_in(state, store, a.id), a.bytes) << state.describe();
        }
    }
}

}  // namespace
}  // namespace velkaron_blob::testing
