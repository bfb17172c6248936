#pragma once
// Carriers: the endpoint's UDP socket with its receive task and test gateway,
// and byte streams (TCP or an attached channel) with 2-byte length framing
// and a reader and a writer task each.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "link/carrier_gate.hpp"
#include "link/path.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp.hpp"
#include "platform/udp.hpp"

namespace velkaron_link::carrier {

using ByteView = std::span<const std::uint8_t>;

// Largest packet a carrier moves; longer datagrams and stream lengths are refused.
inline constexpr std::size_t max_packet = 1232;
inline constexpr std::size_t gateway_header_len = 6;
inline constexpr std::size_t stream_queue_capacity = 64;
inline constexpr std::size_t stream_buffer_size = 256 * 1024;

// Where carriers deliver what they receive (the endpoint). Called from carrier
// tasks concurrently: implementations are thread-safe.
class Ingress {
  public:
    virtual ~Ingress() = default;
    // One received packet; its bytes and the path are valid only during the call.
    virtual void ingress(ByteView packet, const Path& path) = 0;
    // Nothing more is immediately available.
    virtual void flush() = 0;
};

SocketAddr socket_addr(const asio::ip::udp::endpoint& e);
SocketAddr socket_addr(const asio::ip::tcp::endpoint& e);
asio::ip::udp::endpoint udp_endpoint(const SocketAddr& a);
asio::ip::tcp::endpoint tcp_endpoint(const SocketAddr& a);

// The 6 bytes before a datagram sent through the test gateway: an IPv4
// destination's address in network order and its port little-endian; zeros
// for IPv6.
std::array<std::uint8_t, gateway_header_len> gateway_header(const SocketAddr& dest);

// The endpoint's UDP carrier, shared by every UDP path. Sends go straight to
// the socket's descriptor, so any number of sessions may send at once.
class Udp {
  public:
    Udp(std::shared_ptr<velkaron_platform::udp::Socket> socket, std::optional<SocketAddr> gateway);

    SocketAddr local_addr() const;
    const std::optional<SocketAddr>& gateway() const { return gateway_; }
    const std::shared_ptr<velkaron_platform::udp::Socket>& socket() const { return socket_; }

    // Never waits; any failure (a full socket buffer included) loses the datagram.
    void try_send_to(ByteView datagram, const SocketAddr& to) const;
    asio::awaitable<std::error_code> send_to(ByteView datagram, const SocketAddr& to) const;
    // Several datagrams to one address in order, in as few system calls as
    // the socket allows; the first failure ends the batch and is the result.
    asio::awaitable<std::error_code> send_batch_to(std::span<const PacketBytes> datagrams,
                                                   const SocketAddr& to) const;

  private:
    std::shared_ptr<velkaron_platform::udp::Socket> socket_;
    std::optional<SocketAddr> gateway_;
};

// Starts the UDP receive task. It ends when the endpoint (the last other
// holder of `udp`) is gone, or through the returned handle.
velkaron_platform::runtime::Task<void> spawn_udp(velkaron_platform::runtime::Handle rt,
                                                 std::shared_ptr<Udp> udp,
                                                 std::shared_ptr<Ingress> ingress);

// Each packet preceded by its length, 2 bytes little-endian.
PacketBytes frame_tcp(std::span<const PacketBytes> packets);
PacketBytes frame_tcp(std::span<const ByteView> packets);

// The reading half of a byte channel. Errors as tcp::Stream's: end of stream
// is asio::error::eof.
class ByteReader {
  public:
    virtual ~ByteReader() = default;
    virtual asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
        std::span<std::uint8_t> into) = 0;
};

// The writing half of a byte channel.
class ByteWriter {
  public:
    virtual ~ByteWriter() = default;
    virtual asio::awaitable<std::error_code> write_all(ByteView bytes) = 0;
    // Ends the writing direction; errors are of no interest.
    virtual void shutdown() = 0;
};

// A byte channel given as its two halves (which may be one object).
struct ByteChannel {
    std::shared_ptr<ByteReader> reader;
    std::shared_ptr<ByteWriter> writer;
};

// A TCP connection as a byte channel.
ByteChannel tcp_channel(velkaron_platform::tcp::Stream stream);

// Limits of a byte stream that has not yet carried a valid handshake
// (note_handshake). The defaults are those of a connection we trust.
struct StreamLimits {
    // Time from the start until the first valid handshake; absent: no limit.
    std::optional<std::chrono::steady_clock::duration> handshake_within;
    // Admission slot held until the first handshake (from a StreamGate).
    std::unique_ptr<GateTicket> ticket;
};

struct Spawned {
    Path path;  // the stream path
    velkaron_platform::runtime::Task<void> reader;
};

// Sets no-delay (a failure is ignored), makes the TcpPath (kind Tcp, label
// and remote from the peer's address, a new id), starts the writer task and
// then the reader task.
Spawned spawn_tcp(velkaron_platform::runtime::Handle rt, velkaron_platform::tcp::Stream stream,
                  std::shared_ptr<Ingress> ingress, StreamLimits limits = {});

// The common start of both tasks over the halves of a channel: TCP, or an
// attached channel (no remote address, kind Ble).
Spawned spawn_halves(velkaron_platform::runtime::Handle rt, ByteChannel channel, std::string label,
                     std::optional<SocketAddr> remote, CarrierKind kind,
                     std::shared_ptr<Ingress> ingress, StreamLimits limits = {});

// Held by the reader task: marks the connection closed and wakes the writer
// when the reader ends for any reason, an abort included.
class CloseOnDrop {
  public:
    explicit CloseOnDrop(std::shared_ptr<TcpPath> p) : path_(std::move(p)) {}
    ~CloseOnDrop() {
        if (path_) path_->close();
    }
    CloseOnDrop(const CloseOnDrop&) = delete;
    CloseOnDrop& operator=(const CloseOnDrop&) = delete;

  private:
    std::shared_ptr<TcpPath> path_;
};

}  // namespace velkaron_link::carrier
