#pragma once
// Whole messages between the daemon and a local client over an owner-only
// message socket. One message is one encoded record of at most 262,144
// bytes; this module never looks inside it. A connection is split into a
// `Reader`, which keeps up to 4 received messages read ahead, and a
// `Writer`; both run on the runtime's tasks.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/seqpacket.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::transport {

using Bytes = std::vector<std::uint8_t>;
using velkaron_platform::seqpacket::LIMIT;

// A message longer than LIMIT: its bytes are not kept, the connection stays.
struct TooLarge {
    bool operator==(const TooLarge&) const = default;
};
// The peer closed, or reading was stopped here.
struct End {
    bool operator==(const End&) const = default;
};
using Received = std::variant<Bytes, TooLarge, End, Error>;

// What is known of the client process.
struct Peer {
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> uid;
    // "pid 12, uid 1000", each "none" when absent.
    std::string text() const;
};

// "a message is at most 262144 bytes"
Error too_long();
// "the pipe closed"
Error pipe_closed();

class Reader {
  public:
    Reader(Reader&&) noexcept = default;
    Reader& operator=(Reader&&) noexcept = default;
    // Stops the read ahead.
    ~Reader();

    // The next result in arrival order; End every time once the socket has
    // ended and what was read ahead is taken.
    asio::awaitable<Received> recv();
    // Ends once the peer has closed, however many of its messages still
    // wait to be taken; taking none of them.
    asio::awaitable<void> peer_closed();

  private:
    friend struct Halves;
    Reader(velkaron_platform::channel::Receiver<Received> queue,
           velkaron_platform::runtime::Task<void> ahead, velkaron_platform::seqpacket::Socket socket)
        : queue_(std::move(queue)), ahead_(std::move(ahead)), socket_(std::move(socket)) {}
    velkaron_platform::channel::Receiver<Received> queue_;
    velkaron_platform::runtime::Task<void> ahead_;
    velkaron_platform::seqpacket::Socket socket_;
};

class Writer {
  public:
    // Writes one message. Over LIMIT: `too_long`, nothing written, the
    // connection usable. After a failed write every send is `pipe_closed`.
    asio::awaitable<std::expected<void, Error>> send(std::span<const std::uint8_t> message);

  private:
    friend struct Halves;
    explicit Writer(velkaron_platform::seqpacket::Socket s) : socket_(std::move(s)) {}
    velkaron_platform::seqpacket::Socket socket_;
    std::shared_ptr<bool> broken_ = std::make_shared<bool>(false);
};

struct Halves {
    Reader reader;
    Writer writer;
    // Splits a connected socket; its read ahead runs as a task of `runtime`.
    static Halves of(const velkaron_platform::runtime::Handle& runtime,
                     velkaron_platform::seqpacket::Socket socket);
};

class Listener {
  public:
    // "a velkaron daemon may already be running: ..." or "cannot say who
    // may open the pipe: ..." with the system's reason.
    static std::expected<Listener, Error> bind(const velkaron_platform::runtime::Handle& runtime,
                                               const std::filesystem::path& path,
                                               int backlog = SOMAXCONN);

    // The next client of this user; a client of another user is closed
    // unread with one warning line, and the wait goes on. One task at a time.
    asio::awaitable<std::expected<std::pair<Halves, Peer>, Error>> accept_peer();
    asio::awaitable<std::expected<Halves, Error>> accept();

    // Removes the path while it is still this listener's socket.
    bool remove_path() const { return listener_.remove_path(); }
    void close() { listener_.close(); }
    const std::filesystem::path& path() const { return listener_.path(); }

  private:
    Listener(velkaron_platform::runtime::Handle runtime, velkaron_platform::seqpacket::Listener l)
        : runtime_(std::move(runtime)), listener_(std::move(l)) {}
    velkaron_platform::runtime::Handle runtime_;
    velkaron_platform::seqpacket::Listener listener_;
};

// The client's connection step, with retries while the listener is busy
// (EAGAIN: 21 attempts, 25 ms apart); the error of the last attempt.
asio::awaitable<std::expected<Halves, Error>> connect(
    const velkaron_platform::runtime::Handle& runtime, const std::filesystem::path& path,
    velkaron_platform::seqpacket::Retry retry = {});

}  // namespace velkarond::transport
