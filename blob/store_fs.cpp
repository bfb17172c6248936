// FsStore: objects as files under root/objects/AB/CD/<hex>, new ones
// written through temp files in root/tmp.
//
// Durability order of a deferred object: its bytes are flushed before its
// name is linked; its folder (and, while their own names may not be on disk,
// the folders above) is flushed after the link and before any sync whose
// call came after its put returns. Batches of pending objects are flushed
// and linked side by side; each object is taken by one batch at a time.
// Locks: a link lock, then mutex_, then dirs_mutex_; names_mutex_, then
// dirs_mutex_; no lock of the store is held while a batch is handed to the
// flush threads or while a sync flushes names.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "blob/convergent.hpp"
#include "blob/reference.hpp"
#include "blob/store.hpp"
#include "crypto/random.hpp"
#include "encoding/error.hpp"

namespace velkaron_blob::store {

namespace fo = velkaron_platform::file_ops;
using error::IoKind;

namespace {

bool is_not_found(const std::error_code& code) {
    return code == std::errc::no_such_file_or_directory;
}

// The leaf folder an object lies in: its first two bytes.
std::size_t leaf_of(const ObjectId& id) {
    return (std::size_t{id[0]} << 8) | id[1];
}

std::string two_digits(std::size_t byte) {
    static constexpr std::string_view DIGITS = "0123456789abcdef";
    return {DIGITS[(byte >> 4) & 0xf], DIGITS[byte & 0xf]};
}

IoError os_error(const std::error_code& code, std::string_view what, const fo::Path& path) {
    return IoError::from_os(code, std::string(what) + " " + path.string());
}

// The id a file name stands for: exactly 64 lowercase hex digits.
std::optional<ObjectId> id_of_name(std::string_view name) {
    if (name.size() != 64) return std::nullopt;
    ObjectId id{};
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = name[i];
        std::uint8_t v = 0;
        if (c >= '0' && c <= '9') {
            v = static_cast<std::uint8_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v = static_cast<std::uint8_t>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        id[i / 2] = static_cast<std::uint8_t>(id[i / 2] | (i % 2 == 0 ? v << 4 : v));
    }
    return id;
}

// A batch's failure when its flushes and links worked and only objects
// whose bytes a failed flush lost were left pending: what rewrite_damaged
// reports of them.
bool lost_only(const IoError& e) {
    return e.kind() == IoKind::InvalidData;
}

}  // namespace

void check_hashed([[maybe_unused]] const ObjectId& id, [[maybe_unused]] std::span<const std::uint8_t> bytes) {
#ifndef NDEBUG
    if (object_id(bytes) != id) velkaron_encoding::error::broken_invariant("put_hashed: the bytes do not hash to the id");
#endif
}

std::vector<std::size_t> flush_runs(std::size_t n) {
    std::vector<std::size_t> runs;
    if (n == 0) return runs;
    const std::size_t wide = (n + FLUSHES_PER_THREAD - 1) / FLUSHES_PER_THREAD;
    const std::size_t threads = std::min({n, std::max(MAX_FLUSH_THREADS, wide), MOST_FLUSH_THREADS});
    const std::size_t each = (n + threads - 1) / threads;
    for (std::size_t done = 0; done < n; done += each) runs.push_back(std::min(each, n - done));
    return runs;
}

FsStore::FsStore(Path root, FlushMode mode, FileOps& ops)
    : root_(std::move(root)), objects_(root_ / "objects"), tmp_(root_ / "tmp"), mode_(mode),
      ops_(ops) {}

FsStore::~FsStore() {
    (void)sync();
    // The flush threads' batches end before what they use goes.
    wait_for_batches();
}

IoResult<std::unique_ptr<FsStore>> FsStore::open(const Path& root, FlushMode mode, FileOps& ops) {
    std::unique_ptr<FsStore> store(new FsStore(root, mode, ops));
    if (auto made = fo::create_directories(ops, store->objects_); !made) {
        return std::unexpected(os_error(made.error(), "cannot create", store->objects_));
    }
    // What an earlier run left pending never reached objects: it goes.
    if (ops.stat(store->tmp_, false)) {
        if (auto gone = fo::remove_all(ops, store->tmp_); !gone) {
            return std::unexpected(os_error(gone.error(), "cannot empty", store->tmp_));
        }
    }
    if (auto made = fo::create_directories(ops, store->tmp_); !made) {
        return std::unexpected(os_error(made.error(), "cannot create", store->tmp_));
    }
    for (std::size_t i = 0; i < TEMP_FOLDERS; ++i) {
        const Path folder = store->tmp_ / two_digits(i);
        if (auto made = ops.mkdir(folder, 0700); !made) {
            return std::unexpected(os_error(made.error(), "cannot create", folder));
        }
    }
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
    auto walked = store->walk([&](const ObjectId&, const fo::Metadata& meta) {
        objects += 1;
        bytes += meta.size;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    store->objects_count_ = objects;
    store->bytes_count_ = bytes;
    return store;
}

IoResult<void> FsStore::walk(
    const std::function<void(const ObjectId&, const fo::Metadata&)>& visit) {
    auto first = ops_.list(objects_);
    if (!first) return std::unexpected(os_error(first.error(), "cannot list", objects_));
    for (const fo::DirEntry& a : *first) {
        if (a.metadata.type != fo::FileType::Directory) continue;
        const Path level1 = objects_ / a.name;
        auto second = ops_.list(level1);
        if (!second) return std::unexpected(os_error(second.error(), "cannot list", level1));
        for (const fo::DirEntry& b : *second) {
            if (b.metadata.type != fo::FileType::Directory) continue;
            const Path level2 = level1 / b.name;
            auto files = ops_.list(level2);
            if (!files) return std::unexpected(os_error(files.error(), "cannot list", level2));
            for (const fo::DirEntry& f : *files) {
                if (auto id = id_of_name(f.name)) visit(*id, f.metadata);
            }
        }
    }
    return {};
}

FsStore::Path FsStore::path_of(const ObjectId& id) const {
    const std::string hex = reference::hex(id);
    return objects_ / hex.substr(0, 2) / hex.substr(2, 2) / hex;
}

void FsStore::discard(const Path& path) {
    (void)ops_.unlink(path);
}

void FsStore::discard_all(const std::vector<Path>& paths) {
    for (const Path& path : paths) discard(path);
}

IoResult<FsStore::Path> FsStore::write_temp(std::span<const std::uint8_t> bytes, bool flush) {
    std::array<std::uint8_t, 8> random{};
    velkaron_crypto::random::fill_random(random);
    std::uint64_t r = 0;
    for (int i = 7; i >= 0; --i) r = (r << 8) | random[static_cast<std::size_t>(i)];
    const std::uint64_t number = temp_counter_.fetch_add(1);
    // Spread over folders of their own: a new file's first flush also
    // writes its folder, and flushes of one folder's files wait for each
    // other there.
    const Path path = tmp_ / two_digits(number % TEMP_FOLDERS) /
                      (std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" + std::to_string(number) + "-" +
                       std::to_string(r));
    auto fd = ops_.create_exclusive(path, 0600);
    if (!fd) return std::unexpected(os_error(fd.error(), "cannot create", path));
    fo::Fd file(ops_, *fd);
    auto fail = [&](IoError e) -> IoResult<Path> {
        (void)file.close();
        discard(path);
        return std::unexpected(std::move(e));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ops_.write(file.get(), bytes.subspan(done));
        if (!n) {
            if (n.error() == std::errc::interrupted) continue;
            return fail(os_error(n.error(), "cannot write", path));
        }
        if (*n == 0) return fail(IoError(IoKind::WriteZero, "failed to write whole buffer"));
        done += *n;
    }
    if (flush) {
        if (auto synced = ops_.fsync(file.get()); !synced) {
            return fail(os_error(synced.error(), "cannot flush", path));
        }
    }
    if (auto closed = file.close(); !closed) {
        discard(path);
        return std::unexpected(os_error(closed.error(), "cannot close", path));
    }
    return path;
}

IoResult<bool> FsStore::make_folder(const ObjectId& id, const Path& folder) {
    const std::size_t leaf = leaf_of(id);
    std::atomic<std::uint64_t>& word = known_folders_[leaf / 64];
    const std::uint64_t bit = std::uint64_t{1} << (leaf % 64);
    if ((word.load(std::memory_order_relaxed) & bit) != 0) return false;
    auto made = ops_.mkdir(folder, 0700);
    bool fresh = made.has_value();
    if (!made && made.error() != std::errc::file_exists) {
        if (auto all = fo::create_directories(ops_, folder); !all) {
            return std::unexpected(os_error(all.error(), "cannot create", folder));
        }
        // Made here or by a put beside this one: the final name is looked at.
        fresh = false;
        folder_made(leaf, true, false);
    } else if (!made) {
        auto meta = ops_.stat(folder, true);
        if (!meta || meta->type != fo::FileType::Directory) {
            return std::unexpected(os_error(meta ? std::make_error_code(std::errc::file_exists) : meta.error(),
                                            "cannot create", folder));
        }
    }
    if (fresh) folder_made(leaf, false, false);
    word.fetch_or(bit, std::memory_order_relaxed);
    return fresh;
}

void FsStore::folder_made(std::size_t leaf, bool top_too, bool again) {
    std::lock_guard lock(dirs_mutex_);
    leaf_named_[leaf] = false;
    if (top_too) top_named_[leaf >> 8] = false;
    if (again) {
        remade_ += 1;
        root_named_ = false;
    }
}

IoResult<bool> FsStore::link_into_place(const Path& temp, const Path& final_path) {
    auto linked = ops_.link(temp, final_path);
    // A folder gone since the put (taken away from outside) is made again.
    if (!linked && is_not_found(linked.error()) && ops_.stat(temp, false)) {
        if (auto made = fo::create_directories(ops_, final_path.parent_path()); !made) {
            return std::unexpected(os_error(made.error(), "cannot create", final_path.parent_path()));
        }
        if (auto id = id_of_name(final_path.filename().string())) folder_made(leaf_of(*id), true, true);
        linked = ops_.link(temp, final_path);
    }
    if (linked) return true;
    const IoKind kind = error::io_kind_of(linked.error());
    if (kind == IoKind::AlreadyExists) return false;
    // File systems without hard links refuse with these.
    if (kind == IoKind::PermissionDenied || kind == IoKind::Unsupported) {
        if (auto moved = ops_.rename(temp, final_path); !moved) {
            return std::unexpected(os_error(moved.error(), "cannot move into place", final_path));
        }
        return true;
    }
    return std::unexpected(os_error(linked.error(), "cannot link", final_path));
}

IoResult<bool> FsStore::has(const ObjectId& id) {
    if (pending(id)) return true;
    const Path path = path_of(id);
    auto meta = ops_.stat(path, false);
    if (meta) return true;
    if (is_not_found(meta.error())) return false;
    return std::unexpected(os_error(meta.error(), "cannot read", path));
}

IoResult<std::optional<Bytes>> FsStore::get(const ObjectId& id) {
    std::optional<Path> temp;
    for (;;) {
        bool damaged = false;
        {
            std::lock_guard lock(mutex_);
            auto it = pending_.find(id);
            // Written again to a new temp file meanwhile: read from there.
            if (it == pending_.end() || (temp && it->second.temp == *temp)) break;
            temp = it->second.temp;
            damaged = it->second.damaged;
        }
        auto bytes = fo::read_file(ops_, *temp);
        // After a failed flush the file may no longer hold the object.
        if (bytes && damaged && object_id(*bytes) != id) {
            return std::unexpected(IoError(IoKind::InvalidData, "the bytes of object " + reference::hex(id) +
                                                                    " were lost to a failed flush"));
        }
        if (bytes) return std::optional<Bytes>(std::move(*bytes));
        // A sync may have linked it meanwhile.
        if (!is_not_found(bytes.error())) {
            return std::unexpected(os_error(bytes.error(), "cannot read", *temp));
        }
    }
    const Path path = path_of(id);
    // A read leaves the access time alone: the touch is what marks use, and
    // a first read after a write or a touch would otherwise dirty the inode
    // a second time. O_NOATIME is the owner's alone.
    auto bytes = fo::read_file(ops_, path, O_NOATIME);
    if (!bytes && bytes.error() == std::errc::operation_not_permitted) bytes = fo::read_file(ops_, path);
    if (bytes) return std::optional<Bytes>(std::move(*bytes));
    if (is_not_found(bytes.error())) return std::optional<Bytes>();
    return std::unexpected(os_error(bytes.error(), "cannot read", path));
}

IoResult<bool> FsStore::put(const ObjectId& id, std::span<const std::uint8_t> bytes) {
    if (object_id(bytes) != id) return std::unexpected(IoError(IoKind::InvalidData, std::string(WRONG_HASH)));
    return put_checked(id, bytes);
}

IoResult<bool> FsStore::put_hashed(const ObjectId& id, std::span<const std::uint8_t> bytes) {
    check_hashed(id, bytes);
    return put_checked(id, bytes);
}

IoResult<bool> FsStore::put_checked(const ObjectId& id, std::span<const std::uint8_t> bytes) {
    {
        // A pending object whose bytes a failed flush may have lost is made
        // again from these.
        std::lock_guard lock(mutex_);
        if (auto it = pending_.find(id); it != pending_.end() && !it->second.damaged) return false;
    }
    const Path final_path = path_of(id);
    auto folder = make_folder(id, final_path.parent_path());
    if (!folder) return std::unexpected(std::move(folder.error()));
    // A folder this call made holds nothing yet.
    fo::Result<fo::Metadata> existing = std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    if (!*folder) existing = ops_.stat(final_path, false);
    if (!existing && !is_not_found(existing.error())) {
        return std::unexpected(os_error(existing.error(), "cannot read", final_path));
    }
    if (!existing) {
        auto temp = write_temp(bytes, mode_ == FlushMode::Eager);
        if (!temp) return std::unexpected(std::move(temp.error()));
        if (mode_ != FlushMode::Deferred) {
            auto linked = link_into_place(*temp, final_path);
            // After a hard link the object has two names; after the rename
            // fallback the temp name is already gone.
            discard(*temp);
            if (!linked) return std::unexpected(std::move(linked.error()));
            if (!*linked) return false;
            objects_count_.fetch_add(1);
            bytes_count_.fetch_add(bytes.size());
            // The new name survives a crash only once its folder is flushed.
            if (mode_ == FlushMode::Eager) flush_name(final_path);
            return true;
        }
        std::size_t pending_count = 0;
        {
            std::unique_lock lock(mutex_);
            if (auto it = pending_.find(id); it != pending_.end() && it->second.damaged && !it->second.taken) {
                Path old = std::exchange(it->second.temp, *temp);
                it->second.damaged = false;
                lock.unlock();
                discard(old);
                return false;
            }
            if (pending_.contains(id) || ops_.stat(final_path, false)) {
                lock.unlock();
                discard(*temp);
                return false;
            }
            const std::uint64_t order = next_order_++;
            pending_.emplace(id, Pending{*temp, order});
            unsettled_.insert(order);
            untaken_ += 1;
            pending_count = pending_.size();
        }
        objects_count_.fetch_add(1);
        bytes_count_.fetch_add(bytes.size());
        if (pending_count == 1 && on_pending_) on_pending_();
        std::unique_lock lock(mutex_);
        if (auto kept = keep_up(lock); !kept) return std::unexpected(std::move(kept.error()));
        return true;
    }
    if (existing->size == bytes.size()) {
        (void)touch(id);
        return false;
    }
    // Another size: the file is damaged and is replaced.
    auto temp = write_temp(bytes, mode_ != FlushMode::Never);
    if (!temp) return std::unexpected(std::move(temp.error()));
    if (auto moved = ops_.rename(*temp, final_path); !moved) {
        discard(*temp);
        return std::unexpected(os_error(moved.error(), "cannot replace", final_path));
    }
    bytes_count_.fetch_add(bytes.size());
    bytes_count_.fetch_sub(existing->size);
    if (mode_ != FlushMode::Never) flush_name(final_path);
    return false;
}

// The object is in place under its name, so a put that finds it answers as
// it would for any stored object; a failed flush of its folder leaves the
// name for the next sync to flush again, and to report.
void FsStore::flush_name(const Path& final_path) {
    const Path folder = final_path.parent_path();
    auto flushed = fo::flush_directory(ops_, folder);
    if (flushed) return;
    {
        std::lock_guard lock(mutex_);
        if (!unreported_) unreported_ = os_error(flushed.error(), "cannot flush", folder);
    }
    wait_for_folders({final_path});
}

IoResult<bool> FsStore::remove(const ObjectId& id) {
    // A sync linking this object waits, or is waited for.
    std::lock_guard linking(link_lock(id));
    {
        std::lock_guard lock(mutex_);
        if (auto it = pending_.find(id); it != pending_.end()) {
            auto meta = ops_.stat(it->second.temp, true);
            const std::uint64_t size = meta ? meta->size : 0;
            discard(it->second.temp);
            // Nothing left to wait for; a batch that took it finds it gone.
            if (!it->second.taken) untaken_ -= 1;
            unsettled_.erase(it->second.order);
            pending_.erase(it);
            settled_.notify_all();
            removals_.fetch_add(1);
            objects_count_.fetch_sub(1);
            bytes_count_.fetch_sub(size);
            return true;
        }
    }
    const Path path = path_of(id);
    auto meta = ops_.stat(path, false);
    if (!meta) {
        if (is_not_found(meta.error())) return false;
        return std::unexpected(os_error(meta.error(), "cannot read", path));
    }
    if (auto gone = ops_.unlink(path); !gone) {
        if (is_not_found(gone.error())) return false;
        return std::unexpected(os_error(gone.error(), "cannot delete", path));
    }
    removals_.fetch_add(1);
    objects_count_.fetch_sub(1);
    bytes_count_.fetch_sub(meta->size);
    if (mode_ == FlushMode::Eager) (void)fo::flush_directory(ops_, path.parent_path());
    return true;
}

IoResult<std::vector<ObjectInfo>> FsStore::list() {
    std::vector<std::pair<ObjectId, Path>> pending_copy;
    {
        std::lock_guard lock(mutex_);
        pending_copy.reserve(pending_.size());
        for (const auto& [id, p] : pending_) pending_copy.emplace_back(id, p.temp);
    }
    std::vector<ObjectInfo> out;
    std::unordered_set<ObjectId, IdHash> seen;
    auto walked = walk([&](const ObjectId& id, const fo::Metadata& meta) {
        out.push_back(ObjectInfo{id, meta.size, meta.modified_ns});
        if (!pending_copy.empty()) seen.insert(id);
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    for (const auto& [id, temp] : pending_copy) {
        if (seen.contains(id)) continue;
        if (auto meta = ops_.stat(temp, true)) out.push_back(ObjectInfo{id, meta->size, meta->modified_ns});
    }
    return out;
}

Usage FsStore::usage() {
    return Usage{objects_count_.load(), bytes_count_.load()};
}

IoResult<void> FsStore::touch(const ObjectId& id) {
    if (pending(id)) return {};
    const Path path = path_of(id);
    auto touched = ops_.touch(path);
    if (touched || is_not_found(touched.error())) return {};
    return std::unexpected(os_error(touched.error(), "cannot touch", path));
}

bool FsStore::pending(const ObjectId& id) {
    std::lock_guard lock(mutex_);
    return pending_.contains(id);
}

bool FsStore::has_pending() {
    std::lock_guard lock(mutex_);
    return !pending_.empty();
}

// A sync waits for every object put before its call: it takes what no
// batch has taken, flushes and links it, and waits for the batches under way
// (of other syncs, or of puts past the threshold) to settle the rest; one
// that failed gives its objects back, and the sync takes them then. Once
// none is left, it flushes the folders that got a name, one flush of names
// at a time, so that every name it covers is on disk before it returns. A
// folder's parent is flushed only while the folder's own name may not be on
// disk yet. Batches run beside each other and beside a flush of names:
// writers never wait for folders, and the disk gets many flushes at once.
IoResult<void> FsStore::sync() {
    std::unique_lock lock(mutex_);
    const std::uint64_t before = next_order_;
    for (;;) {
        if (unsettled_.empty() || *unsettled_.begin() >= before) break;
        Batch batch = take_untaken();
        if (batch.empty()) {
            settled_.wait(lock);
            continue;
        }
        lock.unlock();
        if (auto linked = run_batch(std::move(batch)); !linked) {
            lock.lock();
            unreported_.reset();
            return linked;
        }
        lock.lock();
    }
    lock.unlock();
    auto names = flush_waiting_names();
    lock.lock();
    // A batch a put handed over failed since the last sync: reported here
    // even when this sync made its objects durable since.
    std::optional<IoError> handed = std::exchange(unreported_, std::nullopt);
    if (!names) return names;
    if (handed) return std::unexpected(std::move(*handed));
    return {};
}

IoResult<void> FsStore::keep_up(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (untaken_ >= SYNC_THRESHOLD && !handing_failed_) {
            // Flushed and linked on a flush thread, beside the batches under
            // way: the put goes on making objects meanwhile.
            auto batch = std::make_shared<Batch>(take_untaken());
            handed_ += 1;
            lock.unlock();
            flushers_.post([this, batch] {
                // A failure gives the objects back for the next batch to
                // take, and is kept for the next sync to report.
                auto outcome = run_batch(std::move(*batch));
                std::lock_guard done(mutex_);
                handed_ -= 1;
                if (!outcome) {
                    // A lost object alone says nothing of the disk: puts
                    // go on handing batches over.
                    if (!lost_only(outcome.error())) handing_failed_ = true;
                    unreported_ = std::move(outcome.error());
                }
                settled_.notify_all();
            });
            lock.lock();
            continue;
        }
        const bool full = unsettled_.size() >= SYNC_BACKLOG;
        const bool due = untaken_ >= SYNC_THRESHOLD;
        if (!full && !due) return {};
        if (untaken_ > 0 && (due || handed_ == 0)) {
            // After a handed batch failed, or given back by failed batches
            // with nothing under way to wait for: flushed here, and a failure
            // is this put's.
            Batch batch = take_untaken();
            lock.unlock();
            auto linked = run_batch(std::move(batch));
            lock.lock();
            // A lost object is every sync's failure until a put makes it
            // again, not this put's, whose own object is fine; the put
            // returns rather than meet it again at a full backlog.
            if (!linked && !lost_only(linked.error())) return linked;
            handing_failed_ = false;
            if (!linked) return {};
            continue;
        }
        if (!full) return {};
        settled_.wait(lock);
    }
}

void FsStore::wait_for_batches() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [&] { return handed_ == 0; });
}

FsStore::Batch FsStore::take_untaken() {
    Batch batch;
    if (untaken_ == 0) return batch;
    batch.reserve(untaken_);
    for (auto& [id, p] : pending_) {
        if (p.taken) continue;
        p.taken = true;
        batch.push_back(Taken{id, p.temp, p.order, p.damaged});
    }
    untaken_ = 0;
    return batch;
}

IoResult<void> FsStore::flush_waiting_names() {
    std::lock_guard one(names_mutex_);
    std::set<std::uint16_t> leaves;
    std::vector<Path> dirs;
    std::uint64_t remade = 0;
    {
        std::lock_guard lock(dirs_mutex_);
        if (waiting_leaves_.empty()) return {};
        leaves.swap(waiting_leaves_);
        names_waiting_ = false;
        remade = remade_;
        // Each folder once: the leaves with a new name, then the parents of
        // those whose own name may not be on disk yet, then objects itself.
        std::set<std::size_t> tops;
        bool objects = false;
        for (const std::uint16_t leaf : leaves) {
            dirs.push_back(objects_ / two_digits(leaf >> 8) / two_digits(leaf & 0xff));
            if (!leaf_named_[leaf]) tops.insert(leaf >> 8);
            if (!top_named_[leaf >> 8]) objects = true;
        }
        for (const std::size_t top : tops) dirs.push_back(objects_ / two_digits(top));
        if (objects) dirs.push_back(objects_);
        if (!root_named_) {
            dirs.push_back(root_);
            if (root_.has_parent_path()) dirs.push_back(root_.parent_path());
        }
    }
    auto flushed = flush_paths(dirs, true);
    std::lock_guard lock(dirs_mutex_);
    if (!flushed) {
        // They wait for the next sync, with whatever came meanwhile.
        waiting_leaves_.merge(leaves);
        names_waiting_ = true;
        return flushed;
    }
    if (remade == remade_) {
        root_named_ = true;
        for (const std::uint16_t leaf : leaves) {
            leaf_named_[leaf] = true;
            top_named_[leaf >> 8] = true;
        }
    }
    return {};
}

IoResult<void> FsStore::run_batch(Batch batch) {
    IoResult<void> rewritten = rewrite_damaged(batch);
    std::vector<Path> temps;
    temps.reserve(batch.size());
    for (const Taken& t : batch) temps.push_back(t.temp);
    // Each object's own file, never the whole file system: that would also
    // write out every other dirty file on it (a staging file of a GiB that
    // these objects were just made from) and wait for whatever other
    // programs left dirty. Measured on 16,384 objects of 64 KiB: one flush
    // of the file system before the links and one after took 2.8 s against
    // 3.7-3.9 s for a flush of each file and each of 14,500 folders, but
    // 4.5-4.9 s against 3.9-4.5 s with a GiB of another file left dirty.
    std::vector<std::uint8_t> lost(temps.size(), 0);
    auto done = flush_paths(temps, false, &lost);
    std::vector<Path> linked_paths;
    if (done) done = link_batch(batch, linked_paths);
    // Names linked before a failure are stored all the same. Their folders
    // wait for a flush of names before the objects count as settled, so a
    // sync that sees them settled finds their folders waiting, or in a
    // flush of names under way.
    wait_for_folders(linked_paths);
    {
        std::lock_guard lock(mutex_);
        give_back(batch, lost);
        for (const Taken& t : batch) {
            if (!pending_.contains(t.id) || pending_.at(t.id).order != t.order) unsettled_.erase(t.order);
        }
    }
    settled_.notify_all();
    if (!done) return done;
    return rewritten;
}

void FsStore::give_back(const Batch& batch, const std::vector<std::uint8_t>& lost) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Taken& t = batch[i];
        auto it = pending_.find(t.id);
        if (it == pending_.end() || it->second.order != t.order || !it->second.taken) continue;
        // Not linked: pending still, for the next batch to take.
        it->second.taken = false;
        if (!lost.empty() && lost[i] != 0) it->second.damaged = true;
        untaken_ += 1;
    }
}

IoResult<void> FsStore::rewrite_damaged(Batch& batch) {
    if (std::ranges::none_of(batch, &Taken::damaged)) return {};
    IoResult<void> outcome;
    Batch kept;
    Batch given_back;
    kept.reserve(batch.size());
    for (Taken& t : batch) {
        if (!t.damaged) {
            kept.push_back(std::move(t));
            continue;
        }
        // The page cache may still hold the bytes; the id tells whether it
        // does.
        auto bytes = fo::read_file(ops_, t.temp);
        IoResult<Path> again = std::unexpected(IoError(IoKind::Other));
        if (!bytes) {
            again = std::unexpected(os_error(bytes.error(), "cannot read", t.temp));
        } else if (object_id(*bytes) != t.id) {
            again = std::unexpected(IoError(IoKind::InvalidData, "the bytes of object " + reference::hex(t.id) +
                                                                     " were lost to a failed flush; it must be put again"));
        } else {
            again = write_temp(*bytes, false);
        }
        if (!again) {
            if (outcome) outcome = std::unexpected(std::move(again.error()));
            given_back.push_back(std::move(t));
            continue;
        }
        std::lock_guard lock(mutex_);
        auto it = pending_.find(t.id);
        if (it == pending_.end() || it->second.order != t.order) {
            // Removed meanwhile.
            discard(*again);
            continue;
        }
        discard(t.temp);
        it->second.temp = *again;
        it->second.damaged = false;
        t.temp = *again;
        t.damaged = false;
        kept.push_back(std::move(t));
    }
    batch = std::move(kept);
    if (!given_back.empty()) {
        std::lock_guard lock(mutex_);
        give_back(given_back, std::vector<std::uint8_t>(given_back.size(), 1));
    }
    return outcome;
}

IoResult<void> FsStore::link_batch(const Batch& batch, std::vector<Path>& linked_paths) {
    if (batch.size() >= LINK_THREADS_FROM) return link_in_runs(batch, linked_paths);
    std::vector<Path> done_temps;
    for (const Taken& t : batch) {
        const Path final_path = path_of(t.id);
        // Taken for one link at a time: a put waits for one link, not for
        // the batch's.
        std::lock_guard lock(mutex_);
        auto it = pending_.find(t.id);
        if (it == pending_.end() || it->second.order != t.order) continue;
        auto linked = link_into_place(t.temp, final_path);
        if (!linked) {
            discard_all(done_temps);
            return std::unexpected(std::move(linked.error()));
        }
        if (*linked) {
            linked_paths.push_back(final_path);
        } else {
            // Already there: put had counted it once more.
            auto meta = ops_.stat(t.temp, true);
            objects_count_.fetch_sub(1);
            bytes_count_.fetch_sub(meta ? meta->size : 0);
        }
        done_temps.push_back(t.temp);
        pending_.erase(it);
    }
    // No longer pending, the temp names are this call's alone: they go
    // without holding up the puts that wait for the mutex.
    discard_all(done_temps);
    return {};
}

IoResult<void> FsStore::link_in_runs(const Batch& batch, std::vector<Path>& linked) {
    const std::vector<std::size_t> runs = flush_runs(batch.size());
    std::vector<std::size_t> starts(runs.size());
    for (std::size_t i = 1; i < runs.size(); ++i) starts[i] = starts[i - 1] + runs[i - 1];
    std::vector<IoResult<void>> outcomes(runs.size());
    std::vector<std::vector<Path>> made(runs.size());
    // After a failure no run starts another link: what is left stays
    // pending for the next sync.
    std::atomic<bool> failed{false};
    const std::function<void(std::size_t)> run = [&](std::size_t index) {
        for (std::size_t i = starts[index]; i < starts[index] + runs[index] && !failed.load(); ++i) {
            const ObjectId& id = batch[i].id;
            const Path& temp = batch[i].temp;
            const Path final_path = path_of(id);
            std::lock_guard linking(link_lock(id));
            {
                // Only while it is still pending with the file flushed.
                std::lock_guard lock(mutex_);
                auto it = pending_.find(id);
                if (it == pending_.end() || it->second.order != batch[i].order) continue;
            }
            // No one else takes the entry meanwhile: a remove waits for the
            // link lock, another batch leaves what this one took, and a put
            // of the same object finds it pending.
            auto done = link_into_place(temp, final_path);
            if (!done) {
                failed.store(true);
                outcomes[index] = std::unexpected(std::move(done.error()));
                return;
            }
            if (*done) {
                made[index].push_back(final_path);
            } else {
                // Already there: put had counted it once more.
                auto meta = ops_.stat(temp, true);
                objects_count_.fetch_sub(1);
                bytes_count_.fetch_sub(meta ? meta->size : 0);
            }
            {
                std::lock_guard lock(mutex_);
                pending_.erase(id);
            }
            discard(temp);
        }
    };
    flushers_.run(runs.size(), run);
    for (auto& paths : made) linked.insert(linked.end(), paths.begin(), paths.end());
    for (auto& outcome : outcomes) {
        if (!outcome) return outcome;
    }
    return {};
}

void FsStore::wait_for_folders(const std::vector<Path>& linked) {
    // The new names survive a crash only once their folders are flushed.
    if (linked.empty()) return;
    bool first = false;
    {
        std::lock_guard lock(dirs_mutex_);
        for (const Path& p : linked) {
            if (auto id = id_of_name(p.filename().string())) waiting_leaves_.insert(static_cast<std::uint16_t>(leaf_of(*id)));
        }
        first = !names_waiting_ && !waiting_leaves_.empty();
        names_waiting_ = !waiting_leaves_.empty();
    }
    // The last pending object may have gone with these links: a flusher
    // asleep for want of pending objects is told of the names.
    if (first && on_pending_) on_pending_();
}

IoResult<void> FsStore::flush_paths(const std::vector<Path>& paths, bool directories,
                                    std::vector<std::uint8_t>* lost) {
    const std::vector<std::size_t> runs = flush_runs(paths.size());
    std::vector<std::size_t> starts(runs.size());
    for (std::size_t i = 1; i < runs.size(); ++i) starts[i] = starts[i - 1] + runs[i - 1];
    std::vector<IoResult<void>> outcomes(runs.size());
    const std::function<void(std::size_t)> run = [&](std::size_t index) {
        for (std::size_t i = starts[index]; i < starts[index] + runs[index]; ++i) {
            const Path& path = paths[i];
            auto fd = ops_.open(path, directories ? O_RDONLY | O_DIRECTORY : O_WRONLY);
            if (!fd) {
                if (is_not_found(fd.error())) continue;
                outcomes[index] = std::unexpected(os_error(fd.error(), "cannot open", path));
                return;
            }
            fo::Fd file(ops_, *fd);
            if (auto synced = ops_.fsync(file.get()); !synced) {
                if (lost != nullptr) (*lost)[i] = 1;
                outcomes[index] = std::unexpected(os_error(synced.error(), "cannot flush", path));
                return;
            }
            if (auto closed = file.close(); !closed) {
                if (lost != nullptr) (*lost)[i] = 1;
                outcomes[index] = std::unexpected(os_error(closed.error(), "cannot close", path));
                return;
            }
        }
    };
    flushers_.run(runs.size(), run);
    for (auto& outcome : outcomes) {
        if (!outcome) return outcome;
    }
    return {};
}

}  // namespace velkaron_blob::store
