#include "platform/seqpacket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace velkaron_platform::seqpacket {

namespace {

using TupleToken = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>;

std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<sockaddr_un, std::error_code> address_of(const std::filesystem::path& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const auto& s = path.native();
    if (s.empty() || s.size() >= sizeof(a.sun_path))
        return std::unexpected(std::error_code(ENAMETOOLONG, std::system_category()));
    std::memcpy(a.sun_path, s.data(), s.size());
    return a;
}

int new_socket() {
    return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// The system caps the size at its own maximum; a refusal keeps the default.
void raise_send_buffer(int fd) {
    int size = SEND_BUFFER;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool is_socket = false;
};

std::optional<FileId> file_id(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino, S_ISSOCK(st.st_mode)};
}

// Whether something listens at the address: refused means nobody does.
bool answers(const sockaddr_un& a) {
    const int fd = new_socket();
    if (fd < 0) return true;
    const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    const int e = errno;
    ::close(fd);
    return r == 0 || e != ECONNREFUSED;
}

// One readiness wait on a descriptor shared between tasks: the wait starts
// under the owner's lock, so that two tasks never touch the Asio object at
// once, and a closed owner fails at once.
template <class State>
asio::awaitable<std::error_code> ready(State* state, asio::posix::descriptor_base::wait_type what) {
    auto [ec] = co_await asio::async_initiate<const TupleToken&, void(std::error_code)>(
        [state, what](auto handler) {
            std::lock_guard lock(state->mutex);
            if (state->closed) {
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, [h = std::move(handler)]() mutable {
                    std::move(h)(asio::error::operation_aborted);
                });
                return;
            }
            state->descriptor.async_wait(what, std::move(handler));
        },
        TupleToken{asio::use_awaitable});
    co_return ec;
}

}  // namespace

struct Socket::State {
    State(const asio::any_io_executor& ex, int fd) : descriptor(ex, fd), fd(fd) {}
    std::mutex mutex;  // guards the use of `descriptor`
    asio::posix::stream_descriptor descriptor;
    const int fd;
    bool closed = false;
    // Touched only by the one receiving task.
    bool ended = false;
};

Socket Socket::adopt(const asio::any_io_executor& ex, int fd) {
    return Socket(std::make_shared<State>(ex, fd));
}

asio::awaitable<Received> Socket::receive() {
    auto keep = state_;
    State& s = *keep;
    if (s.ended) co_return Received{};
    for (;;) {
        // A peek with MSG_TRUNC gives the next message's whole length, so
        // each message is read into a buffer of its own size and an idle
        // socket holds none. One task receives at a time: the message read
        // next is the one peeked.
        std::uint8_t none = 0;
        const ssize_t n = ::recv(s.fd, &none, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (n > static_cast<ssize_t>(LIMIT)) {
            (void)::recv(s.fd, &none, 0, MSG_TRUNC | MSG_DONTWAIT);
            co_return Received{Received::Kind::TooLarge, {}, {}};
        }
        if (n > 0) {
            Bytes bytes(static_cast<std::size_t>(n));
            const ssize_t got = ::recv(s.fd, bytes.data(), bytes.size(), MSG_TRUNC | MSG_DONTWAIT);
            if (got == n) co_return Received{Received::Kind::Message, std::move(bytes), {}};
            if (got >= 0) {
                s.ended = true;
                co_return Received{Received::Kind::Failed, {}, std::error_code(EIO, std::system_category())};
            }
        } else if (n == 0) {
            // An empty message and the peer's end both read as 0 bytes; only
            // the end is followed by a hang-up.
            pollfd p{s.fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0) {
                s.ended = true;
                co_return Received{};
            }
            (void)::recv(s.fd, &none, 0, MSG_DONTWAIT);
            co_return Received{Received::Kind::Message, {}, {}};
        }
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            const auto ec = co_await ready(&s, asio::posix::descriptor_base::wait_read);
            if (!ec) continue;
            bool closed;
            {
                std::lock_guard lock(s.mutex);
                closed = s.closed;
            }
            if (closed) {
                s.ended = true;
                co_return Received{};
            }
            // The task itself was stopped.
            throw std::system_error(ec);
        }
        s.ended = true;
        if (e == ECONNRESET || e == EPIPE || e == ENOTCONN) co_return Received{};
        co_return Received{Received::Kind::Failed, {}, std::error_code(e, std::system_category())};
    }
}

asio::awaitable<std::error_code> Socket::send(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > LIMIT) co_return std::error_code(EMSGSIZE, std::system_category());
    auto keep = state_;
    State& s = *keep;
    for (;;) {
        const ssize_t n = ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            // A message goes whole or not at all.
            if (static_cast<std::size_t>(n) != bytes.size())
                co_return std::error_code(EIO, std::system_category());
            co_return std::error_code{};
        }
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) co_return std::error_code(e, std::system_category());
        const auto ec = co_await ready(&s, asio::posix::descriptor_base::wait_write);
        if (!ec) continue;
        bool closed;
        {
            std::lock_guard lock(s.mutex);
            closed = s.closed;
        }
        if (closed) co_return std::error_code(EPIPE, std::system_category());
        throw std::system_error(ec);
    }
}

asio::awaitable<void> Socket::hung_up() {
    using namespace asio::experimental::awaitable_operators;
    auto keep = state_;
    State& s = *keep;
    for (;;) {
        pollfd p{s.fd, POLLRDHUP, 0};
        const int n = ::poll(&p, 1, 0);
        if (n < 0 && errno != EINTR) co_return;
        if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) co_return;
        {
            std::lock_guard lock(s.mutex);
            if (s.closed) co_return;
        }
        // Messages waiting do not end this wait, a hang-up does; the reactor
        // tells a hang-up once, so one that came just before the wait began
        // is found by the next look.
        asio::steady_timer again(co_await asio::this_coro::executor, std::chrono::seconds(1));
        (void)co_await (ready(&s, asio::posix::descriptor_base::wait_error) ||
                        again.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        // The task itself was stopped: it ends here, not at the next look.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            throw std::system_error(asio::error::operation_aborted);
    }
}

std::expected<Credentials, std::error_code> Socket::peer() const {
    ucred c{};
    socklen_t len = sizeof c;
    if (::getsockopt(state_->fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0)
        return std::unexpected(last_error());
    return Credentials{c.pid, c.uid, c.gid};
}

void Socket::close() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    // The descriptor stays open until the last handle goes, so no racing
    // call reaches a reused number.
    ::shutdown(state_->fd, SHUT_RDWR);
    std::error_code ignored;
    state_->descriptor.cancel(ignored);
}

int Socket::native_handle() const {
    return state_->fd;
}

struct Listener::State {
    State(const asio::any_io_executor& ex, int fd, std::filesystem::path p, FileId id)
        : descriptor(ex, fd), fd(fd), path(std::move(p)), bound(id) {}
    std::mutex mutex;
    asio::posix::stream_descriptor descriptor;
    const int fd;
    const std::filesystem::path path;
    const FileId bound;
    bool closed = false;
};

std::expected<Listener, BindError> Listener::bind(const asio::any_io_executor& ex,
                                                  const std::filesystem::path& path, int backlog) {
    auto address = address_of(path);
    if (!address) return std::unexpected(BindError{BindError::Kind::Other, address.error()});
    const int fd = new_socket();
    if (fd < 0) return std::unexpected(BindError{BindError::Kind::Other, last_error()});
    const auto fail = [fd](BindError::Kind kind, std::error_code ec) {
        ::close(fd);
        return std::unexpected(BindError{kind, ec});
    };
    const auto* a = reinterpret_cast<const sockaddr*>(&*address);
    if (::bind(fd, a, sizeof *address) != 0) {
        const auto ec = last_error();
        if (ec.value() != EADDRINUSE) return fail(BindError::Kind::Other, ec);
        // Replace only a socket that nobody listens on.
        const auto id = file_id(path);
        if (answers(*address) || !id || !id->is_socket) return fail(BindError::Kind::InUse, ec);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail(BindError::Kind::InUse, ec);
        if (::bind(fd, a, sizeof *address) != 0) {
            const auto again = last_error();
            return fail(again.value() == EADDRINUSE ? BindError::Kind::InUse : BindError::Kind::Other,
                        again);
        }
    }
    const auto id = file_id(path);
    // The mode is set on the path itself, not through the umask that all
    // threads share, and before listen: until then nobody can connect.
    if (!id || ::chmod(path.c_str(), 0600) != 0) {
        const auto ec = id ? last_error() : std::error_code(ENOENT, std::system_category());
        ::unlink(path.c_str());
        return fail(BindError::Kind::Permission, ec);
    }
    if (::listen(fd, backlog) != 0) {
        const auto ec = last_error();
        ::unlink(path.c_str());
        return fail(BindError::Kind::Other, ec);
    }
    return Listener(std::make_shared<State>(ex, fd, path, *id));
}

asio::awaitable<std::expected<Socket, std::error_code>> Listener::accept() {
    auto keep = state_;
    State& s = *keep;
    // While clients keep coming, every accept succeeds at once and the task
    // serving them would never hand the loop back: the reactor would not run,
    // and the hang-ups of the clients already served would wait, each holding
    // its descriptor, until the stream paused. So each accept first lets the
    // loop run what is queued.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    for (;;) {
        const int fd = ::accept4(s.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            raise_send_buffer(fd);
            co_return Socket::adopt(s.descriptor.get_executor(), fd);
        }
        const int e = errno;
        if (e == EINTR || e == ECONNABORTED) continue;
        if (e != EAGAIN && e != EWOULDBLOCK)
            co_return std::unexpected(std::error_code(e, std::system_category()));
        const auto ec = co_await ready(&s, asio::posix::descriptor_base::wait_read);
        if (!ec) continue;
        {
            std::lock_guard lock(s.mutex);
            if (s.closed) co_return std::unexpected(std::error_code(ECANCELED, std::system_category()));
        }
        throw std::system_error(ec);
    }
}

const std::filesystem::path& Listener::path() const {
    return state_->path;
}

bool Listener::remove_path() const {
    const auto id = file_id(state_->path);
    if (!id || !id->is_socket || id->dev != state_->bound.dev || id->ino != state_->bound.ino)
        return false;
    return ::unlink(state_->path.c_str()) == 0;
}

void Listener::close() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    std::error_code ignored;
    state_->descriptor.cancel(ignored);
}

asio::awaitable<std::expected<Socket, std::error_code>> connect(const std::filesystem::path& path,
                                                                Retry retry) {
    auto address = address_of(path);
    if (!address) co_return std::unexpected(address.error());
    const auto ex = co_await asio::this_coro::executor;
    std::error_code last;
    for (int attempt = 1; attempt <= std::max(1, retry.attempts); ++attempt) {
        if (retry.on_attempt) retry.on_attempt(attempt);
        const int fd = new_socket();
        if (fd < 0) co_return std::unexpected(last_error());
        raise_send_buffer(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0)
            co_return Socket::adopt(ex, fd);
        last = last_error();
        ::close(fd);
        // A full backlog is the one busy case worth waiting out.
        if (last.value() != EAGAIN) co_return std::unexpected(last);
        if (attempt < retry.attempts) {
            asio::steady_timer t(ex, retry.wait);
            co_await t.async_wait(asio::use_awaitable);
        }
    }
    co_return std::unexpected(last);
}

}  // namespace velkaron_platform::seqpacket
