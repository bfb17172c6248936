#pragma once
// The mounted view's committer: staged files encoded in parallel without
// any lock held, pending changes written as entries of the files space
// with the core locked (the tree too, but for the snapshot and each
// entry's write), and the thread that runs one commit at a time once
// changes have settled, backing off after failures.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "blob/convergent.hpp"
#include "blob/reference.hpp"
#include "blob/store.hpp"
#include "velkarond/files/mounted/encode_ahead.hpp"
#include "velkarond/files/mounted/tree.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::core {
struct Core;
}  // namespace velkarond::core

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::fs::commit {

using tree::Bytes;
using tree::Content;
using tree::Id32;
template <class T>
using Result = std::expected<T, Error>;

inline constexpr std::size_t INLINE_BELOW = 1024;
inline constexpr std::uint64_t ONE_WORKER_UP_TO = 4 * 1024 * 1024;
inline constexpr std::size_t READ_BUFFER = 1024 * 1024;
inline constexpr std::size_t MAX_THREADS = 8;
inline constexpr auto QUIET = std::chrono::milliseconds(200);
inline constexpr auto SETTLE = std::chrono::seconds(2);
inline constexpr auto TICK = std::chrono::milliseconds(20);
inline constexpr auto BACK_OFF = std::chrono::milliseconds(500);
inline constexpr std::uint32_t BACK_OFF_CAP = 20;
inline constexpr std::size_t MAX_PASSES = 64;

// The processors the system reports; 1 when it cannot tell.
std::size_t processors();
// Threads of one commit's encoding: min(items (at least 1), processors, 8).
std::size_t encoding_threads(std::size_t items, std::size_t cpus);
// Chunking workers of one file: 1 up to 4 MiB, else min(processors, 8).
std::size_t chunking_workers(std::uint64_t size, std::size_t cpus);

// The object store as the blob writer sees it during a commit: everything
// forwarded but the sync, which the commit runs once for all its files.
class Unsynced final : public velkaron_blob::store::ObjectStore {
  public:
    explicit Unsynced(velkaron_blob::store::ObjectStore& store) : store_(store) {}
    velkaron_blob::store::IoResult<bool> has(const velkaron_blob::ObjectId& id) override { return store_.has(id); }
    velkaron_blob::store::IoResult<std::optional<Bytes>> get(const velkaron_blob::ObjectId& id) override {
        return store_.get(id);
    }
    velkaron_blob::store::IoResult<bool> put(const velkaron_blob::ObjectId& id,
                                             std::span<const std::uint8_t> bytes) override {
        return store_.put(id, bytes);
    }
    velkaron_blob::store::IoResult<bool> put_hashed(const velkaron_blob::ObjectId& id,
                                                    std::span<const std::uint8_t> bytes) override {
        return store_.put_hashed(id, bytes);
    }
    velkaron_blob::store::IoResult<bool> remove(const velkaron_blob::ObjectId& id) override {
        return store_.remove(id);
    }
    velkaron_blob::store::IoResult<std::vector<velkaron_blob::store::ObjectInfo>> list() override {
        return store_.list();
    }
    velkaron_blob::store::Usage usage() override { return store_.usage(); }
    velkaron_blob::store::IoResult<void> touch(const velkaron_blob::ObjectId& id) override {
        return store_.touch(id);
    }

  private:
    velkaron_blob::store::ObjectStore& store_;
};

struct Work {
    std::uint64_t ino = 0;
    std::uint64_t writes = 0;
    tree::StagedPtr staged;
    // Written now (a write within QUIET) when the work was collected: an
    // encoding ahead of it saves the start it has stored and goes on
    // after this commit. A file open for writing but quiet is saved whole.
    bool writing = false;
};

struct Encoded {
    std::uint64_t ino = 0;
    std::uint64_t writes = 0;
    Content content;
    // False for the start of a file still written, as far as its chunks
    // are stored: saved as it stands, but neither its size nor its writes
    // are the file's, which stays dirty for the next commit.
    bool whole = true;
    // Such a start's size and hash, for the mark its lines carry.
    std::optional<tree::SavedStart> start;
};

using Secret = velkaron_blob::convergent::ConvergenceSecret;
using EncodeFn = std::function<Result<Content>(tree::Staged& staged, const Secret& secret,
                                               velkaron_blob::store::ObjectStore& store, std::size_t cpus)>;

bool wants_encoding(const tree::Tree& tree, std::uint64_t ino);
Result<Content> encode(tree::Staged& staged, const Secret& secret, velkaron_blob::store::ObjectStore& store,
                       std::size_t cpus = processors());
// The content naming a stored blob.
Content blob_content(const velkaron_blob::reference::BlobRef& blob);
// A failed item whose staging file is gone is skipped; an exception out of
// an encoding fails the call instead of the process. A file that `ahead`
// follows is encoded from what it was fed, where that can be used.
Result<std::vector<Encoded>> encode_all(std::vector<Work> work, const Secret& secret,
                                        velkaron_blob::store::ObjectStore& store,
                                        std::size_t cpus = processors(), const EncodeFn& encode_one = {},
                                        Ahead* ahead = nullptr);

// The content versions of the node that the seen list does not hold.
std::vector<Id32> unseen_versions(const velkaron_space::space::Space& space, const tree::NodeId& node,
                                  std::span<const Id32> seen);

// Whether the written entry counts as accepted; empty: valid and accepted
// by the space's state.
using Acceptance = std::function<bool(const velkaron_space::space::Space& space, const Id32& entry)>;

// How a caller holding the tree's lock for others lets write_pending hold it
// less: the lock, let go while the space's state is read for a snapshot
// and while each entry is written (the core stays held, and only a commit
// changes what the tree applied; what the mount changes meanwhile stays
// pending for the next commit), and where the staging files the commit no
// longer needs go, to be deleted once the lock is let go rather than one
// by one with the mount waiting. The acceptance check runs with the lock
// let go.
struct TreeHold {
    std::unique_lock<std::mutex>* lock = nullptr;
    std::vector<tree::StagedPtr>* released = nullptr;
};

// The caller holds the core and the tree. The bytes of every entry written.
Result<std::vector<Bytes>> write_pending(core::Core& core, tree::Tree& tree, const Id32& space_id,
                                         std::vector<Encoded> encoded, const Acceptance& accepted = {},
                                         const TreeHold& hold = {});

// The tree behind its lock, shared by the mount's callbacks and the committer.
struct TreeCell {
    explicit TreeCell(tree::Tree t) : tree(std::move(t)) { tree.on_pending = &pending; }
    TreeCell(const TreeCell&) = delete;
    TreeCell& operator=(const TreeCell&) = delete;
    std::mutex mutex;
    tree::Tree tree;
    // A change pending where none was, or the stop (`stop_committer`): the
    // committer and the encoding ahead wait for it while nothing is pending.
    std::condition_variable pending;
    // Files being encoded ahead of their commit.
    Ahead ahead;
};

// Takes the lock; a holder that ended abnormally leaves a plain mutex
// unlocked behind it, so taking it over is plain RAII.
inline std::unique_lock<std::mutex> lock(std::mutex& m) { return std::unique_lock<std::mutex>(m); }

struct Seams {
    // 0: the system's.
    std::size_t processors = 0;
    Acceptance accepted;
    EncodeFn encode_one;
};

// One commit: the number of entries written.
Result<std::size_t> commit(daemon::Daemon& hub, TreeCell& cell, const Id32& space_id, const Seams& seams = {});

using CommitFn = std::function<Result<std::size_t>()>;
// The committer's loop on the calling thread, until the stop flag is seen:
// with nothing pending it waits for a change, then looks every tick.
void run_committer(tree::Clock& clock, const std::atomic<bool>& stop, TreeCell& cell, const CommitFn& commit_once);
// The committer thread, "velkaron-commit"; the error when it cannot start.
Result<std::thread> spawn_scheduler(std::shared_ptr<daemon::Daemon> hub, std::shared_ptr<TreeCell> cell,
                                    const Id32& space_id, std::shared_ptr<std::atomic<bool>> stop);

// The files space's current convergence secret.
using SecretFn = std::function<Result<Secret>()>;
// The loop that encodes ahead, on the calling thread until the stop flag is
// seen: it follows files written now of AHEAD_FROM or more (not held back
// by a refusal) and feeds them as they grow.
void run_ahead(tree::Clock& clock, const std::atomic<bool>& stop, TreeCell& cell, const SecretFn& secret,
               velkaron_blob::store::ObjectStore& store);
// Its thread, "velkaron-ahead", with the committer's stop flag.
// Sets the stop flag and wakes the committer and the encoding ahead where
// they wait for a change.
void stop_committer(TreeCell& cell, std::atomic<bool>& stop);
Result<std::thread> spawn_ahead(std::shared_ptr<daemon::Daemon> hub, std::shared_ptr<TreeCell> cell,
                                const Id32& space_id, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace velkarond::fs::commit
