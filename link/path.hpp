#pragma once
// Where a session's packets go: a UDP address, a byte-stream connection (TCP
// or an attached channel), or a relayed path around another path, and how to
// send on it. The carriers themselves live in link/carrier.hpp.
#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace velkaron_link::carrier {

enum class CarrierKind : std::uint8_t { Udp = 0, Tcp = 1, Ble = 2 };

// "Udp", "Tcp" or "Ble".
const char* debug_name(CarrierKind k);

struct SocketAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
    std::uint16_t port = 0;
    std::uint32_t flow = 0, scope = 0;
    static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                         std::uint16_t port) {
        SocketAddr s;
        s.ip[0] = a;
        s.ip[1] = b;
        s.ip[2] = c;
        s.ip[3] = d;
        s.port = port;
        return s;
    }
    bool operator==(const SocketAddr&) const = default;
    std::string debug() const;
};

class Udp;        // the endpoint's UDP carrier (link/carrier.hpp)
struct StreamIo;  // the writer queue of a byte stream (link/carrier.cpp)
class GateTicket;

// Process-wide id of byte-stream connections: 1, 2, 3, ...
std::uint64_t next_tcp_id();

// Shared state of one byte-stream connection (TCP or an attached channel),
// held by its path values and its reader and writer tasks.
struct TcpPath {
    TcpPath();
    ~TcpPath();
    TcpPath(const TcpPath&) = delete;
    TcpPath& operator=(const TcpPath&) = delete;

    std::string label;
    std::optional<SocketAddr> remote;
    std::uint64_t id = 0;
    CarrierKind kind = CarrierKind::Tcp;
    std::atomic<bool> closed{false};
    // The queue to the writer task; absent on a value made without tasks.
    std::shared_ptr<StreamIo> io;

    // Sets `closed` and wakes the writer, which writes what was queued
    // before and then stops.
    void close();

    // A valid handshake ran over this connection: the short first-handshake
    // limit no longer applies and its admission slot is given back.
    void note_handshake();
    bool handshake_seen() const { return handshake_.load(std::memory_order_acquire); }
    // Holds an admission slot until the first handshake or the end of the
    // connection.
    void hold_ticket(std::unique_ptr<GateTicket> t);

  private:
    std::atomic<bool> handshake_{false};
    std::mutex ticket_mutex_;
    std::unique_ptr<GateTicket> ticket_;
};

// The name the connection state machine knows this by.
using StreamCarrier = TcpPath;

using PacketBytes = std::vector<std::uint8_t>;

class Path {
  public:
    struct Udp {
        SocketAddr addr;
        std::shared_ptr<carrier::Udp> socket;  // absent on a value made without a carrier
    };
    struct Stream {
        std::shared_ptr<TcpPath> carrier;
    };
    struct Relayed {
        std::shared_ptr<const Path> inner;
        std::uint32_t relay_id = 0;
    };

    Path() : v_(Udp{}) {}
    static Path udp(SocketAddr a, std::shared_ptr<carrier::Udp> socket = {}) {
        return Path(Udp{a, std::move(socket)});
    }
    static Path stream(std::shared_ptr<TcpPath> c) { return Path(Stream{std::move(c)}); }
    static Path relayed(Path inner, std::uint32_t id) {
        return Path(Relayed{std::make_shared<const Path>(std::move(inner)), id});
    }

    bool same(const Path& o) const;
    std::optional<SocketAddr> remote_addr() const;
    CarrierKind carrier() const;
    bool is_closed() const;
    void close() const;
    // The path itself is a byte stream (not relayed): in order, never lost.
    bool is_stream() const { return std::holds_alternative<Stream>(v_); }
    bool is_relayed() const { return std::holds_alternative<Relayed>(v_); }
    // The path under any relay layers.
    const Path& innermost() const;
    std::string debug() const;
    // For a byte-stream path (itself, not through relays): a valid handshake
    // ran over it (TcpPath::note_handshake). Nothing for the other variants.
    void note_handshake() const;

    // Sends one packet now when that needs no wait; otherwise it is lost.
    void try_send(std::span<const std::uint8_t> packet) const;
    // Sends one packet, waiting for room. Broken pipe on a finished stream.
    asio::awaitable<std::error_code> send(std::span<const std::uint8_t> packet) const;
    // Sends the packets in order, stopping at the first failure, whose error
    // is the result. On a byte stream they become one queue entry.
    asio::awaitable<std::error_code> send_batch(std::span<const PacketBytes> packets) const;

    const std::variant<Udp, Stream, Relayed>& variant() const { return v_; }

  private:
    template <class T>
    explicit Path(T t) : v_(std::move(t)) {}
    std::variant<Udp, Stream, Relayed> v_;
};

}  // namespace velkaron_link::carrier
