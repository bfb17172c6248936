// The FUSE callbacks of the mounted view. Each one changes the tree under
// its lock and keeps what the committer reads: lookup and open counts, the
// writers and the last write, the dirty flags and the change times. File
// contents come from the staging file when there is one, else from the
// committed content, fetching missing pieces from other devices.

#include "velkarond/files/mounted/fuse.hpp"

#if VELKARON_HAVE_FUSE

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#include "blob/reader.hpp"
#include "blob/reference.hpp"
#include "velkarond/fetch/fetcher.hpp"
#include "velkarond/files/mounted/fuse_view.hpp"
#include "velkarond/files/mounted/local.hpp"
#include "velkarond/files/mounted/read_ahead.hpp"
#include "velkarond/files/mounted/set_id.hpp"
#include "velkarond/hub/logging.hpp"

namespace velkarond::fs::fuse {

namespace fs_fuse_ops {

using tree::Inode;
using tree::Kind;
using tree::Tree;

spdlog::logger& log() { return logger("velkarond::fs::fuse"); }

// Seconds the kernel may keep names and attributes. Every change the kernel
// does not make itself (another device's, a clash settled anew, the
// committer's) reaches it as an invalidation as soon as the tree takes it,
// so this only bounds one that went missing.
constexpr double TIMEOUT = 10.0;
constexpr std::size_t COPY_PIECE = 1024 * 1024;
// The largest request either way: the kernel's limit of 256 pages.
constexpr unsigned LARGEST_REQUEST = 1024 * 1024;
// How far the kernel reads ahead of a reader, and how many such requests
// may wait at once: enough to keep the chunk decoders busy.
constexpr unsigned KERNEL_READ_AHEAD = 4 * 1024 * 1024;
constexpr unsigned BACKGROUND = 64;
// A write this large may wait for the disk to take what is dirty: the next
// requests are read by another loop thread meanwhile (fuse_wire.hpp).
constexpr std::size_t LARGE_WRITE = 128 * 1024;

View& view_of(fuse_req_t req) { return *static_cast<View*>(fuse_req_userdata(req)); }

int errno_of(const std::error_code& ec) {
    const bool numbered = ec.category() == std::generic_category() || ec.category() == std::system_category();
    return ec && numbered ? ec.value() : EIO;
}

// One open file: which inode, whether it writes, and the decoded chunks of
// the committed blob it last read from.
struct Handle {
    std::uint64_t ino = 0;
    bool writer = false;
    std::mutex mutex;
    std::shared_ptr<read_ahead::Cache> cache;
};

struct Listing {
    struct Row {
        std::string name;
        std::uint64_t ino = 0;
        mode_t type = 0;
    };
    std::vector<Row> rows;
};

Handle* handle_of(const fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }

mode_t type_of(const Inode& i) {
    switch (i.kind.tag) {
        case Kind::Tag::Dir:
            return S_IFDIR;
        case Kind::Tag::Symlink:
            return S_IFLNK;
        case Kind::Tag::File:
        case Kind::Tag::Conflict:
            return S_IFREG;
    }
    return S_IFREG;
}

timespec spec_of(tree::SystemTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec out{};
    out.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    out.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (out.tv_nsec < 0) {
        out.tv_nsec += 1'000'000'000;
        --out.tv_sec;
    }
    return out;
}

tree::SystemTime time_of(const timespec& t) {
    return tree::SystemTime{} + std::chrono::duration_cast<tree::SystemTime::duration>(
                                    std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

// The one owner of every item: the person's own user and group, asked once,
// since they do not change while the process runs.
uid_t own_uid() {
    static const uid_t uid = ::getuid();
    return uid;
}
gid_t own_gid() {
    static const gid_t gid = ::getgid();
    return gid;
}

struct stat attr_of(const Tree& t, const Inode& i) {
    struct stat st {};
    st.st_ino = i.ino;
    st.st_mode = type_of(i) | (i.perm & 07777);
    st.st_nlink = t.links(i.ino);
    st.st_uid = own_uid();
    st.st_gid = own_gid();
    st.st_size = static_cast<off_t>(i.size);
    st.st_blksize = 4096;
    st.st_blocks = static_cast<blkcnt_t>((i.size + 511) / 512);
    st.st_mtim = spec_of(i.mtime);
    st.st_atim = spec_of(i.atime.value_or(i.mtime));
    st.st_ctim = spec_of(i.ctime);
    return st;
}

fuse_entry_param entry_of(const Tree& t, const Inode& i) {
    fuse_entry_param e{};
    e.ino = i.ino;
    e.attr = attr_of(t, i);
    e.attr_timeout = TIMEOUT;
    e.entry_timeout = TIMEOUT;
    return e;
}

void reply_entry(fuse_req_t req, const Tree& t, Inode& i) {
    const fuse_entry_param e = entry_of(t, i);
    ++i.lookups;
    if (fuse_reply_entry(req, &e) != 0) --i.lookups;
}

// A folder of the tree to make an item in, or the error number.
int writable_folder(Tree& t, std::uint64_t parent, const char* name) {
    if (const int bad = check_name(name)) return bad;
    const Inode* p = t.get(parent);
    if (!p || (p->parent == 0 && parent != t.root)) return ENOENT;
    if (!p->kind.is_dir()) return ENOTDIR;
    if (t.child(parent, name)) return EEXIST;
    return 0;
}

bool is_ignore_file(const Inode& i) { return i.name == local::IGNORE_FILE; }

// Re-reads the ignore rules after an ignore file changed: local items they
// no longer keep local become synced.
void ignore_rules_changed(View& v, Tree& t) { t.reevaluate(v.store); }

// The committed bytes of a blob copied into a staging file; outside the
// tree's lock, since missing pieces come from other devices and the
// fetch may wait for the core, which a commit holds while it waits for
// the tree.
tree::IoResult<void> fill(View& v, tree::Staged& into, const velkaron_space::files::BlobRef& blob) {
    auto ref = velkaron_blob::reference::from_space(blob);
    if (!ref) return std::unexpected(std::make_error_code(std::errc::io_error));
    fetch::Fetcher fetcher(v.hub, velkaron_link::session::Priority::Interactive);
    velkaron_blob::reader::BlobReader reader(v.store, fetcher, *ref);
    std::vector<std::uint8_t> piece(std::min<std::uint64_t>(COPY_PIECE, std::max<std::uint64_t>(ref->size, 1)));
    for (std::uint64_t at = 0; at < ref->size;) {
        auto got = reader.read_at(at, piece);
        if (!got || *got == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        if (auto w = into.write_all_at(std::span(piece).first(*got), at); !w) return std::unexpected(w.error());
        at += *got;
    }
    return {};
}

// A staging file for a new content, a spare one where there is one.
tree::IoResult<tree::StagedPtr> take_staged(View& v, Tree& t) {
    const bool spare = !t.spare_staged.empty();
    auto made = t.new_staged();
    if (spare) v.spare_taken(t.spare_staged.size());
    return made;
}

// The file's staging file, made from its committed content unless it is
// to start empty. The copy is flushed before the file's line names it, and
// the lock is let go while it is made and flushed; the inode is looked up
// again after, and the copy is dropped when the file changed meanwhile.
tree::IoResult<tree::StagedPtr> ensure_staged(View& v, std::unique_lock<std::mutex>& g, std::uint64_t ino,
                                               bool empty) {
    Tree& t = v.cell->tree;
    for (int tries = 0; tries < 3; ++tries) {
        Inode* i = t.get(ino);
        if (!i) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        if (i->staged) return i->staged;
        auto made = take_staged(v, t);
        if (!made) return made;
        const std::optional<tree::Content> content = empty ? std::nullopt : i->content;
        const auto* bytes = content ? content->as_inline() : nullptr;
        const auto* blob = content ? content->as_blob() : nullptr;
        if ((bytes && !bytes->empty()) || blob) {
            wire::let_go(v.wire);
            g.unlock();
            auto filled = bytes ? (*made)->write_all_at(*bytes, 0) : fill(v, **made, *blob);
            if (filled) {
                (*made)->holds_copy();
                filled = (*made)->sync_copy();
            }
            g.lock();
            if (!filled) return std::unexpected(filled.error());
            i = t.get(ino);
            if (!i) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
            if (i->staged || i->content != content) continue;
        }
        i->staged = *made;
        return made;
    }
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// The file's line in the journal of flushed files, written as soon as what
// it records changes (made, opened to write, first written since a commit,
// its size set), so that a close needs no round trip of its own: the kernel
// has the line before the program's close returns, and a killed daemon
// finds the file again. The line reaches the disk with the next batch;
// fsync waits for the file and its line on disk. The error number, 0 when
// noted.
int journal(Tree& t, std::uint64_t ino) {
    Inode* i = t.get(ino);
    if (!i || !i->staged || i->local) return 0;
    if (auto j = t.journal_flushed(ino, false); !j) {
        log().warn("cannot note {} in the journal: {}", t.path(ino), j.error().message());
        return errno_of(j.error());
    }
    return 0;
}

// The item's line after a change of its place, mode or time, written
// before the answer as a file's line is: a killed daemon loses no change
// the kernel was told of. A failure is logged; an fsync meets it.
void journal_item(Tree& t, std::uint64_t ino, const std::optional<std::string>& over = std::nullopt) {
    if (auto j = t.journal_item(ino, over); !j) {
        log().warn("cannot note {} in the journal: {}", t.path(ino), j.error().message());
    }
}

// Removes an item the user deleted; a local item's file goes from disk.
// The removal's journal line is written, or, for an item a rename puts
// another in place of, handed back to go in the move's own line.
std::optional<std::string> remove_item(Tree& t, std::uint64_t ino, bool replaced = false) {
    Inode& i = t.at(ino);
    if (i.local) {
        if (auto p = t.local_path(ino)) {
            std::error_code ec;
            std::filesystem::remove(*p, ec);
            if (ec) log().warn("cannot remove {}: {}", p->string(), ec.message());
            // An emptied place of a synced folder goes with it.
            t.prune(*p);
        }
    }
    // A conflicting version deleted: the newest version stays.
    if (i.kind.is_conflict() && i.node) t.choices[*i.node] = std::nullopt;
    t.entries_changed(i.parent);
    std::optional<std::string> line;
    if (replaced) {
        line = t.journal_removal(ino);
    } else if (auto j = t.journal_removed(ino); !j) {
        log().warn("cannot note the removal of {} in the journal: {}", t.path(ino), j.error().message());
    }
    t.remove(ino);
    t.touch();
    return line;
}

// The item listed under the name in the folder, or none once the error
// is answered.
Inode* listed(fuse_req_t req, Tree& t, fuse_ino_t parent, const char* name) {
    if (const int bad = check_name(name)) {
        fuse_reply_err(req, bad);
        return nullptr;
    }
    auto c = t.child(parent, name);
    Inode* i = c ? t.get(*c) : nullptr;
    if (!i) fuse_reply_err(req, ENOENT);
    return i;
}

// The set-ID bits left to the file, noted as a change of mode; whether
// they changed.
bool set_id_left(Tree& t, Inode& i, std::uint16_t kept) {
    if (kept == i.perm) return false;
    i.perm = kept;
    i.dirty.mode = true;
    i.ctime = std::chrono::system_clock::now();
    if (i.local) {
        if (auto p = t.local_path(i.ino)) ::chmod(p->c_str(), i.perm);
    }
    t.touch();
    journal_item(t, i.ino);
    return true;
}

set_id::Caller caller_of(fuse_req_t req) {
    static const gid_t group = ::getgid();
    const fuse_ctx* who = fuse_req_ctx(req);
    return set_id::of_request(who->pid, who->uid, group);
}

// The set-ID bits a write or a truncation by the request's caller leaves
// (see set_id.hpp); whether they changed.
bool truncated_set_id(fuse_req_t req, Tree& t, Inode& i) {
    if (!set_id::has_set_id(i.perm)) return false;
    return set_id_left(t, i, set_id::after_truncation(i.perm, caller_of(req)));
}

// The same after a change of owner. Where the kernel leaves the bits to
// the mount it sends a change of owner that names no new one, and the
// dropping before a write by a program that may not keep them, as a request
// that sets nothing; the rule of a change of owner gives both their due.
bool owner_set_id(fuse_req_t req, Tree& t, Inode& i, int to_set) {
    constexpr int owner = FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID;
    if ((to_set & ~owner & ~FUSE_SET_ATTR_CTIME) != 0 && !(to_set & owner)) return false;
    if ((to_set & FUSE_SET_ATTR_MODE) || i.kind.is_dir() || !set_id::has_set_id(i.perm)) return false;
    return set_id_left(t, i, set_id::after_owner_change(i.perm, caller_of(req)));
}

// ---- callbacks ----

void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    View& v = view_of(req);
    auto g = commit::lock(v.cell->mutex);
    Tree& t = v.cell->tree;
    Inode* i = listed(req, t, parent, name);
    if (!i) return;
    reply_entry(req, t, *i);
}

void forget_one(Tree& t, fuse_ino_t ino, std::uint64_t n) {
    if (Inode* i = t.get(ino)) {
        i->lookups -= std::min(i->lookups, n);
        t.gc(ino);
    }
}

void forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t nlookup) {
    View& v = view_of(req);
    {
        auto g = commit::lock(v.cell->mutex);
        forget_one(v.cell->tree, ino, nlookup);
    }
    fuse_reply_none(req);
}

void forget_multi(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
    View& v = view_of(req);
    {
        auto g = commit::lock(v.cell->mutex);
        for (std::size_t k = 0; k < count; ++k) forget_one(v.cell->tree, forgets[k].ino, forgets[k].nlookup);
    }
    fuse_reply_none(req);
}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    View& v = view_of(req);
    auto g = commit::lock(v.cell->mutex);
    const Inode* i = v.cell->tree.get(ino);
    if (!i) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const struct stat st = attr_of(v.cell->tree, *i);
    fuse_reply_attr(req, &st, TIMEOUT);
}

void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
    View& v = view_of(req);
    auto g = commit::lock(v.cell->mutex);
    Tree& t = v.cell->tree;
    Inode* i = t.get(ino);
    if (!i) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // Every item has the one owner: naming the person's own user or group
    // keeps it, naming any other is refused before anything changes, as
    // the kernel refuses an ordinary user; root's too, since a success
    // would tell its tar or rsync of owners that were never kept.
    constexpr int owner = FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID;
    if (((to_set & FUSE_SET_ATTR_UID) && attr->st_uid != own_uid()) ||
        ((to_set & FUSE_SET_ATTR_GID) && attr->st_gid != own_gid())) {
        fuse_reply_err(req, EPERM);
        return;
    }
    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (i->kind.is_dir()) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        if (!i->kind.is_file()) {
            fuse_reply_err(req, EACCES);
            return;
        }
        if (attr->st_size < 0) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        const auto size = static_cast<std::uint64_t>(attr->st_size);
        // Setting the length of a large file may wait for the disk.
        wire::let_go(v.wire);
        auto staged = ensure_staged(v, g, ino, size == 0);
        i = t.get(ino);
        if (!staged || !i) {
            fuse_reply_err(req, staged ? ENOENT : errno_of(staged.error()));
            return;
        }
        if (size == 0) t.content_emptied(i->ino);
        if (auto cut = (*staged)->set_len(size); !cut) {
            fuse_reply_err(req, errno_of(cut.error()));
            return;
        }
        i->size = size;
        t.content_written(i->ino);
    }
    if (to_set & FUSE_SET_ATTR_MODE) {
        i->perm = static_cast<std::uint16_t>(attr->st_mode & 07777);
        i->dirty.mode = true;
        if (i->local) {
            if (auto p = t.local_path(ino)) ::chmod(p->c_str(), i->perm);
        }
        t.touch();
    }
    const auto now = std::chrono::system_clock::now();
    if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
        // An access time not set apart stays where it showed.
        if (!i->atime) i->atime = i->mtime;
        i->mtime = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? std::chrono::system_clock::now() : time_of(attr->st_mtim);
        i->dirty.mtime = true;
        // The staging file keeps the time too: a start reads it there.
        if (i->staged) (void)i->staged->set_modified(i->mtime);
        t.touch();
    }
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
        i->atime = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? now : time_of(attr->st_atim);
    }
    // The set-ID bits of a truncation and a change of owner (see
    // fuse_wire.hpp); a mode set in the same request is the caller's own.
    bool dropped = false;
    if ((to_set & FUSE_SET_ATTR_SIZE) && !(to_set & FUSE_SET_ATTR_MODE)) dropped = truncated_set_id(req, t, *i);
    dropped = owner_set_id(req, t, *i, to_set) || dropped;
    if (to_set & (owner | FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW |
                  FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
        i->ctime = now;
    }
    if (to_set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) journal_item(t, ino);
    if (dropped || (to_set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_SIZE))) (void)journal(t, ino);
    const struct stat st = attr_of(t, *i);
    fuse_reply_attr(req, &st, TIMEOUT);
}

void readlink(fuse_req_t req, fuse_ino_t ino) {
    View& v = view_of(req);
    auto g = commit::lock(v.cell->mutex);
    const Inode* i = v.cell->tree.get(ino);
    if (!i || i->kind.tag != Kind::Tag::Symlink) {
        fuse_reply_err(req, i ? EINVAL : ENOENT);
        return;
    }
    fuse_reply_readlink(req, i->target.c_str());
}

// A new file in the folder: staged, or kept local when the ignore rules
// say so. Its number, or the error number.
std::expected<std::uint64_t, int> make_file(View& v, Tree& t, std::uint64_t parent, const char* name, mode_t mode,
                                            bool writer) {
    if (const int bad = writable_folder(t, parent, name)) return std::unexpected(bad);
    tree::StagedPtr staged;
    const bool local = t.ignored(v.store, parent, name, false);
    if (local) {
        auto p = t.local_child_path(parent, name);
        if (!p) return std::unexpected(EIO);
        std::error_code ec;
        std::filesystem::create_directories(p->parent_path(), ec);
        const int fd = ::open(p->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
        if (fd < 0) return std::unexpected(errno);
        staged = tree::Staged::local_open(*p, fd);
    } else {
        auto made = take_staged(v, t);
        if (!made) return std::unexpected(errno_of(made.error()));
        staged = std::move(*made);
    }
    const std::uint64_t ino = t.alloc(Kind::file());
    t.attach(ino, parent, name);
    t.entries_changed(parent);
    Inode& i = t.at(ino);
    i.perm = static_cast<std::uint16_t>(mode & 07777);
    i.staged = std::move(staged);
    i.local = local;
    i.dirty = tree::Dirty::all();
    i.wrote(t.clock->now());
    if (writer) {
        ++i.writing;
        i.last_write = t.clock->now();
    }
    t.touch();
    journal_item(t, ino);
    (void)journal(t, ino);
    return ino;
}

void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    View& v = view_of(req);
    auto g = commit::lock(v.cell->mutex);
    Tree& t = v.cell->tree;
    const bool writer = (fi->flags & O_ACCMODE) != O_RDONLY;
    auto made = make_file(v, t, parent, name, mode, writer);
    if (!made) {
        fuse_reply_err(req, made.error());
        return;
    }
    Inode& i = t.at(*made);
    ++i.opens;
    auto* h = new Handle;
    h->ino = *made;
    h->writer = writer;
    fi->fh = reinterpret_cast<std::uint64_t>(h);
    fi->keep_cache = 1;
    // The line is written: a close has nothing to save but new ignore rules.
    fi->noflush = is_ignore_file(i) ? 0 : 1;
    const fuse_entry_param e = entry_of(t, i);
    ++i.lookups;
    if (fuse_reply_create(req, &e, fi) != 0) {
        --i.lookups;
        --i.opens;
        if (writer) --i.writing;
        delete h;
    }
}

void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    if (!S_ISREG(mode)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    View& v = view_of(req);
    auto g = commit::lock(v.cell->mutex);
    Tree& t = v.cell->tree;
    auto made = make_file(v, t, parent, name, mode, false);
    if (!made) {
        fuse_reply_err(req, made.error());
        return;
    }
    reply_entry(req, t, t.at(*made));
}

void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    View& v = view_of(req);
    auto g = commit::lock(v.cell->mutex);
    Tree& t = v.cell->tree;
    if (const int bad = writable_folder(t, parent, name)) {
        fuse_reply_err(req, bad);
        return;
    }
    const bool local = t.ignored(v.store, parent, name, true);
    if (local) {
        auto p = t.local_child_path(parent, name);
        std::error_code ec;
        if (p) std::filesystem::create_directories(*p, ec);
        if (!p || ec) {
            fuse_reply_err(req, p ? errno_of(ec) : EIO);
            return;
        }
    }
    const std::uint64_t ino = t.alloc(Kind::dir());
    t.attach(ino, parent, name);
    t.entries_changed(parent);
    Inode& i = t.at(ino);
    i.perm = static_cast<std::uint16_t>(mode & 07777);
    i.local = local;
    i.dirty = tree::Dirty::all();
    t.touch();
    journal_item(t, ino);
    reply_entry(req, t, i);
}

void symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    View& v = view_of(req);
    auto g = commit::lock(v.cell->mutex);
    Tree& t = v.cell->tree;
    if (const int bad = writable_folder(t, parent, name)) {
        fuse_reply_err(req, bad);
        return;
    }
    const bool local = t.ignored(v.store, parent, name, false);
    if (local) {
        auto p = t.local_child_path(parent, name);
        std::error_code ec;
        if (p) std::filesystem::create_directories(p->parent_path(), ec);
        if (!p || ::symlink(link, p->c_str()) != 0) {
            fuse_reply_err(req, p ? errno : EIO);
            return;
        }
    }
    const std::uint64_t ino = t.alloc(Kind::symlink());
    t.attach(ino, parent, name);
    t.entries_changed(parent);
    Inode& i = t.at(ino);
    i.target = link;
    i.size = i.target.size();
    i.local = local;
    i.dirty = tree::Dirty::all();
    t.touch();
    journal_item(t, ino);
    reply_entry(req, t, t.at(ino));
}

void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    View& v = view_of(req);
    auto g = commit::lock(v.cell->mutex);
    Tree& t = v.cell->tree;
    Inode* i = listed(req, t, parent, name);
    if (!i) return;
    if (i->kind.is_dir()) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    const bool rules = is_ignore_file(*i);
    remove_item(t, i->ino);
    if (rules) ignore_rules_changed(v, t);
    fuse_reply_err(req, 0);
}

void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    View& v = view_of(req);
    auto g = commit::lock(v.cell->mutex);
    Tree& t = v.cell->tree;
    Inode* i = listed(req, t, parent, name);
    if (!i) return;
    if (!i->kind.is_dir()) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    if (!t.dir_is_empty(i->ino)) {
        fuse_reply_err(req, ENOTEMPTY);
        return;
    }
    remove_item(t, i->ino);
    fuse_reply_err(req, 0);
}

void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
            unsigned int flags) {
    for (const char* n : {name, newname}) {
        if (const int bad = check_name(n)) {
            fuse_reply_err(req, bad);
            return;
        }
    }
    if (flags & RENAME_EXCHANGE) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    View& v = view_of(req);
    // A file's bytes go to disk before the line that moves it, as a file
    // system orders a rename over a file after the new file's bytes; bytes
    // written meanwhile are a later change.
    tree::StagedPtr unsynced;
    {
        auto g = commit::lock(v.cell->mutex);
        if (auto c = v.cell->tree.child(parent, name)) unsynced = v.cell->tree.unsynced_before_move(*c);
    }
    if (unsynced) {
        wire::let_go(v.wire);
        // A failure is the file's, answered to every later flush of it.
        (void)unsynced->sync_data();
        unsynced.reset();
    }
    auto g = commit::lock(v.cell->mutex);
    Tree& t = v.cell->tree;
    auto s = t.child(parent, name);
    Inode* src = s ? t.get(*s) : nullptr;
    const Inode* np = t.get(newparent);
    if (!src || !np) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (!np->kind.is_dir()) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    if (src->kind.is_conflict()) {
        fuse_reply_err(req, EPERM);
        return;
    }
    if (src->kind.is_dir() && t.is_ancestor(*s, newparent)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    const bool rules = is_ignore_file(*src) || std::string_view(newname) == local::IGNORE_FILE;
    if (auto d = t.child(newparent, newname)) {
        if (*d == *s) {
            fuse_reply_err(req, 0);
            return;
        }
        if (flags & RENAME_NOREPLACE) {
            fuse_reply_err(req, EEXIST);
            return;
        }
        const Inode& dst = t.at(*d);
        if (dst.kind.is_dir() && !src->kind.is_dir()) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        if (!dst.kind.is_dir() && src->kind.is_dir()) {
            fuse_reply_err(req, ENOTDIR);
            return;
        }
        if (dst.kind.is_dir() && !t.dir_is_empty(*d)) {
            fuse_reply_err(req, ENOTEMPTY);
            return;
        }
        if (dst.kind.is_conflict()) {
            fuse_reply_err(req, EPERM);
            return;
        }
    }
    const bool was_local = src->local;
    const auto old_local = was_local ? t.local_path(*s) : std::nullopt;
    const bool is_dir = src->kind.is_dir();
    // A local file the move makes synced goes into staging first: the step
    // that can fail before anything changed, so that its failure is the
    // answer. The rules a file moved to be the folder's ignore file brings
    // are known only once it is there.
    tree::StagedPtr staged_first;
    if (was_local && old_local && src->kind.is_file() && std::string_view(newname) != local::IGNORE_FILE) {
        wire::let_go(v.wire);
        if (!t.ignored(v.store, newparent, newname, false)) {
            auto staged = t.stage_from(*old_local);
            if (!staged) {
                log().warn("{} cannot be moved out of the folder kept on this device: {}. Nothing was changed.",
                           t.path(*s), staged.error().message());
                fuse_reply_err(req, errno_of(staged.error()));
                return;
            }
            staged_first = std::move(*staged);
        }
    }
    std::optional<std::string> over;
    if (auto d = t.child(newparent, newname)) over = remove_item(t, *d, true);
    t.detach(*s);
    t.attach(*s, newparent, newname);
    t.entries_changed(parent);
    if (newparent != parent) t.entries_changed(newparent);
    Inode& moved = t.at(*s);
    moved.dirty.pos = true;
    moved.ctime = std::chrono::system_clock::now();
    if (was_local && old_local) {
        // A local item may be copied into the view.
        wire::let_go(v.wire);
        if (!staged_first && t.ignored(v.store, newparent, newname, is_dir)) {
            auto place = t.local_place(*s);
            std::error_code ec;
            if (place && *place != *old_local) std::filesystem::rename(*old_local, *place, ec);
            if (!place || ec) log().warn("cannot move the local item {}: {}", t.path(*s), (place ? ec : place.error()).message());
            t.repath_local(*s);
            // No line for the item, kept on this device only.
            if (over) journal_item(t, *s, over);
        } else if (auto synced = t.local_to_synced(v.store, *s, *old_local, staged_first, over); !synced) {
            // Past its first step the move is done on disk, and cannot be
            // taken back: its answer stays success, and a failure of the
            // journal is every later fsync's until a rewrite mends it.
            log().warn("cannot sync {}: {}", t.path(*s), synced.error().message());
        }
    }
    t.touch();
    // One line for the item: what it holds keeps its own, which name it
    // by key, not by path. One made synced here has its lines already; of
    // one kept local, only the removal of what it replaced is noted.
    if (!was_local || !old_local) journal_item(t, *s, over);
    if (rules) ignore_rules_changed(v, t);
    fuse_reply_err(req, 0);
}

void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    View& v = view_of(req);
    auto g = commit::lock(v.cell->mutex);
    Tree& t = v.cell->tree;
    Inode* i = t.get(ino);
    if (!i) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (i->kind.is_dir()) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    const bool writer = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (writer) {
        if (!i->kind.is_file()) {
            fuse_reply_err(req, EACCES);
            return;
        }
        const bool truncate = (fi->flags & O_TRUNC) != 0;
        auto staged = ensure_staged(v, g, ino, truncate);
        i = t.get(ino);
        if (!staged || !i) {
            fuse_reply_err(req, staged ? ENOENT : errno_of(staged.error()));
            return;
        }
        if (truncate && i->size != 0) {
            t.content_emptied(i->ino);
            if (auto cut = (*staged)->set_len(0); !cut) {
                fuse_reply_err(req, errno_of(cut.error()));
                return;
            }
            i->size = 0;
            t.content_written(i->ino);
        }
        if (truncate) (void)truncated_set_id(req, t, *i);
        ++i->writing;
        i->last_write = t.clock->now();
        (void)journal(t, ino);
    }
    ++i->opens;
    auto* h = new Handle;
    h->ino = ino;
    h->writer = writer;
    fi->fh = reinterpret_cast<std::uint64_t>(h);
    // The kernel keeps the file's pages across opens: whatever changes
    // them without passing through it is invalidated by the tree (a new
    // version from another device, a conflict settled).
    fi->keep_cache = 1;
    // A close has nothing to save, the line being written already, but
    // new ignore rules: no flush round trip for it.
    fi->noflush = writer && is_ignore_file(*i) ? 0 : 1;
    if (fuse_reply_open(req, fi) != 0) {
        --i->opens;
        if (writer) --i->writing;
        delete h;
    }
}

void read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi) {
    View& v = view_of(req);
    // Reads come several at once (read-ahead). One that may wait for the
    // disk, the decoders or another device lets the turn to read go first;
    // one whose chunks are decoded already answers at once and keeps it,
    // which spares a wake-up of another loop thread for each request.
    tree::StagedPtr staged;
    std::optional<tree::Content> content;
    {
        auto g = commit::lock(v.cell->mutex);
        const Inode* i = v.cell->tree.get(ino);
        if (!i) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        staged = i->staged;
        if (!staged) content = i->content;
    }
    const auto at = static_cast<std::uint64_t>(std::max<off_t>(off, 0));
    if (staged) {
        // Straight from the staging file's pages into the reply (spliced
        // where the kernel allows), under the file's own lock only.
        wire::let_go(v.wire);
        auto sent = staged->with_handle([&](int fd) {
            fuse_bufvec data = FUSE_BUFVEC_INIT(size);
            data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
            data.buf[0].fd = fd;
            data.buf[0].pos = static_cast<off_t>(at);
            return fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
        });
        if (!sent) fuse_reply_err(req, errno_of(sent.error()));
        return;
    }
    if (!content) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    if (const auto* bytes = content->as_inline()) {
        std::size_t got = 0;
        if (at < bytes->size()) got = std::min<std::size_t>(size, bytes->size() - at);
        fuse_reply_buf(req, reinterpret_cast<const char*>(bytes->data()) + (got ? at : 0), got);
        return;
    }
    const auto* blob = content->as_blob();
    if (!blob) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    auto ref = velkaron_blob::reference::from_space(*blob);
    if (!ref) {
        fuse_reply_err(req, EIO);
        return;
    }
    Handle* h = handle_of(fi);
    std::expected<read_ahead::Pieces, velkaron_blob::error::BlobError> got;
    {
        // Another read of the file may hold it through a fetch.
        std::unique_lock hg(h->mutex, std::try_to_lock);
        if (!hg.owns_lock()) {
            wire::let_go(v.wire);
            hg.lock();
        }
        if (!h->cache || h->cache->blob() != *ref) {
            h->cache = std::make_shared<read_ahead::Cache>(
                v.store, std::make_unique<fetch::Fetcher>(v.hub, velkaron_link::session::Priority::Interactive),
                *ref, v.decoders);
        }
        // Held by this read too: another read may replace it meanwhile.
        const auto cache = h->cache;
        // The turn's lock may be taken inside the file's, never the other
        // way round.
        got = cache->pieces(hg, at, size, [&v] { wire::let_go(v.wire); });
    }
    if (!got) {
        log().warn("cannot read {}: {}", ino, got.error().message());
        fuse_reply_err(req, EIO);
        return;
    }
    // Straight from the decoded chunks, which the pieces hold meanwhile.
    if (got->spans.empty()) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    std::vector<iovec> iov;
    iov.reserve(got->spans.size());
    for (const auto& s : got->spans) iov.push_back(iovec{const_cast<std::uint8_t*>(s.data()), s.size()});
    fuse_reply_iov(req, iov.data(), static_cast<int>(iov.size()));
}

void write(fuse_req_t req, fuse_ino_t ino, const char* buf, std::size_t size, off_t off, fuse_file_info*) {
    View& v = view_of(req);
    if (size >= LARGE_WRITE) wire::let_go(v.wire);
    tree::StagedPtr staged;
    bool saved_line = false;
    {
        auto g = commit::lock(v.cell->mutex);
        Tree& t = v.cell->tree;
        Inode* i = t.get(ino);
        if (!i || off < 0) {
            fuse_reply_err(req, i ? EINVAL : ENOENT);
            return;
        }
        auto made = ensure_staged(v, g, ino, false);
        i = t.get(ino);
        if (!made || !i) {
            fuse_reply_err(req, made ? ENOENT : errno_of(made.error()));
            return;
        }
        staged = std::move(*made);
        saved_line = !Tree::journal_counts_writes(*i);
        // Marked before the bytes land, so that a new version from
        // elsewhere leaves the staging file alone, and again after, so
        // that an encoding that read the file meanwhile does not count as
        // holding these bytes.
        t.content_written(i->ino);
    }
    // Into the staging file without the tree's lock: lookups, other
    // writes and the committer go on meanwhile.
    const auto at = static_cast<std::uint64_t>(off);
    auto w = staged->write_all_at(std::span(reinterpret_cast<const std::uint8_t*>(buf), size), at);
    if (w && saved_line) {
        // The line this write gets names the staging file as the file, and
        // goes to disk only after the bytes a commit saved from it: flushed
        // here, without the lock, rather than by the line under it. A
        // failure stays the file's, answered to every later flush.
        wire::let_go(v.wire);
        (void)staged->sync_copy();
    }
    {
        auto g = commit::lock(v.cell->mutex);
        Tree& t = v.cell->tree;
        if (Inode* i = t.write_landed(ino, staged, at + size, w.has_value())) {
            // The kernel's copy of the mode goes with the bits: the answer
            // to a write does not carry it.
            const bool dropped = w && truncated_set_id(req, t, *i);
            if (dropped) t.invals.push_back(tree::Inval{tree::Inval::Inode{ino}});
            // Written again after a commit took its line away, or after a
            // save wrote a saved line, which a start would take as the space's.
            if (!Tree::journal_counts_writes(*i) || dropped) (void)journal(t, ino);
        }
    }
    if (!w) {
        fuse_reply_err(req, errno_of(w.error()));
        return;
    }
    fuse_reply_write(req, size);
}

// Sent only where the open asked for it (an ignore file's new rules), or by
// a kernel that does not honour that: the line is written as for a change.
void flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    View& v = view_of(req);
    int answer = 0;
    {
        auto g = commit::lock(v.cell->mutex);
        Tree& t = v.cell->tree;
        if (handle_of(fi)->writer) {
            answer = journal(t, ino);
            if (const Inode* i = t.get(ino); i && is_ignore_file(*i)) ignore_rules_changed(v, t);
        }
    }
    fuse_reply_err(req, answer);
}

// The file's data, then every change made before it as for a folder, the
// tree's lock let go for the flushes.
void fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
    View& v = view_of(req);
    wire::let_go(v.wire);
    auto synced = Tree::journal_fsync(v.cell->mutex, v.cell->tree, ino);
    if (!synced) log().warn("cannot flush {} to disk: {}", ino, synced.error().message());
    fuse_reply_err(req, synced ? 0 : errno_of(synced.error()));
}

// Every change made before it on disk: the bytes of the files written since
// their last flush, then every journal line. A folder kept on this device
// only is flushed itself as well.
void fsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
    View& v = view_of(req);
    wire::let_go(v.wire);
    std::optional<std::filesystem::path> local;
    {
        auto g = commit::lock(v.cell->mutex);
        if (const Inode* i = v.cell->tree.get(ino); i && i->local) local = v.cell->tree.local_path(ino);
    }
    namespace fops = velkaron_platform::file_ops;
    auto synced = local ? fops::flush_directory(fops::system_ops(), *local) : fops::Result<void>{};
    if (synced) synced = Tree::journal_barrier(v.cell->mutex, v.cell->tree);
    if (!synced) log().warn("cannot flush the folder {} to disk: {}", ino, synced.error().message());
    fuse_reply_err(req, synced ? 0 : errno_of(synced.error()));
}

void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    View& v = view_of(req);
    Handle* h = handle_of(fi);
    tree::StagedPtr quiet;
    {
        auto g = commit::lock(v.cell->mutex);
        Tree& t = v.cell->tree;
        if (Inode* i = t.get(ino)) {
            if (i->opens > 0) --i->opens;
            if (h->writer && i->writing > 0) --i->writing;
            // Saved while still written, with every write in the save.
            if (h->writer) i->drop_failed_staging();
            if (i->opens == 0 && i->staged && !i->local) quiet = i->staged;
            if (h->writer) t.touch();
            t.gc(ino);
        }
    }
    // A quiet file lets its descriptor go, with the tree's lock let go: it
    // opens again on use, should an open come in between.
    if (quiet) quiet->close();
    delete h;
    fuse_reply_err(req, 0);
}

void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    View& v = view_of(req);
    auto listing = std::make_unique<Listing>();
    {
        auto g = commit::lock(v.cell->mutex);
        Tree& t = v.cell->tree;
        const Inode* i = t.get(ino);
        if (!i) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        if (!i->kind.is_dir()) {
            fuse_reply_err(req, ENOTDIR);
            return;
        }
        listing->rows.push_back({".", ino, S_IFDIR});
        listing->rows.push_back({"..", i->parent ? i->parent : ino, S_IFDIR});
        for (const auto& [name, c] : i->children) {
            if (const Inode* ci = t.get(c)) listing->rows.push_back({name, c, type_of(*ci)});
        }
    }
    fi->fh = reinterpret_cast<std::uint64_t>(listing.get());
    if (fuse_reply_open(req, fi) == 0) (void)listing.release();
}

void readdir(fuse_req_t req, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
    const auto* listing = reinterpret_cast<const Listing*>(fi->fh);
    std::vector<char> buf(size);
    std::size_t used = 0;
    for (auto k = static_cast<std::size_t>(std::max<off_t>(off, 0)); k < listing->rows.size(); ++k) {
        const auto& row = listing->rows[k];
        struct stat st {};
        st.st_ino = row.ino;
        st.st_mode = row.type;
        const std::size_t need = fuse_add_direntry(req, buf.data() + used, size - used, row.name.c_str(), &st,
                                                   static_cast<off_t>(k + 1));
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

// The listing with each item's attributes, so that `ls -l`, find and tar
// need no lookup of their own. Every item but "." and ".." counts as a
// lookup; an item gone from the tree since the listing was taken is sent
// without attributes, which the kernel does not take as an entry.
void readdirplus(fuse_req_t req, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
    View& v = view_of(req);
    const auto* listing = reinterpret_cast<const Listing*>(fi->fh);
    std::vector<char> buf(size);
    std::size_t used = 0;
    std::vector<std::uint64_t> counted;
    auto g = commit::lock(v.cell->mutex);
    Tree& t = v.cell->tree;
    for (auto k = static_cast<std::size_t>(std::max<off_t>(off, 0)); k < listing->rows.size(); ++k) {
        const auto& row = listing->rows[k];
        Inode* i = k < 2 ? nullptr : t.get(row.ino);
        fuse_entry_param e{};
        if (i) {
            e = entry_of(t, *i);
        } else {
            e.attr.st_ino = row.ino;
            e.attr.st_mode = row.type;
        }
        const std::size_t need = fuse_add_direntry_plus(req, buf.data() + used, size - used, row.name.c_str(), &e,
                                                        static_cast<off_t>(k + 1));
        if (need > size - used) break;
        used += need;
        if (i) {
            ++i->lookups;
            counted.push_back(row.ino);
        }
    }
    if (fuse_reply_buf(req, buf.data(), used) != 0) {
        // Not delivered: the kernel holds none of these lookups.
        for (const std::uint64_t ino : counted) forget_one(t, ino, 1);
    }
}

void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<Listing*>(fi->fh);
    fuse_reply_err(req, 0);
}

void statfs(fuse_req_t req, fuse_ino_t) {
    View& v = view_of(req);
    struct statvfs st {};
    if (::statvfs(v.cell->tree.state_dir.c_str(), &st) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

// The connection's capabilities, as far as the kernel offers them:
// - requests of up to 1 MiB each way (max_write here; reads are bounded by
//   the kernel's page limit, which libfuse asks for from max_write);
// - reads ahead as far as the kernel lets a connection (4 MiB asked; the
//   kernel keeps the least of that and its own setting for the connection,
//   128 KiB unless an administrator raises it) with up to 64 requests in
//   flight, and reads of one file may overlap (async reads), which the
//   chunk decoders serve in parallel;
// - lookups and listings of one folder in parallel;
// - readdirplus, adaptive, so that listings bring the attributes along;
// - links cached, since a changed target is invalidated like any inode;
// - splice for replies from a staging file (no copy through this process);
// - the page cache kept on open (see open);
// - set-user-ID and set-group-ID bits dropped here on a write, a
//   truncation and a change of owner (fuse_wire.hpp, set_id.hpp), so
//   that the kernel does not read the attributes before each change of
//   owner: one request fewer for every file an archive unpacks as its owner.
// Not taken: the writeback cache, because the kernel would then own a
// written file's size and times and hold written bytes back, so that a
// flush, an fsync and the journal could no longer tell what this process
// has actually taken; splice for requests in, which costs every small
// request a second system call for a 1 MiB write's one copy; and the
// kernel's own dropping of a file's pages whenever its time differs from
// what it last saw, because every write through the kernel changes the
// time here (the kernel keeps none of its own), so each write followed by
// a stat or a read dropped all the pages the writes had just left. What
// changes a file without passing through the kernel reaches it as the
// tree's invalidations instead.
// Reads from the page cache go a page at a time on kernels whose FUSE has
// no large folios; they take folios up to the largest request, 1 MiB here,
// where it has them, so max_write and max_pages stay at that.
void init(void*, fuse_conn_info* conn) {
    conn->max_write = LARGEST_REQUEST;
    conn->max_readahead = std::min(conn->max_readahead, KERNEL_READ_AHEAD);
    conn->max_background = BACKGROUND;
    conn->congestion_threshold = BACKGROUND * 3 / 4;
    const unsigned wanted = FUSE_CAP_ASYNC_READ | FUSE_CAP_PARALLEL_DIROPS | FUSE_CAP_READDIRPLUS |
                            FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_CACHE_SYMLINKS | FUSE_CAP_SPLICE_WRITE |
                            FUSE_CAP_ATOMIC_O_TRUNC;
    conn->want |= wanted & conn->capable;
    // libfuse's own set-ID flag stays off: the answer takes the kernel's
    // offer itself (fuse_wire.hpp).
    conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_AUTO_INVAL_DATA |
                    FUSE_CAP_HANDLE_KILLPRIV);
}

fuse_lowlevel_ops make() {
    fuse_lowlevel_ops ops{};
    ops.init = init;
    ops.lookup = lookup;
    ops.forget = forget;
    ops.forget_multi = forget_multi;
    ops.getattr = getattr;
    ops.setattr = setattr;
    ops.readlink = readlink;
    ops.mknod = mknod;
    ops.mkdir = mkdir;
    ops.unlink = unlink;
    ops.rmdir = rmdir;
    ops.symlink = symlink;
    ops.rename = rename;
    ops.open = open;
    ops.read = read;
    ops.write = write;
    ops.flush = flush;
    ops.release = release;
    ops.fsync = fsync;
    ops.fsyncdir = fsyncdir;
    ops.opendir = opendir;
    ops.readdir = readdir;
    ops.readdirplus = readdirplus;
    ops.releasedir = releasedir;
    ops.statfs = statfs;
    ops.create = create;
    return ops;
}

}  // namespace fs_fuse_ops

const fuse_lowlevel_ops& operations() {
    static const fuse_lowlevel_ops ops = fs_fuse_ops::make();
    return ops;
}

}  // namespace velkarond::fs::fuse

#endif
