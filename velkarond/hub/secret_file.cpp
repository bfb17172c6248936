/*
 * Reads a file descriptor to its end straight into a Wiped buffer, without an ordinary string or
 * stream in between that would keep its own copy of the secret.
 */
#include "velkarond/hub/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velkarond {

namespace secret_file {

std::error_code last_error() {
    return {errno, std::system_category()};
}

}  // namespace secret_file

std::expected<std::optional<Wiped>, std::error_code> read_secret_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(secret_file::last_error());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The error is taken before the close, which may itself change errno.
        const auto ec = secret_file::last_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    // One byte more than the size, to see the end without growing.
    Wiped text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
    // A 100-byte file gets room for 101: the first read can fill 100, and the next finds one spare
    // byte and returns 0, which ends the loop. A reported size of 0 still gives room for 1, so
    // doubling makes progress.
    while (true) {
        if (text.spare().empty()) {
            // The file grew while being read: move to more room.
            Wiped bigger(text.room() * 2);
            std::copy(text.bytes().begin(), text.bytes().end(), bigger.spare().begin());
            bigger.grow(text.size());
            text = std::move(bigger);
        }
        const ssize_t n = ::read(fd, text.spare().data(), text.spare().size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto ec = secret_file::last_error();
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        text.grow(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<Wiped>(std::move(text));
}

}  // namespace velkarond
