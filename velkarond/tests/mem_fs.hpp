/*
 * Keeps a tree of shared nodes in which paths are looked up by name and open descriptors point
 * straight at nodes, so an open file outlives its name. The overridden calls pass through one gate
 * that counts them, triggers the crash or injects an error before they change the tree; close
 * alone gives up its descriptor first. Changes go to the live half of a node, and fsync copies
 * that half to the durable one. A crash image is a deep copy that follows durable names and bytes
 * only. The set-up and inspection helpers go round the gate.
 */
#pragma once
// An in-memory file system behind the FileOps seam, for store tests. It
// keeps two states of every file and folder: what the process sees now, and
// what a crash would leave (only what was flushed: a file's bytes after its
// fsync, a folder's names after the folder's own fsync). `crash_after(n)`
// lets n more operations succeed, then keeps the image of that moment and
// fails every later operation with EIO; `image()` gives the crashed state as
// a new MemFs to reopen. `fail` injects an error into chosen calls, and
// `max_write` makes writes short.
//
// Paths are absolute or taken from "/"; symbolic links are not modelled.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_ops.hpp"

namespace {

namespace mem_fs_detail {
namespace fops = velkaron_platform::file_ops;
}

// The calls the model counts and can fail.
enum class MemOp : std::uint8_t {
    // create_exclusive, open and open_create all report Open, so `fail` cannot tell them apart.
    // Link and Rename report the destination path, and calls on a descriptor report the path it
    // was opened with.
    Open, Write, Pread, Fsync, Close, Truncate, Fstat, Link, Rename, Unlink, Mkdir, Rmdir,
    Stat, List, Touch, Fchmod,
};

class MemFs : public velkaron_platform::file_ops::FileOps {
  public:
    using Path = velkaron_platform::file_ops::Path;
    template <class T>
    using Result = velkaron_platform::file_ops::Result<T>;
    using Metadata = velkaron_platform::file_ops::Metadata;
    using FileType = velkaron_platform::file_ops::FileType;
    using DirEntry = velkaron_platform::file_ops::DirEntry;
    using Bytes = std::vector<std::uint8_t>;

    // Returns an error to fail the call with (before it has any effect).
    std::function<std::optional<std::errc>(MemOp, const Path&)> fail;
    // Most bytes one write accepts.
    std::size_t max_write = SIZE_MAX;

    // The root has no parent whose fsync could keep its name, so it is part of every image from
    // the start.
    MemFs() : root_(std::make_shared<Node>()) { root_->dir = true; }

    // ---- crashing ----
    void crash_after(std::uint64_t more) { crash_at_ = count_ + more; }
    // Turns true at the first call beyond the limit, not when the limit is reached: after
    // crash_after(3) and three calls it is still false.
    bool crashed() const { return image_ != nullptr; }
    // Calls that failed by injection or by their own checks are included, those refused by a crash
    // are not. A test can run once, read this number and then crash a new run at each step below
    // it.
    std::uint64_t operations() const { return count_; }
    // The state a crash leaves: now, or at the crash when there was one.
    MemFs image() const {
        // The result starts with no open files, a count of zero, and neither a crash nor an
        // injected error set.
        MemFs out;
        std::map<const Node*, std::shared_ptr<Node>> seen;
        // A kept image is copied again instead of handed out, so changes made in the returned file
        // system do not reach it and image() can be called repeatedly.
        out.root_ = durable_copy(image_ ? image_ : root_, seen);
        return out;
    }

    // ---- looking, without counting ----
    std::optional<Bytes> content(const Path& path) const {
        // Gives the live bytes, flushed or not; a folder and a missing path both give nothing.
        auto n = find(path);
        if (!n || n->dir) return std::nullopt;
        return n->data;
    }
    bool exists(const Path& path) const { return find(path) != nullptr; }
    // The parent must exist, or the test aborts. An existing name gets a new node, so descriptors
    // and other links to the old file keep the old bytes.
    void put(const Path& path, Bytes bytes) {  // made durable at once
        auto parent = find(normal(path).parent_path());
        if (!parent || !parent->dir) std::abort();
        auto n = std::make_shared<Node>();
        n->data = n->durable_data = std::move(bytes);
        parent->entries[normal(path).filename()] = n;
        parent->durable_entries[normal(path).filename()] = n;
    }
    void mkdirs(const Path& path) {  // made durable at once
        std::shared_ptr<Node> at = root_;
        for (const auto& part : normal(path).relative_path()) {
            // The lookup adds an empty pointer for a missing name, which is filled in just below;
            // an existing folder is entered as it is.
            auto& slot = at->entries[part];
            if (!slot) {
                slot = std::make_shared<Node>();
                slot->dir = true;
            }
            // Done for folders that already existed too, so the whole path survives a crash even
            // if part of it came from an unflushed mkdir.
            at->durable_entries[part] = slot;
            at = slot;
        }
    }
    // Lets a test check that a store closed all it opened, after failed calls as well.
    std::size_t open_files() const { return fds_.size(); }

    // ---- FileOps ----
    Result<int> create_exclusive(const Path& path, mode_t mode) override {
        if (auto e = begin(MemOp::Open, path)) return err(*e);
        return make_file(path, O_WRONLY | O_EXCL, mode);
    }
    // Does not create: a missing path is ENOENT whatever the flags say.
    Result<int> open(const Path& path, int flags) override {
        if (auto e = begin(MemOp::Open, path)) return err(*e);
        auto n = find(path);
        if (!n) return err(ENOENT);
        if ((flags & O_DIRECTORY) && !n->dir) return err(ENOTDIR);
        // A folder can be opened for reading only, which is how a caller gets a descriptor to
        // fsync its names.
        if (n->dir && (flags & O_ACCMODE) != O_RDONLY) return err(EISDIR);
        // Only the live bytes go; until the next fsync a crash brings the old contents back.
        if (flags & O_TRUNC) n->data.clear();
        return add_fd(n, flags, normal(path));
    }
    Result<int> open_create(const Path& path, int flags, mode_t mode) override {
        if (auto e = begin(MemOp::Open, path)) return err(*e);
        auto n = find(path);
        if (n) {
            // Asked before the folder check, so an exclusive create on a folder's name answers
            // EEXIST.
            if (flags & O_EXCL) return err(EEXIST);
            if (n->dir) return err(EISDIR);
            if (flags & O_TRUNC) n->data.clear();
            return add_fd(n, flags, normal(path));
        }
        return make_file(path, flags, mode);
    }
    Result<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override {
        // Looked up before the gate only to give `fail` a path. A bad descriptor is still counted,
        // and an injected error takes precedence over EBADF.
        auto* f = file(fd);
        if (auto e = begin(MemOp::Write, f ? f->path : Path())) return err(*e);
        if (!f) return err(EBADF);
        if ((f->flags & O_ACCMODE) == O_RDONLY) return err(EBADF);
        Bytes& data = f->node->data;
        // Set at every write, not once at opening, so data added through another descriptor is not
        // written over.
        if (f->flags & O_APPEND) f->pos = data.size();
        // With max_write at 4, ten bytes are accepted as 4, 4 and 2, and a caller that does not
        // loop loses the rest.
        const std::size_t n = std::min(bytes.size(), max_write);
        // A gap before the position is filled with zeros: at position 10 in a file truncated to 4,
        // writing 3 bytes gives 13, with bytes 4 to 9 zero.
        if (data.size() < f->pos + n) data.resize(f->pos + n);
        std::copy_n(bytes.begin(), n, data.begin() + static_cast<std::ptrdiff_t>(f->pos));
        f->pos += n;
        return n;
    }
    Result<std::size_t> pread(int fd, std::span<std::uint8_t> out, std::uint64_t offset) override {
        auto* f = file(fd);
        if (auto e = begin(MemOp::Pread, f ? f->path : Path())) return err(*e);
        if (!f || f->node->dir) return err(EBADF);
        const Bytes& data = f->node->data;
        // Reading at or past the end gives 0 bytes. The check also keeps the subtraction below
        // from wrapping.
        if (offset >= data.size()) return std::size_t{0};
        const std::size_t n = std::min<std::size_t>(out.size(), data.size() - offset);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
        return n;
    }
    Result<void> fsync(int fd) override {
        auto* f = file(fd);
        if (auto e = begin(MemOp::Fsync, f ? f->path : Path())) return err(*e);
        if (!f) return err(EBADF);
        // A file has no entries and a folder no bytes, so copying both suits either. The entries
        // are pointers: flushing a folder keeps its children's names but not their bytes. A new
        // file therefore needs its own fsync and its folder's; with the folder's alone it comes
        // back empty.
        f->node->durable_data = f->node->data;
        f->node->durable_entries = f->node->entries;
        return {};
    }
    Result<void> close(int fd) override {
        // A close always releases the descriptor, as on Linux.
        auto it = fds_.find(fd);
        // Copied out because the erase destroys the entry that holds it, and the gate below still
        // needs it.
        const Path path = it == fds_.end() ? Path() : it->second.path;
        if (it != fds_.end()) fds_.erase(it);
        if (auto e = begin(MemOp::Close, path)) return err(*e);
        if (it == fds_.end()) return err(EBADF);
        return {};
    }
    Result<void> truncate(int fd, std::uint64_t length) override {
        auto* f = file(fd);
        if (auto e = begin(MemOp::Truncate, f ? f->path : Path())) return err(*e);
        if (!f || (f->flags & O_ACCMODE) == O_RDONLY) return err(EBADF);
        // Shrinks, or grows with zeros. The descriptor's position stays where it was, and the
        // change is lost in a crash until an fsync.
        f->node->data.resize(length);
        return {};
    }
    Result<Metadata> fstat(int fd) override {
        auto* f = file(fd);
        if (auto e = begin(MemOp::Fstat, f ? f->path : Path())) return err(*e);
        if (!f) return err(EBADF);
        return meta(*f->node);
    }
    Result<void> fchmod(int fd, mode_t mode) override {
        auto* f = file(fd);
        if (auto e = begin(MemOp::Fchmod, f ? f->path : Path())) return err(*e);
        if (!f) return err(EBADF);
        // The mode has no durable twin, so unlike bytes and names it reaches a crash image without
        // an fsync.
        f->node->mode = mode;
        return {};
    }
    Result<void> link(const Path& from, const Path& to) override {
        if (auto e = begin(MemOp::Link, to)) return err(*e);
        auto n = find(from);
        if (!n) return err(ENOENT);
        if (n->dir) return err(EPERM);
        auto parent = find(normal(to).parent_path());
        if (!parent || !parent->dir) return err(ENOENT);
        // Unlike rename, link does not replace an existing name.
        if (parent->entries.contains(normal(to).filename())) return err(EEXIST);
        // Both names now share one node, so a write through either shows under both.
        parent->entries[normal(to).filename()] = n;
        return {};
    }
    Result<void> rename(const Path& from, const Path& to) override {
        if (auto e = begin(MemOp::Rename, to)) return err(*e);
        auto n = find(from);
        if (!n) return err(ENOENT);
        auto to_parent = find(normal(to).parent_path());
        if (!to_parent || !to_parent->dir) return err(ENOENT);
        auto old = find(to);
        // A file may replace a file, and a folder may replace an empty folder; mixed kinds are
        // refused.
        if (old && old->dir != n->dir) return err(n->dir ? ENOTDIR : EISDIR);
        if (old && old->dir && !old->entries.empty()) return err(ENOTEMPTY);
        // Erased before the new name is set, so renaming a path to itself leaves it in place; the
        // other way round it would vanish.
        find(normal(from).parent_path())->entries.erase(normal(from).filename());
        // Between two folders each side needs its own fsync. If only the target folder is flushed,
        // a crash leaves both names; if only the source is, it leaves neither.
        to_parent->entries[normal(to).filename()] = n;
        return {};
    }
    Result<void> unlink(const Path& path) override {
        if (auto e = begin(MemOp::Unlink, path)) return err(*e);
        auto n = find(path);
        if (!n) return err(ENOENT);
        if (n->dir) return err(EISDIR);
        // Only the name goes: open descriptors keep the node, and until the folder's fsync a crash
        // brings the name back.
        find(normal(path).parent_path())->entries.erase(normal(path).filename());
        return {};
    }
    Result<void> mkdir(const Path& path, mode_t mode) override {
        if (auto e = begin(MemOp::Mkdir, path)) return err(*e);
        if (find(path)) return err(EEXIST);
        auto parent = find(normal(path).parent_path());
        if (!parent) return err(ENOENT);
        if (!parent->dir) return err(ENOTDIR);
        auto n = std::make_shared<Node>();
        n->dir = true;
        n->mode = mode;
        // Until the parent is flushed, a crash loses this folder with everything in it, even files
        // that were flushed themselves.
        parent->entries[normal(path).filename()] = n;
        return {};
    }
    Result<void> rmdir(const Path& path) override {
        if (auto e = begin(MemOp::Rmdir, path)) return err(*e);
        auto n = find(path);
        if (!n) return err(ENOENT);
        if (!n->dir) return err(ENOTDIR);
        if (!n->entries.empty()) return err(ENOTEMPTY);
        find(normal(path).parent_path())->entries.erase(normal(path).filename());
        return {};
    }
    // The flag is ignored: without symbolic links there is only one answer for a path.
    Result<Metadata> stat(const Path& path, bool) override {
        if (auto e = begin(MemOp::Stat, path)) return err(*e);
        auto n = find(path);
        if (!n) return err(ENOENT);
        return meta(*n);
    }
    Result<std::vector<DirEntry>> list(const Path& dir) override {
        if (auto e = begin(MemOp::List, dir)) return err(*e);
        auto n = find(dir);
        if (!n) return err(ENOENT);
        if (!n->dir) return err(ENOTDIR);
        std::vector<DirEntry> out;
        // The entries come in name order because the map is sorted, so runs are repeatable.
        for (const auto& [name, child] : n->entries) out.push_back({name, meta(*child)});
        return out;
    }
    Result<void> touch(const Path& path) override {
        if (auto e = begin(MemOp::Touch, path)) return err(*e);
        auto n = find(path);
        if (!n) return err(ENOENT);
        // A count of touches, not a clock. Writes do not move it, and an image starts again at 0.
        ++n->mtime;
        return {};
    }

  private:
    // A file or a folder. Shared pointers let one node stand under several names, and let a
    // removed one live on through a descriptor or a durable entry.
    struct Node {
        bool dir = false;
        mode_t mode = 0600;
        std::int64_t mtime = 0;
        Bytes data, durable_data;
        std::map<std::string, std::shared_ptr<Node>> entries, durable_entries;
    };
    // The path is the one used at opening and does not follow a rename; it only serves `fail`.
    struct OpenFile {
        std::shared_ptr<Node> node;
        int flags = 0;
        std::uint64_t pos = 0;
        Path path;
    };

    // Gives one spelling per path: "a/b", "/a/b/" and "/a/./b" all become "/a/b". A trailing slash
    // has to go because it would leave an empty filename to be used as a key. The root stays "/".
    static Path normal(const Path& p) {
        Path n = (Path("/") / p).lexically_normal();
        if (n.has_filename()) return n;
        const Path parent = n.parent_path();
        return parent.empty() ? Path("/") : parent;
    }
    // The system category makes these errors compare equal to those built from a real errno.
    static std::unexpected<std::error_code> err(int code) {
        return std::unexpected(std::error_code(code, std::system_category()));
    }
    static std::unexpected<std::error_code> err(std::errc code) { return err(static_cast<int>(code)); }

    // Counts the call; an error when it must fail.
    std::optional<int> begin(MemOp op, const Path& path) {
        if (image_) return EIO;
        // Checked before counting, so the call that meets the crash has no effect on the tree.
        // With 5 calls done, crash_after(2) sets the mark at 7: the sixth and seventh run, the
        // eighth crashes.
        if (crash_at_ && count_ >= *crash_at_) {
            image_ = snapshot();
            return EIO;
        }
        // Counted before `fail` is asked, so injected failures also use up calls on the way to a
        // crash.
        ++count_;
        if (fail) {
            if (auto e = fail(op, path)) return static_cast<int>(*e);
        }
        return std::nullopt;
    }

    std::shared_ptr<Node> find(const Path& path) const {
        std::shared_ptr<Node> at = root_;
        // The leading "/" is dropped; it would otherwise be looked up as a name in the root.
        for (const auto& part : normal(path).relative_path()) {
            // A file in the middle of a path counts as not found, so callers report ENOENT for it.
            if (!at->dir) return nullptr;
            auto it = at->entries.find(part);
            if (it == at->entries.end()) return nullptr;
            at = it->second;
        }
        return at;
    }
    // The pointer is good until this descriptor is closed; opening or closing others does not move
    // it.
    OpenFile* file(int fd) {
        auto it = fds_.find(fd);
        return it == fds_.end() ? nullptr : &it->second;
    }
    int add_fd(std::shared_ptr<Node> n, int flags, const Path& path = {}) {
        // Numbers are not used again, so a call on a closed descriptor meets EBADF and not some
        // newer file.
        const int fd = next_fd_++;
        fds_[fd] = OpenFile{std::move(n), flags, 0, path};
        return fd;
    }
    Result<int> make_file(const Path& path, int flags, mode_t mode) {
        // create_exclusive relies on this check for its EEXIST; open_create has already looked.
        if (find(path)) return err(EEXIST);
        auto parent = find(normal(path).parent_path());
        if (!parent) return err(ENOENT);
        if (!parent->dir) return err(ENOTDIR);
        auto n = std::make_shared<Node>();
        n->mode = mode;
        // The name is live only, so a crash before the folder's fsync loses the file even if its
        // bytes were flushed.
        parent->entries[normal(path).filename()] = n;
        return add_fd(n, flags, normal(path));
    }
    static Metadata meta(const Node& n) {
        Metadata m;
        m.type = n.dir ? FileType::Directory : FileType::Regular;
        m.size = n.dir ? 0 : n.data.size();
        m.modified_ns = n.mtime;
        return m;
    }
    // The durable state of now, kept apart from later changes.
    std::shared_ptr<Node> snapshot() const {
        std::map<const Node*, std::shared_ptr<Node>> seen;
        return durable_copy(root_, seen);
    }
    static std::shared_ptr<Node> durable_copy(const std::shared_ptr<Node>& n,
                                              std::map<const Node*, std::shared_ptr<Node>>& seen) {
        // A node met before gives the same copy, so two hard links still share one file in the
        // image.
        if (auto it = seen.find(n.get()); it != seen.end()) return it->second;
        auto out = std::make_shared<Node>();
        // Recorded before the children are walked. Durable names can lag behind renames and lead
        // back to a folder already being copied, and this ends the walk there.
        seen[n.get()] = out;
        out->dir = n->dir;
        out->mode = n->mode;
        // The flushed bytes become both states of the copy, as on a disk just mounted; anything
        // unflushed is gone.
        out->data = out->durable_data = n->durable_data;
        for (const auto& [name, child] : n->durable_entries) {
            auto copy = durable_copy(child, seen);
            out->entries[name] = copy;
            out->durable_entries[name] = copy;
        }
        return out;
    }

    std::shared_ptr<Node> root_;
    std::map<int, OpenFile> fds_;
    int next_fd_ = 100;
    std::uint64_t count_ = 0;
    // An absolute count of calls, not the number still allowed; unset means no crash is planned.
    std::optional<std::uint64_t> crash_at_;
    // Set once, at the crash. Being non-null is also what makes all later calls fail.
    std::shared_ptr<Node> image_;
};

// For `fail`: every write finds the disk full.
inline std::optional<std::errc> fail_writes(MemOp op, const MemFs::Path&) {
    // The other calls still work, so a store can create its file, meet the error on the first
    // write and go on to clean up.
    if (op == MemOp::Write) return std::errc::no_space_on_device;
    return std::nullopt;
}

}  // namespace
