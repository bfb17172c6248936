#pragma once
// A FileOps that passes each call to another (the system's, or an in-memory
// one) and records what it does to the files under one folder: every write,
// truncate, fsync (of a file, of a folder, of the whole file system),
// rename, link, unlink, mkdir and rmdir, with the order they ran in. Calls
// outside the folder pass through unrecorded. It also fails chosen calls:
// the Nth of a kind, or every call a rule picks, before the call has any
// effect (a failed fsync as Linux answers one: the bytes it covered are lost
// for good, and a later fsync answers success). Safe from many threads;
// only fsyncs run beside each other. See crash_states.hpp for the use.

#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/file_ops.hpp"
#include "platform/tests/crash/model.hpp"

namespace velkaron_platform::crash {

struct CrashOptions;
struct CrashState;

// The Nth call (from 1) of a kind under the recorded folder fails with
// `error`.
struct Fault {
    Call call = Call::Write;
    std::uint64_t nth = 1;
    int error = 5;  // EIO
    std::string describe() const;
};

class RecordingOps : public file_ops::FileOps {
  public:
    template <class T>
    using Result = file_ops::Result<T>;

    // Files and folders already under `root` count as on the disk.
    explicit RecordingOps(Path root, file_ops::FileOps& inner = file_ops::system_ops());

    // ---- failing ----
    void fail(const Fault& fault);
    // Asked before each counted call under the folder (the path relative to
    // it; a write, truncate or fsync names its file): an errno fails it.
    // Empty: none.
    void fail_when(std::function<std::optional<int>(Call, const Path&)> rule);

    // Off: fsyncs are recorded but not passed on, since the record decides
    // what a cut keeps; a test of many runs saves the disk's time.
    void pass_flushes(bool on);

    // ---- what was done ----
    // How many calls of a kind were made under the folder, failed ones too.
    std::uint64_t calls(Call call) const;
    std::vector<Event> events() const;
    std::size_t event_count() const;
    std::vector<CrashState> crash_states() const;
    std::vector<CrashState> crash_states(const CrashOptions& options) const;
    const Path& root() const { return root_; }

    // ---- FileOps ----
    Result<int> create_exclusive(const Path& path, mode_t mode) override;
    Result<int> open(const Path& path, int flags) override;
    Result<int> open_create(const Path& path, int flags, mode_t mode) override;
    Result<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override;
    Result<std::size_t> pwrite(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) override;
    Result<std::size_t> pread(int fd, std::span<std::uint8_t> out, std::uint64_t offset) override;
    Result<void> fsync(int fd) override;
    Result<void> fdatasync(int fd) override;
    Result<void> close(int fd) override;
    Result<void> truncate(int fd, std::uint64_t length) override;
    Result<file_ops::Metadata> fstat(int fd) override;
    Result<void> fchmod(int fd, mode_t mode) override;
    Result<void> link(const Path& from, const Path& to) override;
    Result<void> rename(const Path& from, const Path& to) override;
    Result<void> unlink(const Path& path) override;
    Result<void> mkdir(const Path& path, mode_t mode) override;
    Result<void> rmdir(const Path& path) override;
    Result<file_ops::Metadata> stat(const Path& path, bool follow) override;
    Result<std::vector<file_ops::DirEntry>> list(const Path& dir) override;
    Result<void> touch(const Path& path) override;
    Result<void> flush_file_system(const Path& path) override;
    Result<void> start_writeback(int fd) override;

  private:
    struct Open {
        Inode inode = ROOT;
        Path path;
        std::uint64_t position = 0;
        bool append = false;
    };
    // The path relative to the root, when under it.
    std::optional<Path> inside(const Path& path) const;
    // With mutex_ held: counts the call and says whether it fails.
    std::optional<int> fault(Call call, const Path& relative);
    // With mutex_ held: applies and keeps the event.
    void record(Event event);
    // With mutex_ held: what exists under `relative` but was made behind
    // the seam joins the record, parents first.
    void adopt(const Path& relative);
    Result<int> opened(Result<int> fd, const Path& relative, int flags, bool created);
    Result<std::size_t> written(int fd, std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> at);
    Result<void> synced(int fd, bool data_only);
    Result<void> named(Call call, const Path& path, const Path& to, const std::function<Result<void>()>& run);

    Path root_;
    file_ops::FileOps& inner_;
    mutable std::mutex mutex_;
    Model model_;
    std::vector<Event> events_;
    std::unordered_map<int, Open> fds_;
    std::map<Call, std::uint64_t> counts_;
    std::vector<Fault> faults_;
    std::function<std::optional<int>(Call, const Path&)> rule_;
    bool pass_flushes_ = true;
};

// Every fault point of a run: each kind, each N up to the count `run` made,
// each error. EIO, ENOSPC and EROFS when no errors are named.
std::vector<Fault> every_fault(const RecordingOps& run, std::initializer_list<Call> calls,
                               std::initializer_list<int> errors = {});
std::vector<Fault> every_fault(const RecordingOps& run, std::span<const Call> calls, std::span<const int> errors);

}  // namespace velkaron_platform::crash
