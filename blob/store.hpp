#pragma once
// The content-addressed object store: every object is named by the BLAKE3
// hash of its bytes. FsStore keeps objects as files under root/objects,
// MemStore in memory.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blob/error.hpp"
#include "blob/flush_pool.hpp"
#include "platform/file_ops.hpp"

namespace velkaron_blob::store {

using error::IoError;
using Bytes = std::vector<std::uint8_t>;
template <class T>
using IoResult = std::expected<T, IoError>;

struct IdHash {
    std::size_t operator()(const ObjectId& id) const noexcept {
        std::size_t h = 0;
        for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | id[i];
        return h;
    }
};

struct ObjectInfo {
    ObjectId id{};
    std::uint64_t size = 0;
    // Nanoseconds since the UNIX epoch.
    std::int64_t modified_ns = 0;
};

struct Usage {
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
};

// The message of a put whose bytes are not what the id names.
inline constexpr std::string_view WRONG_HASH = "object does not hash to its id";

// Safe to call from several threads at once.
class ObjectStore {
  public:
    virtual ~ObjectStore() = default;
    // Pending objects included.
    virtual IoResult<bool> has(const ObjectId& id) = 0;
    virtual IoResult<std::optional<Bytes>> get(const ObjectId& id) = 0;
    // True when this call added the object. Bytes that do not hash to the
    // id are refused.
    virtual IoResult<bool> put(const ObjectId& id, std::span<const std::uint8_t> bytes) = 0;
    // The same for bytes whose id the caller has just computed from these
    // very bytes (the encryption hashes what it makes; a reader hashes what
    // it was sent before it keeps it): stores that hash what they are given
    // skip doing it twice. Other stores put as usual.
    virtual IoResult<bool> put_hashed(const ObjectId& id, std::span<const std::uint8_t> bytes) {
        return put(id, bytes);
    }
    // True when something was removed.
    virtual IoResult<bool> remove(const ObjectId& id) = 0;
    virtual IoResult<std::vector<ObjectInfo>> list() = 0;
    virtual Usage usage() = 0;
    // Sets the modified time to now; an absent object is no error.
    virtual IoResult<void> touch(const ObjectId& id) = 0;
    // Makes every pending object durable; stores without pending objects
    // have nothing to do.
    virtual IoResult<void> sync() { return {}; }
    virtual bool pending(const ObjectId&) { return false; }
};

enum class FlushMode : std::uint8_t {
    // Every new object is flushed before it is linked into place.
    Eager = 0,
    // New objects wait in tmp, unflushed, until sync links them in batches.
    Deferred = 1,
    // Nothing is flushed; objects are linked at once.
    Never = 2,
};

// A put that leaves this many objects pending and taken by no batch hands
// them to a flush thread as a batch of their own, beside the batches and
// syncs already under way, and goes on.
inline constexpr std::size_t SYNC_THRESHOLD = 256;
// A put that finds this many objects not yet settled waits for the batches
// under way, so writers cannot outrun the disk without bound.
inline constexpr std::size_t SYNC_BACKLOG = 4 * SYNC_THRESHOLD;
// Temp files are spread over this many folders in tmp, named by two hex
// digits: flushes of new files in one folder wait for each other there.
inline constexpr std::size_t TEMP_FOLDERS = 64;
// Flush threads of one sync at most, up to FLUSHES_PER_THREAD times as
// many paths; beyond that one thread for every FLUSHES_PER_THREAD paths,
// up to MOST_FLUSH_THREADS: the disk takes many flushes at once, and 16 at
// a time kept it at half its pace.
inline constexpr std::size_t MAX_FLUSH_THREADS = 16;
inline constexpr std::size_t FLUSHES_PER_THREAD = 4;
inline constexpr std::size_t MOST_FLUSH_THREADS = 64;
// A sync links a batch of at least this many objects on the flush threads,
// in runs as it flushes them: one thread linking and deleting temp names
// one after another took as long as the batch's flush on a busy machine.
inline constexpr std::size_t LINK_THREADS_FROM = 128;

// What put_hashed is told is checked in builds with assertions on: a
// caller that names bytes wrongly is a broken invariant there.
void check_hashed(const ObjectId& id, std::span<const std::uint8_t> bytes);

// Run lengths of the flush scheme for n paths: t = min(n, max(16, n / 4
// rounded up), 64) runs' worth of ceil(n / t) each, the last possibly
// shorter.
std::vector<std::size_t> flush_runs(std::size_t n);

class FsStore final : public ObjectStore {
  public:
    using Path = std::filesystem::path;
    using FileOps = velkaron_platform::file_ops::FileOps;

    // Creates root/objects, empties root/tmp, and counts what objects holds.
    static IoResult<std::unique_ptr<FsStore>> open(
        const Path& root, FlushMode mode,
        FileOps& ops = velkaron_platform::file_ops::system_ops());
    // Syncs and ignores the outcome.
    ~FsStore() override;
    FsStore(const FsStore&) = delete;
    FsStore& operator=(const FsStore&) = delete;

    IoResult<bool> has(const ObjectId& id) override;
    IoResult<std::optional<Bytes>> get(const ObjectId& id) override;
    IoResult<bool> put(const ObjectId& id, std::span<const std::uint8_t> bytes) override;
    IoResult<bool> put_hashed(const ObjectId& id, std::span<const std::uint8_t> bytes) override;
    IoResult<bool> remove(const ObjectId& id) override;
    IoResult<std::vector<ObjectInfo>> list() override;
    Usage usage() override;
    IoResult<void> touch(const ObjectId& id) override;
    IoResult<void> sync() override;
    bool pending(const ObjectId& id) override;

    bool has_pending();
    // Returns once no batch that puts handed to the flush threads is under
    // way: what they flushed is linked, the names waiting for a flush of
    // names.
    void wait_for_batches();
    // Called, outside the store's locks, each time an object starts to wait
    // for its flush with none waiting before it, and each time names start
    // to wait for a flush of names with none waiting before them (a batch a
    // put handed over may link the last pending object): a flusher sleeps
    // until then. Set before the store is shared.
    void on_pending(std::function<void()> first) { on_pending_ = std::move(first); }
    // Whether names linked by a sync that the 256th put forced still wait
    // for their folders' flush (done by the next sync asked for).
    bool names_waiting() const { return names_waiting_.load(); }
    // How many objects this store has removed since it opened: a reader
    // that found objects present can tell whether any may have gone since.
    std::uint64_t removals() const { return removals_.load(); }
    // root/objects/AB/CD/<64 hex digits>.
    Path path_of(const ObjectId& id) const;
    const Path& root() const { return root_; }
    FlushMode mode() const { return mode_; }

  private:
    FsStore(Path root, FlushMode mode, FileOps& ops);

    // put once the bytes are known to hash to the id.
    IoResult<bool> put_checked(const ObjectId& id, std::span<const std::uint8_t> bytes);
    IoResult<Path> write_temp(std::span<const std::uint8_t> bytes, bool flush);
    // Makes the object's folder unless this store saw it before: true when
    // this call made it, so no object can lie in it yet.
    IoResult<bool> make_folder(const ObjectId& id, const Path& folder);
    // True when the link made the final file, false when it was there.
    IoResult<bool> link_into_place(const Path& temp, const Path& final_path);
    IoResult<void> walk(const std::function<void(const ObjectId&, const velkaron_platform::file_ops::Metadata&)>& visit);
    // `lost`, when given, marks each path whose flush (or close) failed:
    // Linux drops the pages such a flush did not write, and answers the
    // next flush of the file with success.
    IoResult<void> flush_paths(const std::vector<Path>& paths, bool directories,
                               std::vector<std::uint8_t>* lost = nullptr);
    // A pending object taken by one batch: no other batch flushes or links
    // it while that one is under way.
    struct Taken {
        ObjectId id{};
        Path temp;
        std::uint64_t order = 0;
        bool damaged = false;
    };
    using Batch = std::vector<Taken>;
    // With mutex_ held: takes every pending object no batch has taken.
    Batch take_untaken();
    // Flushes and links a batch taken by this thread; the folders of the
    // names it links wait for a flush of names. Then its objects are
    // settled (linked, found stored, or removed) or, after a failure, given
    // back to be taken again, and the syncs waiting are told.
    // A failed batch reports the first failure; objects whose flush failed
    // are written again to new temp files from their bytes read back (and
    // checked against their ids) before the next batch flushes them.
    IoResult<void> run_batch(Batch batch);
    // Writes the damaged objects of a batch again; one whose bytes no longer
    // hash to its id is given back, to wait for a put of it, and its
    // failure returned.
    IoResult<void> rewrite_damaged(Batch& batch);
    // With mutex_ held: the objects of a batch still pending as it took
    // them are untaken again; `lost` (when not empty) marks the damaged.
    void give_back(const Batch& batch, const std::vector<std::uint8_t>& lost);
    // With mutex_ held by `lock`, for a put: hands what is untaken to a
    // flush thread once there is a batch's worth, and waits while the
    // backlog is full. Objects a failed batch gave back, with no batch
    // under way to wait for, are flushed here and the failure returned.
    IoResult<void> keep_up(std::unique_lock<std::mutex>& lock);
    IoResult<void> link_batch(const Batch& batch, std::vector<Path>& linked);
    // run_batch's links of a large batch, on the flush threads: each
    // object under its own link lock, the store's mutex held only to look
    // at the pending entry and to take it out. The names linked go into
    // `linked`.
    IoResult<void> link_in_runs(const Batch& batch, std::vector<Path>& linked);
    // Flushes the folder of a name a put made or replaced; takes mutex_,
    // then dirs_mutex_, with no lock held on the call.
    void flush_name(const Path& final_path);
    // The folders of these new names wait for a flush of names.
    void wait_for_folders(const std::vector<Path>& linked);
    // Flushes the folders of every name left waiting, once a flush of names
    // already running has ended. Takes names_mutex_, with no other lock
    // held.
    IoResult<void> flush_waiting_names();
    // A leaf folder this store made (`top_too`: its first-level folder may
    // be new as well; `again`: made again after being taken away): its own
    // name is new in its parent, which is flushed with the next names below.
    void folder_made(std::size_t leaf, bool top_too, bool again);
    void discard(const Path& path);
    void discard_all(const std::vector<Path>& paths);

    Path root_;
    Path objects_;
    Path tmp_;
    FlushMode mode_;
    FileOps& ops_;
    std::atomic<std::uint64_t> objects_count_{0};
    std::atomic<std::uint64_t> bytes_count_{0};
    std::atomic<std::uint64_t> temp_counter_{0};
    // One bit for each of the 65,536 object folders seen to exist.
    std::array<std::atomic<std::uint64_t>, 1024> known_folders_{};
    // Guards pending_ and the batches' bookkeeping below it.
    std::mutex mutex_;
    // An object written to its temp file and not linked yet: its place in
    // the order of puts (a sync waits for every object put before its call,
    // whichever batch takes it), and whether a batch under way has taken it.
    struct Pending {
        Path temp;
        std::uint64_t order = 0;
        bool taken = false;
        // The temp file's flush failed: what the disk holds of it is
        // unknown, and a flush again would answer success all the same.
        bool damaged = false;
    };
    std::unordered_map<ObjectId, Pending, IdHash> pending_;
    std::function<void()> on_pending_;
    std::uint64_t next_order_ = 0;
    // The orders of objects not settled yet: pending, or linked by a batch
    // whose names do not wait for a flush of names yet.
    std::set<std::uint64_t> unsettled_;
    // How many pending objects no batch has taken.
    std::size_t untaken_ = 0;
    // Batches that puts handed to the flush threads, not yet ended.
    std::size_t handed_ = 0;
    // Told whenever a batch ends or a pending object is removed.
    std::condition_variable settled_;
    // The failure of a batch a put handed over, for the next sync to report.
    std::optional<IoError> unreported_;
    // A batch a put handed over failed, and no put's own flush has worked
    // since: puts flush on their own threads and return the failure,
    // rather than hand the same objects over again and again.
    bool handing_failed_ = false;
    // One flush of names at a time, so that a sync that finds none waiting
    // still waits for one running with its objects' names in it. Never
    // taken by a batch: a put's batch never waits for the names.
    std::mutex names_mutex_;
    // Held by a remove and by a link made without mutex_, for the ids they
    // fall on, so that a pending object is never removed while it is being
    // linked. Lock order: a link lock, then mutex_.
    std::array<std::mutex, 64> link_locks_;
    std::mutex& link_lock(const ObjectId& id) { return link_locks_[id[2] % link_locks_.size()]; }
    // Guards what follows; held for no file call. Lock order: mutex_, then
    // dirs_mutex_; names_mutex_, then dirs_mutex_.
    std::mutex dirs_mutex_;
    // Leaf folders (by their 16-bit number) that got a name not yet flushed.
    std::set<std::uint16_t> waiting_leaves_;
    // Whether a leaf's own name in its parent, and a first-level folder's
    // in objects, is known to be on disk: flushed by this store since it
    // was last made. Unknown ones are flushed with the names below them.
    std::vector<bool> leaf_named_ = std::vector<bool>(65536, false);
    std::vector<bool> top_named_ = std::vector<bool>(256, false);
    // Counts folders made again after being taken away: a flush of names
    // that saw another count marks nothing as known.
    std::uint64_t remade_ = 0;
    // Whether objects' own name in the root, and the root's in its parent,
    // are known to be on disk: open may just have made them.
    bool root_named_ = false;
    std::atomic<bool> names_waiting_{false};
    std::atomic<std::uint64_t> removals_{0};
    // Batches' flushes and a flush of names beside them: two at full width,
    // and the callers' own threads for more.
    FlushPool flushers_{2 * MOST_FLUSH_THREADS};
};

class MemStore final : public ObjectStore {
  public:
    MemStore() = default;

    IoResult<bool> has(const ObjectId& id) override;
    IoResult<std::optional<Bytes>> get(const ObjectId& id) override;
    IoResult<bool> put(const ObjectId& id, std::span<const std::uint8_t> bytes) override;
    IoResult<bool> put_hashed(const ObjectId& id, std::span<const std::uint8_t> bytes) override;
    IoResult<bool> remove(const ObjectId& id) override;
    IoResult<std::vector<ObjectInfo>> list() override;
    Usage usage() override;
    IoResult<void> touch(const ObjectId& id) override;

  private:
    IoResult<bool> put_checked(const ObjectId& id, std::span<const std::uint8_t> bytes);

    struct Entry {
        Bytes bytes;
        std::int64_t modified_ns = 0;
    };
    std::shared_mutex mutex_;
    std::unordered_map<ObjectId, Entry, IdHash> objects_;
};

// ---- the daemon's jobs around its one FsStore, as blocking calls ----

// "cannot flush stored objects: " and the error, the warning of a failed flush.
std::string flush_warning(const IoError& error);

// One pass of the periodic flush: sync when anything is pending.
IoResult<void> flush_if_pending(FsStore& store);

// Before serving `ids`: one sync at the first id still pending. On failure
// the caller logs flush_warning and serves nothing.
IoResult<void> flush_before_serving(FsStore& store, std::span<const ObjectId> ids);

// Puts each fetched object in order; the first failure ends the job. The
// ids of all items, in order, new or not.
IoResult<std::vector<ObjectId>> store_fetched(
    ObjectStore& store, std::span<const std::pair<ObjectId, Bytes>> objects);

// Syncs and hands the fetch's results back with the sync's outcome.
template <class T>
std::pair<IoResult<void>, T> flush_after_fetch(ObjectStore& store, T results) {
    return {store.sync(), std::move(results)};
}

}  // namespace velkaron_blob::store
