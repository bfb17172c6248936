/*
 * Splits a connected message socket into a reading and a writing half, and decides which clients
 * get them. A spawned task takes messages off the socket, turns each platform result into a
 * `Received` and puts it on a bounded queue that `Reader::recv` empties, while `Writer::send` goes
 * straight to the socket. The daemon's `accept_peer` and the client's `connect` both finish in
 * `Halves::of`, which sets up the task and the queue.
 */
#include "velkarond/transport/transport.hpp"

#include <unistd.h>

#include <string>

#include "velkarond/hub/logging.hpp"

namespace velkarond::transport {

namespace {

namespace sp = velkaron_platform::seqpacket;

spdlog::logger& log() { return logger("velkarond::transport"); }

// Results waiting to be taken: the only back-pressure on reading.
constexpr std::size_t READ_AHEAD = 4;

Received received_of(sp::Received r) {
    switch (r.kind) {
        case sp::Received::Kind::Message:
            return std::move(r.bytes);
        case sp::Received::Kind::TooLarge:
            return TooLarge{};
        case sp::Received::Kind::End:
            break;
        case sp::Received::Kind::Failed:
            return Error::io("cannot read a message", r.error);
    }
    return End{};
}

asio::awaitable<void> read_ahead(sp::Socket socket,
                                 velkaron_platform::channel::Sender<Received> queue) {
    for (;;) {
        auto r = received_of(co_await socket.receive());
        // End and Error finish the stream, while TooLarge lets reading go on. This is worked out
        // before the send, because `r` is moved into the queue there.
        const bool last = !std::holds_alternative<Bytes>(r) && !std::holds_alternative<TooLarge>(r);
        // A reader that has gone ends the read ahead.
        if (!co_await queue.send(std::move(r)) || last) break;
    }
}

std::string optional_text(const std::optional<std::uint32_t>& v) {
    return v ? std::to_string(*v) : std::string("none");
}

}  // namespace

std::string Peer::text() const {
    return "pid " + optional_text(pid) + ", uid " + optional_text(uid);
}

Error too_long() {
    return Error("a message is at most " + std::to_string(LIMIT) + " bytes",
                 std::make_error_code(std::errc::invalid_argument));
}

Error pipe_closed() {
    return Error("the pipe closed", std::make_error_code(std::errc::broken_pipe));
}

Reader::~Reader() {
    // The destructor also runs on readers that were moved from, so the task is tested first.
    if (ahead_) ahead_.abort();
}

asio::awaitable<Received> Reader::recv() {
    auto next = co_await queue_.recv();
    // No value means the task has dropped its sender and the queue is drained, so calls after a
    // final End or Error keep giving End.
    if (!next) co_return End{};
    co_return std::move(*next);
}

asio::awaitable<void> Reader::peer_closed() {
    // The copy lives in the coroutine's frame, so the wait itself does not go through this reader.
    auto socket = socket_;
    co_await socket.hung_up();
}

asio::awaitable<std::expected<void, Error>> Writer::send(std::span<const std::uint8_t> message) {
    // Exactly LIMIT bytes still pass. A refusal here leaves `broken_` alone, so the next send can
    // go through.
    if (message.size() > LIMIT) co_return std::unexpected(too_long());
    if (*broken_) co_return std::unexpected(pipe_closed());
    // Local copies of the socket and the shared flag let the send finish and record a failure
    // without touching the writer again.
    auto socket = socket_;
    auto broken = broken_;
    const auto ec = co_await socket.send(message);
    if (!ec) co_return std::expected<void, Error>{};
    *broken = true;
    // Only the first failure can carry the system's reason; later sends stop at the flag.
    if (ec == std::errc::broken_pipe || ec == std::errc::connection_reset)
        co_return std::unexpected(pipe_closed());
    co_return std::unexpected(Error::io("cannot write a message", ec));
}

Halves Halves::of(const velkaron_platform::runtime::Handle& runtime, sp::Socket socket) {
    auto [tx, rx] = velkaron_platform::channel::bounded<Received>(READ_AHEAD);
    auto rt = runtime;
    // `read_ahead` takes both arguments by value, so its frame owns them once the lambda has
    // returned.
    auto ahead = rt.spawn([socket, tx = std::move(tx)]() mutable {
        return read_ahead(std::move(socket), std::move(tx));
    });
    // Braces evaluate left to right: the reader copies the socket before the writer takes it by
    // move.
    return Halves{Reader(std::move(rx), std::move(ahead), socket), Writer(std::move(socket))};
}

std::expected<Listener, Error> Listener::bind(const velkaron_platform::runtime::Handle& runtime,
                                              const std::filesystem::path& path, int backlog) {
    auto bound = sp::Listener::bind(runtime.executor(), path, backlog);
    if (!bound) {
        const auto& e = bound.error();
        if (e.kind == sp::BindError::Kind::Permission)
            return std::unexpected(Error::io("cannot say who may open the pipe", e.error));
        return std::unexpected(Error::io("a velkaron daemon may already be running", e.error));
    }
    return Listener(runtime, std::move(*bound));
}

asio::awaitable<std::expected<std::pair<Halves, Peer>, Error>> Listener::accept_peer() {
    for (;;) {
        auto socket = co_await listener_.accept();
        if (!socket) co_return std::unexpected(Error::io("cannot accept a client", socket.error()));
        Peer peer;
        auto creds = socket->peer();
        if (creds) {
            // Pid 0 names no client process, so it is left out and `text` prints "none".
            if (creds->pid != 0) peer.pid = static_cast<std::uint32_t>(creds->pid);
            peer.uid = static_cast<std::uint32_t>(creds->uid);
        }
        // Only this user may speak to the daemon, whatever the path's mode.
        if (!creds || creds->uid != ::geteuid()) {
            // Credentials that cannot be read are refused too, logged as "pid none, uid none".
            log().warn("refused a control client of another user ({})", peer.text());
            socket->close();
            continue;
        }
        // Reading starts only here, after the user check, so nothing a refused client sent is
        // taken.
        co_return std::pair<Halves, Peer>(Halves::of(runtime_, std::move(*socket)), peer);
    }
}

asio::awaitable<std::expected<Halves, Error>> Listener::accept() {
    auto r = co_await accept_peer();
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(r->first);
}

asio::awaitable<std::expected<Halves, Error>> connect(
    const velkaron_platform::runtime::Handle& runtime, const std::filesystem::path& path,
    sp::Retry retry) {
    auto socket = co_await sp::connect(path, std::move(retry));
    if (!socket)
        co_return std::unexpected(Error::io("cannot open " + path.string(), socket.error()));
    co_return Halves::of(runtime, std::move(*socket));
}

}  // namespace velkarond::transport
