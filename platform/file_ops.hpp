#pragma once
// The file operations of the stores, behind one seam: every call goes through
// a FileOps, so tests can stand in a FileOps that fails chosen calls. Errors
// are the operating system's codes (system_category). Paths are never
// followed through a symbolic link where a call says so.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace velkaron_platform::file_ops {

using Path = std::filesystem::path;
template <class T>
using Result = std::expected<T, std::error_code>;

enum class FileType : std::uint8_t { Regular, Directory, Symlink, Other };

struct Metadata {
    FileType type = FileType::Other;
    std::uint64_t size = 0;
    // Nanoseconds since the UNIX epoch; negative before it.
    std::int64_t modified_ns = 0;
};

struct DirEntry {
    std::string name;
    // The entry's own metadata: a symbolic link is reported as one.
    Metadata metadata;
};

class FileOps {
  public:
    virtual ~FileOps() = default;

    // A new file for writing; fails with EEXIST when the name is taken
    // (a symbolic link included).
    virtual Result<int> create_exclusive(const Path& path, mode_t mode);
    // open(2) with O_CLOEXEC added.
    virtual Result<int> open(const Path& path, int flags);
    // open(2) with O_CREAT and O_CLOEXEC added; `mode` applies to a new file.
    virtual Result<int> open_create(const Path& path, int flags, mode_t mode);
    // One write(2): the count it accepted, which may be short or 0.
    virtual Result<std::size_t> write(int fd, std::span<const std::uint8_t> bytes);
    // One pread(2): 0 at the end of the file.
    virtual Result<std::size_t> pread(int fd, std::span<std::uint8_t> out, std::uint64_t offset);
    // One pwrite(2) at `offset`, leaving the file position alone.
    virtual Result<std::size_t> pwrite(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);
    // Data and metadata to stable storage; for a directory, its entries.
    virtual Result<void> fsync(int fd);
    // The data, and the metadata needed to read it back, to stable storage.
    virtual Result<void> fdatasync(int fd);
    virtual Result<void> close(int fd);
    // ftruncate(2): the open file's length becomes `length`.
    virtual Result<void> truncate(int fd, std::uint64_t length);
    // fstat(2) of an open descriptor.
    virtual Result<Metadata> fstat(int fd);
    // fchmod(2): the open file's permission bits.
    virtual Result<void> fchmod(int fd, mode_t mode);
    // A hard link `to` naming the file `from`; EEXIST when `to` exists.
    virtual Result<void> link(const Path& from, const Path& to);
    // Replaces `to` when it exists.
    virtual Result<void> rename(const Path& from, const Path& to);
    virtual Result<void> unlink(const Path& path);
    // One directory; EEXIST when the name is taken.
    virtual Result<void> mkdir(const Path& path, mode_t mode);
    virtual Result<void> rmdir(const Path& path);
    // follow = false: a symbolic link's own metadata.
    virtual Result<Metadata> stat(const Path& path, bool follow);
    // Every entry but "." and "..", with its own metadata, in the order the
    // directory yields them.
    virtual Result<std::vector<DirEntry>> list(const Path& dir);
    // Sets the modified time to now and leaves the access time; the path is
    // not followed through a final symbolic link.
    virtual Result<void> touch(const Path& path);
    // Flushes the whole file system that holds `path`: every file's bytes
    // and every folder's names, in one call. Here it answers ENOSYS, so a
    // seam that watches single flushes sees them; the system's own ops make
    // the call.
    virtual Result<void> flush_file_system(const Path& path);
    // Starts writing the open file's bytes out without waiting, so a later
    // flush finds less to do. A hint: here it does nothing.
    virtual Result<void> start_writeback(int fd);
};

// The operating system's own calls.
FileOps& system_ops();

// ---- built on the calls above, so an injected failure reaches them too ----

// A file descriptor closed when dropped.
class Fd {
  public:
    Fd() = default;
    Fd(FileOps& ops, int fd) : ops_(&ops), fd_(fd) {}
    Fd(Fd&& other) noexcept : ops_(other.ops_), fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    // Closes now and reports what close says.
    Result<void> close();

  private:
    FileOps* ops_ = nullptr;
    int fd_ = -1;
};

// The whole content of a file, following links.
Result<std::vector<std::uint8_t>> read_file(FileOps& ops, const Path& path);
// The same, opened with `flags` besides O_RDONLY.
Result<std::vector<std::uint8_t>> read_file(FileOps& ops, const Path& path, int flags);
// mkdir with every missing parent; an existing directory is success.
Result<void> create_directories(FileOps& ops, const Path& path, mode_t mode = 0700);
// The path and everything below it, not following links; a missing path is
// success.
Result<void> remove_all(FileOps& ops, const Path& path);
// Opens the directory and flushes its entries.
Result<void> flush_directory(FileOps& ops, const Path& dir);

}  // namespace velkaron_platform::file_ops
