#include "velkarond/hub/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace velkarond {

namespace {

// The size of what is at the path now; none when it cannot be looked up.
std::optional<std::uint64_t> size_at(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

void LogFile::open() {
    if (auto size = size_at(path_); size && *size > rollover_size) {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        std::filesystem::path old = path_;
        old += ".old";
        ::rename(path_.c_str(), old.c_str());  // a failed move is looked at again later
    }
    // The log names people and devices; it is the user's alone.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    written_ = size_at(path_).value_or(0);
    check_at_ = (fd_ >= 0 && written_ <= rollover_size) ? rollover_size + 1 : written_ + recheck_step;
}

std::expected<std::size_t, std::error_code> LogFile::write(std::span<const std::uint8_t> bytes) {
    if (written_ >= check_at_) open();
    std::size_t count = bytes.size();
    if (fd_ >= 0) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
        count = static_cast<std::size_t>(n);
    }
    written_ += count;
    return count;
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(line.data()),
                                       line.size());
    while (!rest.empty()) {
        auto n = file_->write(rest);
        // A failed or refused write drops the rest of this line.
        if (!n || *n == 0) return;
        rest = rest.subspan(*n);
    }
}

}  // namespace velkarond
