#pragma once
// UDP sockets with batched receive (recvmmsg) and batched send (sendmmsg).
//
// One `Socket` is shared by reference: any number of tasks and threads may
// send on it at once (sends go straight to the system through the native
// handle), while one task at a time receives. The operations that need
// the Asio socket object (waiting for readiness, closing) are serialised
// under the socket's own lock.

#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace velkaron_platform::udp {

using Endpoint = asio::ip::udp::endpoint;

struct Options {
    bool reuse_address = false;
    std::optional<bool> v6_only;        // IPv6 sockets only
    std::optional<int> receive_buffer;  // bytes (SO_RCVBUF)
    std::optional<int> send_buffer;     // bytes (SO_SNDBUF)
};

// Room for a batch of received datagrams, reused from one receive to the next.
class RecvBatch {
  public:
    explicit RecvBatch(std::size_t slots = 32, std::size_t slot_size = 2048);
    RecvBatch(const RecvBatch&) = delete;
    RecvBatch& operator=(const RecvBatch&) = delete;

    std::size_t slots() const { return headers_.size(); }
    std::size_t slot_size() const { return slot_size_; }
    // Datagrams filled by the last receive.
    std::size_t count() const { return count_; }
    std::span<const std::uint8_t> data(std::size_t i) const;
    Endpoint source(std::size_t i) const;
    // The datagram was longer than a slot and was cut to the slot size.
    bool truncated(std::size_t i) const;

  private:
    friend class Socket;
    void prepare();

    std::size_t slot_size_;
    std::vector<std::uint8_t> storage_;
    std::vector<iovec> iov_;
    std::vector<sockaddr_storage> names_;
    std::vector<mmsghdr> headers_;
    std::size_t count_ = 0;
};

struct Outgoing {
    std::span<const std::uint8_t> bytes;
    Endpoint to;
};

// How a batch send went: `sent` datagrams went out, in order; when that is
// fewer than asked, `error` says why the next one did not.
struct BatchResult {
    std::size_t sent = 0;
    std::error_code error;
};

class Socket {
  public:
    // Opens and binds a socket; a port of 0 takes a free one (see
    // local_endpoint). Errors are the system's, unchanged.
    static std::expected<std::shared_ptr<Socket>, std::error_code> bind(
        const asio::any_io_executor& ex, const Endpoint& local, const Options& options = {});

    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    Endpoint local_endpoint() const { return local_; }
    int native_handle() { return fd_; }

    // Receiving, one task at a time. Waits until at least one datagram is
    // there and takes as many as the batch holds. Errors include reports of
    // earlier sends (connection refused) and operation_canceled after close.
    // Every error is in the system category: compare with std::errc.
    asio::awaitable<std::expected<std::size_t, std::error_code>> receive_batch(RecvBatch& batch);
    // Takes what is there without waiting; would_block when nothing is.
    std::expected<std::size_t, std::error_code> try_receive_batch(RecvBatch& batch);

    // Sending, from any task or thread. The try forms never wait: a full
    // socket buffer gives would_block. The awaitable forms wait for room.
    std::error_code try_send_to(std::span<const std::uint8_t> bytes, const Endpoint& to);
    asio::awaitable<std::error_code> send_to(std::span<const std::uint8_t> bytes,
                                             const Endpoint& to);
    BatchResult try_send_batch(std::span<const Outgoing> batch);
    asio::awaitable<BatchResult> send_batch(std::span<const Outgoing> batch);

    // Ends a pending receive with operation_canceled; later operations fail
    // with bad_file_descriptor. The descriptor itself is released with the object,
    // so a sender racing the close never reaches another socket.
    void close();
    bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  private:
    Socket(asio::ip::udp::socket s, Endpoint local);
    asio::awaitable<std::error_code> wait_readable();
    asio::awaitable<void> wait_writable();

    std::mutex mutex_;  // guards the use of socket_ (not the system calls on fd_)
    asio::ip::udp::socket socket_;
    int fd_;
    Endpoint local_;
    std::atomic<bool> closed_{false};
    std::uint8_t peek_byte_ = 0;
};

// IPv4 multicast settings of a bound IPv4 socket; each returns the system's
// error, or nothing on success.
//
// Joins `group` on the interface whose address is `interface` (0.0.0.0: the
// system's choice).
std::error_code join_group_v4(Socket& socket, const asio::ip::address_v4& group,
                              const asio::ip::address_v4& interface);
// Whether this host's own multicast datagrams come back to its sockets.
std::error_code set_multicast_loop_v4(Socket& socket, bool on);
std::error_code set_multicast_ttl_v4(Socket& socket, int ttl);
// The interface multicast datagrams leave by.
std::error_code set_multicast_interface_v4(Socket& socket, const asio::ip::address_v4& interface);
// With `on` false a socket bound to a group receives only the groups it
// joined itself, on the interfaces it joined them on (Linux; elsewhere a no-op).
std::error_code set_multicast_all_v4(Socket& socket, bool on);

}  // namespace velkaron_platform::udp
