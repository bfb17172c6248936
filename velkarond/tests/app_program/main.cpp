// A program of its own for the application tests, copied to other paths to
// be other programs to the daemon: it connects to the application socket
// named first, sends each further argument (a message in hex) in turn,
// waits for its one reply and writes it in hex on a line of its own.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> from_hex(const char* text) {
    const auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::vector<unsigned char> out;
    for (std::size_t i = 0; text[i] && text[i + 1]; i += 2)
        out.push_back(static_cast<unsigned char>(digit(text[i]) * 16 + digit(text[i + 1])));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <socket> <message in hex>...\n", argv[0]);
        return 2;
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    if (fd < 0 || std::strlen(argv[1]) >= sizeof at.sun_path) return 1;
    std::strcpy(at.sun_path, argv[1]);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        std::perror("connect");
        return 1;
    }
    std::vector<unsigned char> reply(262'145);
    for (int i = 2; i < argc; ++i) {
        const auto message = from_hex(argv[i]);
        if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) return 1;
        const ssize_t got = ::recv(fd, reply.data(), reply.size(), 0);
        if (got <= 0) return 1;
        for (ssize_t j = 0; j < got; ++j) std::printf("%02x", reply[static_cast<std::size_t>(j)]);
        std::printf("\n");
        std::fflush(stdout);
    }
    ::close(fd);
    return 0;
}
