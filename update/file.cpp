/*
 * Owns one descriptor, with -1 standing for none, and turns failed system calls into errors taken
 * from errno.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "update/fsutil.hpp"

namespace velkaron_update::fsutil {

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
    // Without this test, assigning a file to itself would close the descriptor it goes on holding.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

error::Result<void> File::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(error::last_os_error());
        }
        if (n == 0) {
            return std::unexpected(error::Error::io(std::make_error_code(std::errc::io_error),
                                                    "failed to write whole buffer"));
        }
        // A short write moves on by what was taken: 10 bytes with 4 written leaves 6 for the next
        // round.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

error::Result<void> File::set_mode(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) return std::unexpected(error::last_os_error());
    return {};
}

error::Result<void> File::sync() {
    if (::fsync(fd_) != 0) return std::unexpected(error::last_os_error());
    return {};
}

error::Result<void> File::close() {
    // Given up before closing, so the destructor cannot close the same number again after it was
    // reused. A second call finds -1 and succeeds.
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close reports EINTR.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return std::unexpected(error::last_os_error());
    return {};
}

}  // namespace velkaron_update::fsutil
