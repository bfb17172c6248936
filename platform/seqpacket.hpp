#pragma once
// Local message sockets (AF_UNIX, SOCK_SEQPACKET) for tasks: a listener at a
// path open to this user alone, connected sockets that carry whole messages
// of at most `LIMIT` bytes, and the client's connect with its retries while
// the listener's backlog is full. No threads of their own: every wait is a
// readiness wait on the runtime.

#include <sys/types.h>

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace velkaron_platform::seqpacket {

// The longest message either way; a message of exactly this length passes.
inline constexpr std::size_t LIMIT = 262'144;
// Asked of the system for the send buffer at both ends: the default one
// refuses sends over 212,960 bytes.
inline constexpr int SEND_BUFFER = 2 * static_cast<int>(LIMIT);

using Bytes = std::vector<std::uint8_t>;

// What one receive gave.
struct Received {
    enum class Kind : std::uint8_t {
        Message,   // `bytes`, possibly empty
        TooLarge,  // longer than LIMIT; its bytes are gone, the socket stays
        End,       // the peer closed, or the socket was closed here
        Failed,    // `error`
    } kind = Kind::End;
    Bytes bytes;
    std::error_code error;
};

struct Credentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// One connected socket. A shared handle: one task may receive while another
// sends. The descriptor closes with the last handle.
class Socket {
  public:
    Socket() = default;

    // Takes ownership of a connected, non-blocking descriptor.
    static Socket adopt(const asio::any_io_executor& ex, int fd);

    // The next message. After End or Failed every later call gives End.
    asio::awaitable<Received> receive();
    // Writes one whole message; EMSGSIZE (nothing written) above LIMIT.
    asio::awaitable<std::error_code> send(std::span<const std::uint8_t> bytes);
    // Ends once the peer has closed its end (or the socket was closed here),
    // while messages it sent before may still wait unread. May run beside
    // one receiving and one sending task.
    asio::awaitable<void> hung_up();

    // The peer process as the system saw it at connect.
    std::expected<Credentials, std::error_code> peer() const;
    // Ends both directions; waits under way end with End or an error.
    void close();
    int native_handle() const;
    explicit operator bool() const { return state_ != nullptr; }

    struct State;  // internal

  private:
    explicit Socket(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// Why a bind failed.
struct BindError {
    enum class Kind : std::uint8_t {
        InUse,       // something answers at the path, or it is not ours to replace
        Permission,  // the path's mode could not be set to 0600
        Other,
    } kind = Kind::Other;
    std::error_code error;
};

class Listener {
  public:
    Listener() = default;

    // Binds at `path`, sets its mode to 0600 before anyone can connect, and
    // listens. A path in use is probed: a socket nobody listens on is stale
    // and replaced; anything else (a live listener, a file that is not a
    // socket) is left alone and refused.
    static std::expected<Listener, BindError> bind(const asio::any_io_executor& ex,
                                                   const std::filesystem::path& path,
                                                   int backlog = SOMAXCONN);

    // The next connection with its peer's credentials. One task at a time;
    // ends with operation_aborted after close.
    asio::awaitable<std::expected<Socket, std::error_code>> accept();

    const std::filesystem::path& path() const;
    // Removes the path while it is still the socket this listener bound;
    // true when it did.
    bool remove_path() const;
    void close();
    explicit operator bool() const { return state_ != nullptr; }

    struct State;  // internal

  private:
    explicit Listener(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// The client's retries while the listener's backlog is full (EAGAIN).
struct Retry {
    int attempts = 21;
    std::chrono::milliseconds wait{25};
    // Called before each attempt with its number from 1 (tests count them).
    std::function<void(int)> on_attempt;
};

// Connects to the listener at `path`; the error of the last attempt.
asio::awaitable<std::expected<Socket, std::error_code>> connect(const std::filesystem::path& path,
                                                                Retry retry = {});

}  // namespace velkaron_platform::seqpacket
