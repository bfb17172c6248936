#include "update/prompt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "update/text.hpp"

namespace velkaron_update::system {

namespace {

struct TtyFd {
    int fd;
    ~TtyFd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::string> TtyPrompt::ask(std::string_view question) {
    // O_NOCTTY: asking never makes the terminal this process's own.
    TtyFd tty{::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (tty.fd < 0) return std::nullopt;

    while (!question.empty()) {
        const ssize_t n = ::write(tty.fd, question.data(), question.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        question.remove_prefix(static_cast<std::size_t>(n));
    }

    std::string line;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(tty.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        const std::string_view got(buffer, static_cast<std::size_t>(n));
        const std::size_t end = got.find('\n');
        if (end != std::string_view::npos) {
            line.append(got.substr(0, end + 1));
            break;
        }
        line.append(got);
    }
    if (!text::valid(line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

}  // namespace velkaron_update::system
