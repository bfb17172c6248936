#pragma once
// One live link session: its shared record, its drive task, and the handles
// (Session, Stream, Channel) through which the rest of the daemon uses it.
// Handles act under the session lock and never wait while holding it; the
// drive task does all the sending.
#include <array>
#include <asio.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "encoding/value.hpp"
#include "link/connection.hpp"
#include "link/error.hpp"
#include "link/message.hpp"
#include "link/path.hpp"
#include "link/time.hpp"
#include "platform/notify.hpp"

namespace velkaron_link::endpoint {
class EndpointInner;
}  // namespace velkaron_link::endpoint

namespace velkaron_link::session {

using carrier::CarrierKind;
using carrier::Path;
using carrier::SocketAddr;
using frame::Priority;
using frame::Service;
using message::IoError;
using message::IoErrorKind;
using Label = std::array<std::uint8_t, 16>;

// The two wake-up points of a session, shared with its connection.
struct SessionSignals final : conn::SessionSignals {
    // Wakes the drive task; a notification while it is not waiting is kept
    // as one permit.
    velkaron_platform::notify::Notify driver;
    // Wakes every task currently waiting for a change of the session.
    velkaron_platform::notify::NotifyAll changed;

    void wake_driver() override { driver.notify_one(); }
    void wake_changed() override { changed.notify_all(); }
};

// The session lock held, with the connection behind it.
class ConnGuard {
  public:
    ConnGuard(std::unique_lock<std::mutex> lock, conn::Conn& c) : lock_(std::move(lock)), c_(&c) {}
    conn::Conn* operator->() const { return c_; }
    conn::Conn& operator*() const { return *c_; }
    void unlock() { lock_.unlock(); }

  private:
    std::unique_lock<std::mutex> lock_;
    conn::Conn* c_;
};

class SessionInner : public std::enable_shared_from_this<SessionInner> {
    struct Tag {};

  public:
    // Makes the session's signals and hands them to the connection.
    static std::shared_ptr<SessionInner> create(conn::ConnInit init, Instant now, bool incoming,
                                                Key32 peer_key, std::uint32_t index,
                                                std::weak_ptr<endpoint::EndpointInner> endpoint);
    SessionInner(Tag, conn::ConnInit init, Instant now, bool incoming, Key32 peer_key,
                 std::uint32_t index, std::weak_ptr<endpoint::EndpointInner> endpoint);
    SessionInner(const SessionInner&) = delete;
    SessionInner& operator=(const SessionInner&) = delete;

    // Never fails: a mutex here cannot be left poisoned.
    ConnGuard lock();
    // One received packet; true when the connection deferred reader wake-ups,
    // which `flush_wakes` runs at the end of the burst.
    bool recv(ByteView packet, const Path& path);
    void flush_wakes();
    // Hands the events, in order, to the endpoint; dropped when it is gone.
    // Never call with the session lock held.
    void handle_events(const std::vector<conn::ConnEvent>& events);
    void notify_changed() { signals->changed.notify_all(); }

    bool incoming() const { return incoming_; }
    const Key32& peer_key() const { return peer_key_; }
    std::uint32_t index() const { return index_; }

    const std::shared_ptr<SessionSignals> signals;
    const std::weak_ptr<endpoint::EndpointInner> endpoint;

  private:
    const bool incoming_;
    const Key32 peer_key_;
    const std::uint32_t index_;
    std::mutex mutex_;
    conn::Conn conn_;
};

// Sends one session's batch on a path; the carrier's `Path::send_batch`
// unless a test puts something else in its place.
using BatchSender = std::function<asio::awaitable<std::error_code>(const Path& path,
                                                                   std::span<const Bytes> packets)>;

// The task body of one session: sends what the connection produces, runs
// its timers, and removes the session from the endpoint when it is done.
asio::awaitable<void> drive(std::shared_ptr<SessionInner> inner);
asio::awaitable<void> drive_with(std::shared_ptr<SessionInner> inner, BatchSender send);

// At most this many transmits are taken per hold of the lock.
inline constexpr std::size_t transmit_batch = 32;

namespace detail {
// [begin, end) of each run of consecutive transmits on the same path; only
// the run's first path is compared, so A, A, B, A gives three runs.
std::vector<std::pair<std::size_t, std::size_t>> group_by_path(
    std::span<const conn::Transmit> transmits);
}  // namespace detail

struct SessionStats {
    std::optional<std::uint64_t> cwnd;
    std::optional<Duration> rtt;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t packets_rejected = 0;
    std::uint64_t rekeys = 0;
    std::uint64_t packets_lost = 0;
    std::uint64_t session_window = 0;
    std::uint8_t key_phase = 0;
};

class Stream;
class Channel;

class Session {
  public:
    explicit Session(std::shared_ptr<SessionInner> inner) : inner_(std::move(inner)) {}

    const std::shared_ptr<SessionInner>& inner() const { return inner_; }

    std::expected<Stream, LinkError> open_stream(Service service, Priority priority) const;
    // The next stream the peer opened; none once the session is closed and
    // every stream it opened has been handed out.
    asio::awaitable<std::optional<Stream>> accept_stream() const;
    Channel channel(const Label& label, Priority priority) const;
    std::expected<void, LinkError> send_datagram(const Label& label, Priority priority,
                                                 ByteView payload) const;
    void close(std::string text) const;
    void abandon() const;
    void check() const;
    void set_keepalive(std::optional<Duration> interval) const;
    std::optional<Duration> keepalive() const;
    bool recheck_identity() const;
    std::optional<conn::PeerIdentity> peer_identity() const;
    auto peer_link_key() const { return inner_->lock()->peer_link_key(); }
    auto admission() const { return inner_->lock()->admission(); }
    Key32 handshake_hash() const;
    // The peer's address on the path the session finally rides on (through
    // relays); none for an attached channel, which records no address.
    std::optional<SocketAddr> remote_addr() const;
    // Where the peer last reported seeing this device.
    std::optional<SocketAddr> observed_addr() const;
    Path path() const;
    CarrierKind carrier() const;
    bool is_relayed() const;
    Instant last_heard() const;
    bool pinged_twice_within(Duration d) const;
    SessionStats stats() const;
    std::optional<conn::CloseReason> close_reason() const;
    bool is_closed() const;
    std::string debug_flow() const;
    asio::awaitable<std::expected<void, LinkError>> wait_admitted() const;

    // Session { index: 7, peer: 0123456789abcdef, role: Initiator }
    std::string debug() const;

  private:
    std::shared_ptr<SessionInner> inner_;
};

// One reliable, ordered byte stream; owned by one task at a time.
class Stream {
  public:
    Stream(std::shared_ptr<SessionInner> session, std::uint64_t id, Service service,
           Priority priority);
    Stream(Stream&& o) noexcept;
    Stream& operator=(Stream&& o) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    std::uint64_t id() const { return id_; }
    const Service& service() const { return service_; }
    Priority priority() const { return priority_; }

    // Ready bytes, waiting for some when there are none; 0 at the end of the
    // stream (for a non-empty buffer).
    asio::awaitable<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buffer);
    // Fills the whole buffer; unexpected end of file when the stream ends first.
    asio::awaitable<std::expected<void, IoError>> read_exact(std::span<std::uint8_t> buffer);
    // As many bytes as the send buffer takes, waiting for room when it is full.
    asio::awaitable<std::expected<std::size_t, IoError>> write(ByteView bytes);
    asio::awaitable<std::expected<void, IoError>> write_all(ByteView bytes);
    // Waits until everything written has been sent.
    asio::awaitable<std::expected<void, IoError>> flush();
    // Ends the writing side (the same as `finish`); always succeeds.
    asio::awaitable<std::expected<void, IoError>> shutdown();
    void finish();
    void reset(std::uint64_t reason);
    std::optional<std::uint64_t> reset_by_peer() const;

    asio::awaitable<std::expected<void, IoError>> send_message(
        const velkaron_encoding::value::Value& v);
    asio::awaitable<std::expected<void, IoError>> send_message_bytes(ByteView encoded);
    asio::awaitable<std::expected<std::optional<Bytes>, IoError>> recv_message_bytes_max(
        std::size_t max);
    asio::awaitable<std::expected<std::optional<velkaron_encoding::value::Value>, IoError>>
    recv_message_max(std::size_t max);

    // Stream { id: 1, service: ..., priority: Interactive }
    std::string debug() const;

  private:
    void release();

    std::shared_ptr<SessionInner> session_;
    std::uint64_t id_ = 0;
    Service service_;
    Priority priority_ = Priority::Interactive;
    velkaron_platform::notify::Notify reader_;
    velkaron_platform::notify::Notify writer_;
};

// The receiving end of one datagram channel of a session.
class Channel {
  public:
    Channel(std::shared_ptr<SessionInner> session, std::shared_ptr<conn::DatagramQueue> queue,
            const Label& label, Priority priority);

    // The next datagram; none once the subscription ended (replaced, or the
    // session closed) and the queue is drained.
    asio::awaitable<std::optional<Bytes>> recv();
    std::optional<Bytes> try_recv();

    const Label& label() const { return label_; }
    Priority priority() const { return priority_; }
    // Channel { label: 0123456789abcdef, priority: RealTime }
    std::string debug() const;

  private:
    std::shared_ptr<SessionInner> session_;
    std::shared_ptr<conn::DatagramQueue> queue_;
    Label label_{};
    Priority priority_ = Priority::Interactive;
    velkaron_platform::notify::Notify wake_;
};

const char* priority_name(Priority p);

}  // namespace velkaron_link::session
