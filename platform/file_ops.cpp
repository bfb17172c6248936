#include "platform/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velkaron_platform::file_ops {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

Result<void> check(int rc) {
    if (rc != 0) return std::unexpected(last_error());
    return {};
}

Metadata metadata_of(const struct stat& st) {
    Metadata m;
    if (S_ISREG(st.st_mode)) {
        m.type = FileType::Regular;
    } else if (S_ISDIR(st.st_mode)) {
        m.type = FileType::Directory;
    } else if (S_ISLNK(st.st_mode)) {
        m.type = FileType::Symlink;
    }
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                    static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return m;
}

class Dir {
  public:
    explicit Dir(DIR* d) : d_(d) {}
    ~Dir() {
        if (d_ != nullptr) ::closedir(d_);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* get() const { return d_; }

  private:
    DIR* d_;
};

}  // namespace

Result<int> FileOps::create_exclusive(const Path& path, mode_t mode) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
}

Result<int> FileOps::open(const Path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
}

Result<int> FileOps::open_create(const Path& path, int flags, mode_t mode) {
    const int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
}

Result<std::size_t> FileOps::write(int fd, std::span<const std::uint8_t> bytes) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

Result<std::size_t> FileOps::pread(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

Result<std::size_t> FileOps::pwrite(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

Result<void> FileOps::fsync(int fd) {
    return check(::fsync(fd));
}

Result<void> FileOps::fdatasync(int fd) {
    return check(::fdatasync(fd));
}

Result<void> FileOps::close(int fd) {
    // After EINTR the descriptor is gone on Linux; retrying could close another.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
    return {};
}

Result<void> FileOps::truncate(int fd, std::uint64_t length) {
    return check(::ftruncate(fd, static_cast<off_t>(length)));
}

Result<Metadata> FileOps::fstat(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    return metadata_of(st);
}

Result<void> FileOps::fchmod(int fd, mode_t mode) {
    return check(::fchmod(fd, mode));
}

Result<void> FileOps::link(const Path& from, const Path& to) {
    return check(::link(from.c_str(), to.c_str()));
}

Result<void> FileOps::rename(const Path& from, const Path& to) {
    return check(::rename(from.c_str(), to.c_str()));
}

Result<void> FileOps::unlink(const Path& path) {
    return check(::unlink(path.c_str()));
}

Result<void> FileOps::mkdir(const Path& path, mode_t mode) {
    return check(::mkdir(path.c_str(), mode));
}

Result<void> FileOps::rmdir(const Path& path) {
    return check(::rmdir(path.c_str()));
}

Result<Metadata> FileOps::stat(const Path& path, bool follow) {
    struct stat st {};
    const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::unexpected(last_error());
    return metadata_of(st);
}

Result<std::vector<DirEntry>> FileOps::list(const Path& dir) {
    Dir d(::opendir(dir.c_str()));
    if (d.get() == nullptr) return std::unexpected(last_error());
    std::vector<DirEntry> out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) return std::unexpected(last_error());
            break;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(last_error());
        }
        out.push_back(DirEntry{std::string(name), metadata_of(st)});
    }
    return out;
}

Result<void> FileOps::touch(const Path& path) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    return check(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

Result<void> FileOps::flush_file_system(const Path&) {
    return std::unexpected(std::make_error_code(std::errc::function_not_supported));
}

Result<void> FileOps::start_writeback(int) {
    return {};
}

namespace {

class SystemOps final : public FileOps {
  public:
    Result<void> flush_file_system(const Path& path) override {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(last_error());
        // syncfs reports the file system's write-back errors since Linux 5.8.
        const int rc = ::syncfs(fd);
        const std::error_code error = rc == 0 ? std::error_code{} : last_error();
        ::close(fd);
        if (error) return std::unexpected(error);
        return {};
    }
    Result<void> start_writeback(int fd) override {
        return check(::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE));
    }
};

}  // namespace

FileOps& system_ops() {
    static SystemOps ops;
    return ops;
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) (void)ops_->close(fd_);
        ops_ = other.ops_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) (void)ops_->close(fd_);
}

Result<void> Fd::close() {
    return ops_->close(std::exchange(fd_, -1));
}

Result<std::vector<std::uint8_t>> read_file(FileOps& ops, const Path& path) {
    return read_file(ops, path, 0);
}

Result<std::vector<std::uint8_t>> read_file(FileOps& ops, const Path& path, int flags) {
    auto fd = ops.open(path, O_RDONLY | flags);
    if (!fd) return std::unexpected(fd.error());
    Fd file(ops, *fd);
    // The open file's own size: no second walk of the path.
    auto meta = ops.fstat(file.get());
    std::vector<std::uint8_t> out;
    // The size is a hint: the file may change while it is read.
    out.resize(meta ? static_cast<std::size_t>(meta->size) + 1 : 4096);
    std::size_t done = 0;
    for (;;) {
        if (done == out.size()) out.resize(out.size() * 2);
        auto n = ops.pread(file.get(), std::span(out).subspan(done), done);
        if (!n) {
            if (n.error() == std::errc::interrupted) continue;
            return std::unexpected(n.error());
        }
        if (*n == 0) break;
        done += *n;
    }
    out.resize(done);
    return out;
}

Result<void> create_directories(FileOps& ops, const Path& path, mode_t mode) {
    auto made = ops.mkdir(path, mode);
    if (made) return {};
    if (made.error() == std::errc::file_exists) {
        auto meta = ops.stat(path, true);
        if (meta && meta->type == FileType::Directory) return {};
        return std::unexpected(made.error());
    }
    if (made.error() != std::errc::no_such_file_or_directory) return made;
    const Path parent = path.parent_path();
    if (parent.empty() || parent == path) return made;
    if (auto up = create_directories(ops, parent, mode); !up) return up;
    made = ops.mkdir(path, mode);
    if (!made && made.error() == std::errc::file_exists) return {};
    return made;
}

Result<void> remove_all(FileOps& ops, const Path& path) {
    auto meta = ops.stat(path, false);
    if (!meta) {
        if (meta.error() == std::errc::no_such_file_or_directory) return {};
        return std::unexpected(meta.error());
    }
    if (meta->type != FileType::Directory) {
        auto gone = ops.unlink(path);
        if (!gone && gone.error() == std::errc::no_such_file_or_directory) return {};
        return gone;
    }
    auto entries = ops.list(path);
    if (!entries) return std::unexpected(entries.error());
    for (const DirEntry& e : *entries) {
        if (auto r = remove_all(ops, path / e.name); !r) return r;
    }
    auto gone = ops.rmdir(path);
    if (!gone && gone.error() == std::errc::no_such_file_or_directory) return {};
    return gone;
}

Result<void> flush_directory(FileOps& ops, const Path& dir) {
    auto fd = ops.open(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    Fd d(ops, *fd);
    if (auto r = ops.fsync(d.get()); !r) return r;
    return d.close();
}

}  // namespace velkaron_platform::file_ops
