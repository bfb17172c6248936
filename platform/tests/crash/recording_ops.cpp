/*
 * Wraps another set of file operations and keeps three things in step under one mutex: the list of
 * events, a model replayed from it, and a table that ties open descriptors to inodes. A call that
 * opens or changes a name under the root first adopts what the model does not know yet, then is
 * counted and perhaps failed, then run and recorded. Descriptor calls that change a file look it
 * up in the table, and a descriptor missing there goes straight to the inner operations. Flushes
 * let go of the mutex while they run, so other events may be recorded between their start and
 * their own.
 */
#include "platform/tests/crash/recording_ops.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/tests/crash/crash_states.hpp"

namespace velkaron_platform::crash {

namespace fo = file_ops;
template <class T>
using Result = fo::Result<T>;

namespace {

std::unexpected<std::error_code> err(int code) {
    return std::unexpected(std::error_code(code, std::system_category()));
}

// The access mode is a value within the flags, not a bit of its own, so it has to be masked out
// before comparing.
bool writable(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY;
}

}  // namespace

std::string Fault::describe() const {
    return std::string(name_of(call)) + " #" + std::to_string(nth) + " fails with " + std::strerror(error);
}

std::vector<Fault> every_fault(const RecordingOps& run, std::initializer_list<Call> calls,
                               std::initializer_list<int> errors) {
    return every_fault(run, std::span<const Call>(calls.begin(), calls.size()),
                       std::span<const int>(errors.begin(), errors.size()));
}

// The order is by kind, then by N, then by error. A kind that ran twice gives 6 faults with the
// three default errors; one that never ran gives none.
std::vector<Fault> every_fault(const RecordingOps& run, std::span<const Call> calls, std::span<const int> errors) {
    static constexpr int DEFAULT[] = {EIO, ENOSPC, EROFS};
    const std::span<const int> chosen = errors.empty() ? std::span<const int>(DEFAULT) : errors;
    std::vector<Fault> out;
    for (const Call call : calls) {
        for (std::uint64_t n = 1; n <= run.calls(call); ++n) {
            for (const int e : chosen) out.push_back(Fault{call, n, e});
        }
    }
    return out;
}

RecordingOps::RecordingOps(Path root, fo::FileOps& inner) : root_(root.lexically_normal()), inner_(inner) {
    // Drops a trailing slash, so "/tmp/x/" is kept as "/tmp/x".
    if (root_.has_filename() == false && root_.has_parent_path()) root_ = root_.parent_path();
    std::lock_guard lock(mutex_);
    // Takes in the tree from the top down, through inner_ directly so that none of it is counted.
    // A folder that can't be listed is passed over.
    std::function<void(const Path&)> walk = [&](const Path& relative) {
        auto listed = inner_.list(root_ / relative);
        if (!listed) return;
        for (const fo::DirEntry& e : *listed) {
            adopt(relative / e.name);
            if (e.metadata.type == fo::FileType::Directory) walk(relative / e.name);
        }
    };
    walk(Path());
}

void RecordingOps::fail(const Fault& fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(fault);
}

void RecordingOps::fail_when(std::function<std::optional<int>(Call, const Path&)> rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
}

std::uint64_t RecordingOps::calls(Call call) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(call);
    return it == counts_.end() ? 0 : it->second;
}

void RecordingOps::pass_flushes(bool on) {
    std::lock_guard lock(mutex_);
    pass_flushes_ = on;
}

std::size_t RecordingOps::event_count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::vector<Event> RecordingOps::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<CrashState> RecordingOps::crash_states() const {
    return crash_states(CrashOptions{});
}

std::vector<CrashState> RecordingOps::crash_states(const CrashOptions& options) const {
    std::lock_guard lock(mutex_);
    // The qualifier is needed: inside the class the plain name finds the member functions. The
    // mutex stays held throughout, so events_ can't grow while the states are built.
    return crash::crash_states(events_, options);
}

// Works on the text of the path alone and follows no symlinks. With root "/r", "/r/a/../b" gives
// "b", "/r" gives an empty path, and "/s" gives nullopt.
std::optional<Path> RecordingOps::inside(const Path& path) const {
    const Path relative = path.lexically_normal().lexically_relative(root_);
    if (relative.empty()) return std::nullopt;
    if (relative == ".") return Path();
    // Compares the whole first component, so a file named "..a" still counts as inside.
    if (*relative.begin() == "..") return std::nullopt;
    return relative;
}

// The count goes up before anything is decided, so failed calls use up a number too. A listed
// fault wins over the rule, which is then not asked. The rule runs with mutex_ held and must not
// call back into methods that lock it.
std::optional<int> RecordingOps::fault(Call call, const Path& relative) {
    const std::uint64_t n = ++counts_[call];
    for (const Fault& f : faults_) {
        if (f.call == call && f.nth == n) return f.error;
    }
    if (rule_) return rule_(call, relative);
    return std::nullopt;
}

void RecordingOps::record(Event event) {
    // Applied first, because the next line moves the event away.
    model_.apply(event);
    events_.push_back(std::move(event));
}

void RecordingOps::adopt(const Path& relative) {
    if (relative.empty() || model_.find(relative)) return;
    // The parents must be in the model first, since it ignores an open whose folder it can't find.
    // The recursion ends at the root or at the first name already known.
    adopt(relative.parent_path());
    // Asked without following links, so a symlink is not taken for the file it points to; it falls
    // to the last branch and stays out of the record.
    auto meta = inner_.stat(root_ / relative, false);
    if (!meta) return;
    Event e{.call = Call::Open, .path = relative, .adopted = true};
    if (meta->type == fo::FileType::Directory) {
        e.directory = true;
    } else if (meta->type == fo::FileType::Regular) {
        auto bytes = fo::read_file(inner_, root_ / relative);
        if (!bytes) return;
        e.bytes = std::move(*bytes);
    } else {
        return;
    }
    record(std::move(e));
}

// Expects mutex_ held, and turns the answer of an open into events and a table entry. A failed
// open is recorded but gets no entry.
Result<int> RecordingOps::opened(Result<int> fd, const Path& relative, int flags, bool created) {
    if (!fd) {
        record(Event{.call = Call::Open, .ok = false, .error = fd.error().value(), .path = relative});
        return fd;
    }
    // Has to come before the lookup below, which finds a new file only once this event has put its
    // name in the model.
    if (created) record(Event{.call = Call::Open, .path = relative, .created = true});
    auto inode = model_.find(relative);
    if (!inode) return fd;
    // O_TRUNC on a file with content is recorded as a Truncate of its own, so a cut can fall
    // between it and the writes that follow. An empty file has nothing to lose and gets no event.
    if (!created && (flags & O_TRUNC) && writable(flags) && model_.node(*inode).size > 0) {
        record(Event{.call = Call::Truncate, .path = relative, .inode = *inode, .offset = 0});
    }
    // Assigns rather than inserts, because the system hands out descriptor numbers again and an
    // older entry must not survive.
    fds_[*fd] = Open{*inode, relative, 0, (flags & O_APPEND) != 0};
    return fd;
}

Result<int> RecordingOps::create_exclusive(const Path& path, mode_t mode) {
    auto relative = inside(path);
    if (!relative) return inner_.create_exclusive(path, mode);
    std::lock_guard lock(mutex_);
    adopt(*relative);
    if (auto e = fault(Call::Open, *relative)) return opened(err(*e), *relative, O_WRONLY, false);
    return opened(inner_.create_exclusive(path, mode), *relative, O_WRONLY, true);
}

Result<int> RecordingOps::open(const Path& path, int flags) {
    auto relative = inside(path);
    if (!relative) return inner_.open(path, flags);
    std::lock_guard lock(mutex_);
    adopt(*relative);
    if (auto e = fault(Call::Open, *relative)) return opened(err(*e), *relative, flags, false);
    return opened(inner_.open(path, flags), *relative, flags, false);
}

Result<int> RecordingOps::open_create(const Path& path, int flags, mode_t mode) {
    auto relative = inside(path);
    if (!relative) return inner_.open_create(path, flags, mode);
    std::lock_guard lock(mutex_);
    adopt(*relative);
    // Asked after adopt and before the real call: earlier, a file made behind the seam would look
    // new; later, there would be no telling who made it.
    const bool existed = model_.find(*relative).has_value();
    if (auto e = fault(Call::Open, *relative)) return opened(err(*e), *relative, flags, false);
    return opened(inner_.open_create(path, flags, mode), *relative, flags, !existed);
}

// Serves both kinds of write: `at` is the offset of a pwrite and empty for a plain write, which
// uses the descriptor's own position.
Result<std::size_t> RecordingOps::written(int fd, std::span<const std::uint8_t> bytes,
                                          std::optional<std::uint64_t> at) {
    std::lock_guard lock(mutex_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return at ? inner_.pwrite(fd, bytes, *at) : inner_.write(fd, bytes);
    Open& file = it->second;
    if (auto e = fault(Call::Write, file.path)) {
        record(Event{.call = Call::Write, .ok = false, .error = *e, .path = file.path, .inode = file.inode});
        return err(*e);
    }
    auto n = at ? inner_.pwrite(fd, bytes, *at) : inner_.write(fd, bytes);
    if (!n) {
        record(Event{.call = Call::Write, .ok = false, .error = n.error().value(), .path = file.path,
                     .inode = file.inode});
        return n;
    }
    // A plain write in append mode lands at the end of the file wherever the position stood: with
    // size 10 and position 0, it is recorded at 10.
    const std::uint64_t offset = at ? *at : file.append ? model_.node(file.inode).size : file.position;
    // Takes the count the inner call answered, so a short write records just the bytes that were
    // accepted.
    record(Event{.call = Call::Write, .path = file.path, .inode = file.inode, .offset = offset,
                 .bytes = Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*n))});
    // A pwrite leaves the position alone. After a write of 4 bytes at 0 and a pwrite at 100, the
    // next plain write is recorded at 4.
    if (!at) file.position = offset + *n;
    return n;
}

Result<std::size_t> RecordingOps::write(int fd, std::span<const std::uint8_t> bytes) {
    return written(fd, bytes, std::nullopt);
}

Result<std::size_t> RecordingOps::pwrite(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    return written(fd, bytes, offset);
}

Result<std::size_t> RecordingOps::pread(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
    return inner_.pread(fd, out, offset);
}

Result<void> RecordingOps::synced(int fd, bool data_only) {
    Event e{.call = Call::Fsync};
    bool pass = true;
    {
        std::lock_guard lock(mutex_);
        auto it = fds_.find(fd);
        if (it == fds_.end()) return data_only ? inner_.fdatasync(fd) : inner_.fsync(fd);
        e.path = it->second.path;
        e.inode = it->second.inode;
        e.directory = model_.node(e.inode).dir;
        // Taken before the flush starts. If next_seq is 4, the event covers writes 0 to 3, and a
        // write numbered 4 that arrives during the flush stays pending.
        e.upto = model_.node(e.inode).next_seq;
        if (auto failed = fault(Call::Fsync, e.path)) {
            e.ok = false;
            e.error = *failed;
            record(std::move(e));
            return err(*failed);
        }
        pass = pass_flushes_;
    }
    // Unlocked: flushes run beside each other as they would without the seam.
    Result<void> done;
    // With flushes not passed on, done keeps its default value, which is success, and the event is
    // recorded as such.
    if (pass) done = data_only ? inner_.fdatasync(fd) : inner_.fsync(fd);
    std::lock_guard lock(mutex_);
    if (!done) {
        e.ok = false;
        e.error = done.error().value();
    }
    record(std::move(e));
    return done;
}

Result<void> RecordingOps::fsync(int fd) {
    return synced(fd, false);
}

Result<void> RecordingOps::fdatasync(int fd) {
    return synced(fd, true);
}

Result<void> RecordingOps::close(int fd) {
    std::lock_guard lock(mutex_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return inner_.close(fd);
    // Copied because the erase destroys the entry that holds it, and the fault check still needs
    // it.
    const Path path = it->second.path;
    // The mutex is held from here until the descriptor is closed, so an open that gets the same
    // number can't have its new entry erased.
    fds_.erase(it);
    // The descriptor goes whatever close answers, as on Linux.
    auto closed = inner_.close(fd);
    // The fault is asked for after the real close, so an injected error still leaves the
    // descriptor closed.
    if (auto e = fault(Call::Close, path)) return err(*e);
    return closed;
}

Result<void> RecordingOps::truncate(int fd, std::uint64_t length) {
    std::lock_guard lock(mutex_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return inner_.truncate(fd, length);
    if (auto e = fault(Call::Truncate, it->second.path)) {
        record(Event{.call = Call::Truncate, .ok = false, .error = *e, .path = it->second.path,
                     .inode = it->second.inode});
        return err(*e);
    }
    auto done = inner_.truncate(fd, length);
    Event e{.call = Call::Truncate, .path = it->second.path, .inode = it->second.inode, .offset = length};
    if (!done) {
        e.ok = false;
        e.error = done.error().value();
    }
    record(std::move(e));
    return done;
}

Result<fo::Metadata> RecordingOps::fstat(int fd) {
    return inner_.fstat(fd);
}

Result<void> RecordingOps::fchmod(int fd, mode_t mode) {
    return inner_.fchmod(fd, mode);
}

// Shared by the calls that work on names; an empty `to` means there is no second path. If either
// path lies outside the root, the call runs uncounted and unrecorded. Faults are matched against
// `path`, not `to`.
Result<void> RecordingOps::named(Call call, const Path& path, const Path& to, const std::function<Result<void>()>& run) {
    auto relative = inside(path);
    std::optional<Path> relative_to = to.empty() ? std::optional<Path>(Path()) : inside(to);
    if (!relative || !relative_to) return run();
    std::lock_guard lock(mutex_);
    adopt(*relative);
    if (!to.empty()) adopt(*relative_to);
    Event e{.call = call, .path = *relative, .to = *relative_to};
    if (auto failed = fault(call, *relative)) {
        e.ok = false;
        e.error = *failed;
        record(std::move(e));
        return err(*failed);
    }
    auto done = run();
    if (!done) {
        e.ok = false;
        e.error = done.error().value();
    }
    record(std::move(e));
    return done;
}

Result<void> RecordingOps::link(const Path& from, const Path& to) {
    return named(Call::Link, from, to, [&] { return inner_.link(from, to); });
}

Result<void> RecordingOps::rename(const Path& from, const Path& to) {
    // A file moved in from outside: counted and failed as any rename, then
    // a file whose bytes are on the disk and whose name is not.
    if (!inside(from)) {
        if (auto relative = inside(to); relative && !relative->empty()) {
            std::lock_guard lock(mutex_);
            adopt(relative->parent_path());
            if (auto failed = fault(Call::Rename, *relative)) {
                record(Event{.call = Call::Rename, .ok = false, .error = *failed, .path = *relative});
                return err(*failed);
            }
            auto done = inner_.rename(from, to);
            if (!done) return done;
            auto bytes = fo::read_file(inner_, to);
            // The model has no inode for a file from outside, so a Rename event would find nothing
            // to move. The event carries the bytes instead, read at the new place after the move.
            if (bytes) record(Event{.call = Call::Open, .path = *relative, .moved_in = true, .bytes = std::move(*bytes)});
            return done;
        }
    }
    return named(Call::Rename, from, to, [&] { return inner_.rename(from, to); });
}

Result<void> RecordingOps::unlink(const Path& path) {
    return named(Call::Unlink, path, Path(), [&] { return inner_.unlink(path); });
}

Result<void> RecordingOps::mkdir(const Path& path, mode_t mode) {
    return named(Call::Mkdir, path, Path(), [&] { return inner_.mkdir(path, mode); });
}

Result<void> RecordingOps::rmdir(const Path& path) {
    return named(Call::Rmdir, path, Path(), [&] { return inner_.rmdir(path); });
}

Result<fo::Metadata> RecordingOps::stat(const Path& path, bool follow) {
    return inner_.stat(path, follow);
}

Result<std::vector<fo::DirEntry>> RecordingOps::list(const Path& dir) {
    return inner_.list(dir);
}

Result<void> RecordingOps::touch(const Path& path) {
    return inner_.touch(path);
}

Result<void> RecordingOps::flush_file_system(const Path& path) {
    auto relative = inside(path);
    if (!relative) return inner_.flush_file_system(path);
    {
        std::lock_guard lock(mutex_);
        if (auto e = fault(Call::Fsync, *relative)) {
            // The model ignores a failed flush of the whole file system: pending writes stay
            // pending, unlike after a failed fsync of one file.
            record(Event{.call = Call::Fsync, .ok = false, .error = *e, .path = *relative, .whole = true});
            return err(*e);
        }
    }
    auto done = inner_.flush_file_system(path);
    std::lock_guard lock(mutex_);
    if (done) record(Event{.call = Call::Fsync, .path = *relative, .whole = true});
    return done;
}

Result<void> RecordingOps::start_writeback(int fd) {
    return inner_.start_writeback(fd);
}

}  // namespace velkaron_platform::crash
