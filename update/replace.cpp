#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "update/fsutil.hpp"

namespace velkaron_update::fsutil {

namespace fs = std::filesystem;

namespace {

error::Result<File> open_file(const fs::path& path, int flags, mode_t mode = 0) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(error::last_os_error());
    return File(fd);
}

// Copies all of `in` to `out`: in the kernel where it can, through a buffer
// where it cannot (another file system, an old kernel).
error::Result<void> copy_contents(File& in, File& out) {
    bool in_kernel = true;
    for (;;) {
        if (in_kernel) {
            const ssize_t n = ::copy_file_range(in.fd(), nullptr, out.fd(), nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return {};
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
                errno != EPERM)
                return std::unexpected(error::last_os_error());
            in_kernel = false;
        }
        std::array<std::uint8_t, 1 << 16> buffer;
        const ssize_t n = ::read(in.fd(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(error::last_os_error());
        }
        if (n == 0) return {};
        if (auto w = out.write_all({buffer.data(), static_cast<std::size_t>(n)}); !w) return w;
    }
}

// A flushed copy of `source` at the new name `dest`, with the source's
// permission bits.
error::Result<void> copy_to(const fs::path& source, const fs::path& dest) {
    auto in = open_file(source, O_RDONLY);
    if (!in) return std::unexpected(std::move(in.error()));
    struct stat st {};
    if (::fstat(in->fd(), &st) != 0) return std::unexpected(error::last_os_error());
    auto out = open_file(dest, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!out) return std::unexpected(std::move(out.error()));
    auto done = copy_contents(*in, *out);
    if (done) done = out->set_mode(st.st_mode & 07777);
    if (done) done = out->sync();
    if (done) done = out->close();
    return done;
}

}  // namespace

error::Result<void> write_atomic(const fs::path& target, std::span<const std::uint8_t> bytes,
                                 mode_t mode) {
    auto temp = TempFile::new_for(target);
    if (!temp) return std::unexpected(std::move(temp.error()));
    if (auto done = temp->file().set_mode(mode); !done) return done;
    if (auto done = temp->file().write_all(bytes); !done) return done;
    return std::move(*temp).persist(target);
}

error::Result<void> clone_atomic(const fs::path& source, const fs::path& target) {
    const fs::path t = temp_path(target);
    // Only a crashed run of this very process id could have left it.
    ::unlink(t.c_str());
    if (::link(source.c_str(), t.c_str()) != 0) {
        if (auto copied = copy_to(source, t); !copied) {
            ::unlink(t.c_str());
            return copied;
        }
    }
    const bool renamed = ::rename(t.c_str(), target.c_str()) == 0;
    const int rename_errno = errno;
    // Also after a good rename: when target already was a link to source,
    // the rename does nothing and leaves t in place.
    ::unlink(t.c_str());
    if (!renamed) return std::unexpected(error::Error::io({rename_errno, std::system_category()}));
    sync_parent(target);
    return {};
}

error::Result<void> swap_in(TempFile temp, const fs::path& target, const fs::path& previous) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (auto kept = clone_atomic(target, previous); !kept) return kept;
    }
    return std::move(temp).persist(target);
}

error::Result<void> roll_back(const fs::path& target, const fs::path& previous) {
    return clone_atomic(previous, target);
}

}  // namespace velkaron_update::fsutil
