// Staging files: positional reads and writes through a handle that opens on
// demand under the record's own lock and is lent to each call, and a file
// that goes with its last holder unless it is the user's own or was
// retained.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "velkarond/files/mounted/tree.hpp"

namespace velkarond::fs::tree {

namespace fs_staged {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

namespace fops = velkaron_platform::file_ops;

bool interrupted(const std::error_code& e) { return e.value() == EINTR; }

// `create`: made new (O_EXCL).
IoResult<int> open_rw(fops::FileOps& ops, const Path& path, bool create) {
    // Tried again for as long as a signal interrupts it; any other error goes to the caller. With
    // O_EXCL an existing file is an error, so a new record never takes over another's bytes.
    for (;;) {
        auto fd = create ? ops.open_create(path, O_RDWR | O_EXCL, 0600) : ops.open(path, O_RDWR);
        if (fd || !interrupted(fd.error())) return fd;
    }
}

IoResult<std::size_t> read_once(fops::FileOps& ops, int fd, std::span<std::uint8_t> into, std::uint64_t offset) {
    for (;;) {
        auto n = ops.pread(fd, into, offset);
        if (n || !interrupted(n.error())) return n;
    }
}

}  // namespace fs_staged

// A record whose handle was taken by moved() has fd_ at -1 and closes nothing here. The path is
// unlinked whether or not the file was ever opened, so a record made by at() also takes its file
// with it unless retain() was called.
Staged::~Staged() {
    if (fd_ >= 0) (void)ops_->close(fd_);
    if (!local_ && !retained_) (void)ops_->unlink(path_);
}

IoResult<std::shared_ptr<Staged>> Staged::create(const Path& path, FileOps& ops) {
    auto fd = fs_staged::open_rw(ops, path, true);
    if (!fd) return std::unexpected(fd.error());
    std::shared_ptr<Staged> made(new Staged(path, false, *fd, ops));
    // A known end of 0 lets place_write track gaps from the very first write, without asking the
    // file for its size.
    made->end_ = 0;
    made->fresh_ = true;
    return made;
}

std::shared_ptr<Staged> Staged::moved_in(const Path& path, FileOps& ops) {
    std::shared_ptr<Staged> moved(new Staged(path, false, -1, ops));
    // The file came with its content, so it counts as one landed change although no write went
    // through this record.
    moved->landed_ = 1;
    moved->fresh_ = true;
    return moved;
}

std::shared_ptr<Staged> Staged::at(const Path& path, FileOps& ops) {
    return std::shared_ptr<Staged>(new Staged(path, false, -1, ops));
}

std::shared_ptr<Staged> Staged::local(const Path& path, FileOps& ops) {
    return std::shared_ptr<Staged>(new Staged(path, true, -1, ops));
}

std::shared_ptr<Staged> Staged::local_open(const Path& path, int fd, FileOps& ops) {
    return std::shared_ptr<Staged>(new Staged(path, true, fd, ops));
}

bool Staged::is_retained() const {
    std::lock_guard g(mutex_);
    return retained_;
}

// The open descriptor passes to the new record, which will close it; this one is left with -1.
// Waiting for the loans first means no read or write is still using the descriptor through this
// record when it changes hands.
std::shared_ptr<Staged> Staged::moved(const Path& to) {
    std::unique_lock g(mutex_);
    wait_until_back(g);
    const int fd = std::exchange(fd_, -1);
    return local_open(to, fd, *ops_);
}

void Staged::retain() {
    std::lock_guard g(mutex_);
    retained_ = true;
}

// Called with mutex_ held, since it may set fd_ and end_. The descriptor stays good only while the
// lock is held or a loan is out; code that needs it beyond the lock goes through lend().
IoResult<int> Staged::handle() {
    if (fd_ >= 0) return fd_;
    auto fd = fs_staged::open_rw(*ops_, path_, false);
    // A user's own file that may not be written is still opened for reading. A staging file gets
    // no such second try.
    if (!fd && fd.error().value() == EACCES && local_) {
        do {
            fd = ops_->open(path_, O_RDONLY);
        } while (!fd && fs_staged::interrupted(fd.error()));
    }
    if (!fd) return std::unexpected(fd.error());
    fd_ = *fd;
    // Only this record writes a staging file: its end is the writes' own.
    if (!local_ && !end_) {
        if (auto st = ops_->fstat(fd_)) end_ = st->size;
    }
    return fd_;
}

// Loans let reads and writes run without mutex_ while the descriptor stays open. The count goes up
// under the same lock that close() and moved() take, so neither can miss a loan; while one of them
// is draining, new loans wait here.
IoResult<Staged::Loan> Staged::lend(std::unique_lock<std::mutex>& g) {
    back_.wait(g, [&] { return !closing_; });
    auto fd = handle();
    if (!fd) return std::unexpected(fd.error());
    ++lent_;
    return Loan(*this, *fd);
}

IoResult<Staged::Loan> Staged::lend() {
    std::unique_lock g(mutex_);
    return lend(g);
}

void Staged::give_back() {
    std::lock_guard g(mutex_);
    // Only the last loan back wakes the waiters, as a drain waits for a count of exactly zero.
    if (--lent_ == 0) back_.notify_all();
}

// closing_ is raised before waiting for the loans, or a steady stream of new ones could keep the
// count above zero for good. The first wait lets a second closer queue behind the first. It
// returns with g still locked, so the caller can change fd_ before any woken lender sees it.
void Staged::wait_until_back(std::unique_lock<std::mutex>& g) {
    back_.wait(g, [&] { return !closing_; });
    closing_ = true;
    back_.wait(g, [&] { return lent_ == 0; });
    closing_ = false;
    back_.notify_all();
}

IoResult<std::size_t> Staged::read_at(std::span<std::uint8_t> into, std::uint64_t offset) {
    auto loan = lend();
    if (!loan) return std::unexpected(loan.error());
    return fs_staged::read_once(*ops_, loan->fd(), into, offset);
}

IoResult<std::size_t> Staged::read_grown(std::span<std::uint8_t> into, std::uint64_t offset, bool& kept,
                                         bool settled) {
    auto loan = [&] {
        std::unique_lock g(mutex_);
        // Tells whether the bytes before offset stand unchanged since the last read_grown, then
        // starts the mark afresh. With the lowest change at 4096, a read at 4096 gives kept true
        // and one at 8192 gives false. The mark is reset even if the loan then fails.
        kept = changed_from_ >= offset;
        changed_from_ = UINT64_MAX;
        auto lent = lend(g);
        if (lent && settled) {
            // A settled read stops before the known end, the first gap and the lowest write still
            // under way. With an end of 100, a gap from 60 and a write running from 80, a read at
            // 50 gets at most 10 bytes, and one at 60 gets none.
            std::uint64_t until = end_.value_or(UINT64_MAX);
            if (!gaps_.empty()) until = std::min(until, gaps_.begin()->first);
            if (!writing_.empty()) until = std::min(until, *writing_.begin());
            const std::uint64_t room = until > offset ? until - offset : 0;
            into = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), room)));
        }
        return lent;
    }();
    if (!loan) return std::unexpected(loan.error());
    return fs_staged::read_once(*ops_, loan->fd(), into, offset);
}

void Staged::changed(std::uint64_t from, bool wrote) {
    std::lock_guard g(mutex_);
    // Counted for failed writes and cuts too, as part of the bytes may have reached the file; a
    // later flush must then not be taken as already done.
    ++landed_;
    changed_from_ = std::min(changed_from_, from);
    if (!wrote) return;
    // Erased through the iterator, so one finished write takes out a single entry.
    if (auto it = writing_.find(from); it != writing_.end()) writing_.erase(it);
}

// Called with mutex_ held. Keeps gaps_ as the ranges below end_ that no write has covered, start
// to stop. With an end of 100, a write of 150 to 200 leaves the gap 100 to 150 and an end of 200;
// a write of 120 to 130 then splits it into 100 to 120 and 130 to 150.
void Staged::place_write(std::uint64_t from, std::uint64_t to) {
    if (!end_ || from == to) return;
    if (from > *end_) gaps_.emplace(*end_, from);
    auto it = gaps_.upper_bound(from);
    // The gap that starts at or before the write may reach into it, so the walk begins one entry
    // back.
    if (it != gaps_.begin()) --it;
    while (it != gaps_.end() && it->first < to) {
        const auto [start, stop] = *it;
        if (stop <= from) {
            ++it;
            continue;
        }
        it = gaps_.erase(it);
        if (start < from) gaps_.emplace(start, from);
        if (stop > to) {
            gaps_.emplace(to, stop);
            break;
        }
    }
    end_ = std::max(*end_, to);
}

IoResult<void> Staged::read_exact_at(std::span<std::uint8_t> into, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < into.size()) {
        auto n = read_at(into.subspan(got), offset + got);
        if (!n) return std::unexpected(n.error());
        // The file ended before the span was full. That is an error here, not a short read, and it
        // also keeps the loop from spinning on zero bytes.
        if (*n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        got += *n;
    }
    return {};
}

IoResult<Staged::Loan> Staged::lend_to_change(std::uint64_t from) {
    std::unique_lock g(mutex_);
    // Marked before the change is made, so a read_grown that runs during it already learns that
    // bytes from here on may differ.
    changed_from_ = std::min(changed_from_, from);
    return lend(g);
}

IoResult<void> Staged::write_all_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    auto loan = [&] {
        std::unique_lock g(mutex_);
        changed_from_ = std::min(changed_from_, offset);
        auto lent = lend(g);
        // Only a write that got its handle is entered, so a failed open leaves the gaps and the
        // end as they were. Both entries are made under one lock: the range stops being a gap at
        // the moment writing_ begins to hold settled reads back from it.
        if (lent) {
            place_write(offset, offset + bytes.size());
            writing_.insert(offset);
        }
        return lent;
    }();
    if (!loan) return std::unexpected(loan.error());
    // Marked again once the bytes are in: a read_grown that began meanwhile
    // may have read some of them before they landed.
    struct Mark {
        Staged& staged;
        std::uint64_t from;
        // Runs on every way out, errors included, so the entry in writing_ cannot stay behind and
        // block settled reads. Being declared after the loan, it is destroyed first, and the
        // change is counted while the handle is still lent.
        ~Mark() { staged.changed(from, true); }
    } mark{*this, offset};
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ops_->pwrite(loan->fd(), bytes.subspan(done), offset + done);
        if (!n) {
            if (fs_staged::interrupted(n.error())) continue;
            return std::unexpected(n.error());
        }
        // A write that takes nothing would repeat forever, so it ends as an error.
        if (*n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        done += *n;
    }
    return {};
}

IoResult<void> Staged::set_len(std::uint64_t length) {
    auto loan = lend_to_change(length);
    if (!loan) return std::unexpected(loan.error());
    const auto truncated = ops_->truncate(loan->fd(), length);
    const bool cut = truncated.has_value();
    const std::error_code error = cut ? std::error_code{} : truncated.error();
    if (cut) {
        // The zeros a cut adds are the file's own: no gap to wait for.
        std::lock_guard g(mutex_);
        if (end_) {
            // Gaps starting at or past the new end go, and the one that straddles it is shortened.
            // With gaps 100 to 150 and 200 to 300, a cut to 120 leaves only 100 to 120.
            gaps_.erase(gaps_.lower_bound(length), gaps_.end());
            if (auto it = gaps_.lower_bound(length); it != gaps_.begin() && std::prev(it)->second > length) {
                std::prev(it)->second = length;
            }
            end_ = length;
        }
    }
    changed(length);
    if (!cut) return std::unexpected(error);
    return {};
}

IoResult<void> Staged::set_modified(SystemTime t) {
    std::lock_guard g(mutex_);
    // Uses the handle without a loan, so mutex_ stays held through futimens to keep close() from
    // taking the descriptor away.
    auto fd = handle();
    if (!fd) return std::unexpected(fd.error());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // Division rounds toward zero, so a time before 1970 can leave negative nanoseconds, which
    // futimens refuses. One nanosecond before the epoch gives 0 and -1, turned here into -1 second
    // and 999999999.
    if (times[1].tv_nsec < 0) {
        times[1].tv_nsec += 1'000'000'000;
        times[1].tv_sec -= 1;
    }
    if (::futimens(*fd, times) != 0) return std::unexpected(fs_staged::last_error());
    return {};
}

IoResult<void> Staged::sync_data() {
    {
        std::lock_guard g(mutex_);
        if (abandoned_) return {};
        // A failed flush is remembered and answered from then on: the kernel may report lost pages
        // only once, and a second fdatasync could succeed without them.
        if (flush_failed_) return std::unexpected(*flush_failed_);
    }
    std::uint64_t upto = 0;
    auto loan = [&] {
        std::unique_lock g(mutex_);
        // What landed before the flush began is in the kernel's pages it
        // writes; what lands meanwhile may not be.
        upto = landed_;
        return lend(g);
    }();
    if (!loan) return std::unexpected(loan.error());
    auto f = ops_->fdatasync(loan->fd());
    std::lock_guard g(mutex_);
    if (!f) {
        // The user's own file is flushed as the system would be asked.
        if (!local_ && !abandoned_) flush_failed_ = f.error();
        return f;
    }
    // Flushes can finish out of order, so a slower one that began earlier must not lower the mark.
    synced_ = std::max(synced_, upto);
    return {};
}

IoResult<void> Staged::sync_upto(std::uint64_t landed) {
    {
        std::lock_guard g(mutex_);
        if (abandoned_) return {};
        if (flush_failed_) return std::unexpected(*flush_failed_);
        if (synced_ >= landed) return {};
    }
    return sync_data();
}

bool Staged::flush_failed() const {
    std::lock_guard g(mutex_);
    return flush_failed_.has_value() && !abandoned_;
}

void Staged::abandon() {
    std::lock_guard g(mutex_);
    abandoned_ = true;
}

void Staged::holds_copy() {
    std::lock_guard g(mutex_);
    copied_ = landed_;
}

IoResult<void> Staged::sync_copy() {
    std::uint64_t copied = 0;
    {
        std::lock_guard g(mutex_);
        // A copy on disk answers success, a failed flush since included:
        // that failure is the later writes', not the copy's.
        if (abandoned_ || synced_ >= copied_) return {};
        // Read under the lock but flushed outside it. Writes landed after holds_copy() do not
        // raise the target: with copied_ at 5 and landed_ at 8, a flush that covered 5 is enough.
        copied = copied_;
    }
    return sync_upto(copied);
}

std::uint64_t Staged::landed() const {
    std::lock_guard g(mutex_);
    return landed_;
}

bool Staged::unsynced() const {
    std::lock_guard g(mutex_);
    return !abandoned_ && synced_ < landed_;
}

bool Staged::fresh() const {
    std::lock_guard g(mutex_);
    return fresh_;
}

void Staged::named_on_disk() {
    std::lock_guard g(mutex_);
    fresh_ = false;
}

IoResult<void> Staged::keep_open() {
    std::lock_guard g(mutex_);
    auto fd = handle();
    if (!fd) return std::unexpected(fd.error());
    return {};
}

// The record stays usable: the next call that needs the file opens it again by its path.
void Staged::close() {
    std::unique_lock g(mutex_);
    wait_until_back(g);
    if (fd_ >= 0) (void)ops_->close(fd_);
    fd_ = -1;
}

bool Staged::is_open() const {
    std::lock_guard g(mutex_);
    return fd_ >= 0;
}

IoResult<std::uint64_t> Staged::len() const {
    // Asks by path, so it neither opens the file nor waits for a loan or the lock.
    auto st = ops_->stat(path_, true);
    if (!st) return std::unexpected(st.error());
    return st->size;
}

}  // namespace velkarond::fs::tree
