#pragma once
// The meeting point of the link: carriers in, sessions out. One Endpoint per
// running daemon instance owns the sockets, the session table, the outgoing
// handshakes waiting for a response, the pre-shared secrets, the relays and
// the per-peer handshake counters.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/hybrid.hpp"
#include "crypto/secret.hpp"
#include "link/carrier.hpp"
#include "link/carrier_gate.hpp"
#include "link/connection.hpp"
#include "link/directory.hpp"
#include "link/error.hpp"
#include "link/handshake.hpp"
#include "link/path.hpp"
#include "link/session.hpp"
#include "link/time.hpp"
#include "platform/broadcast.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/semaphore.hpp"
#include "platform/tcp.hpp"
#include "platform/watch.hpp"

namespace velkaron_link::endpoint {

using carrier::CarrierKind;
using carrier::Path;
using carrier::SocketAddr;
using conn::Admission;
using conn::IdentityRule;

// The identity proof handed to new connections: this device's signing key
// and the id of the identity it belongs to.
using IdentityProof = directory::LocalIdentity;

// Bounds on what strangers can make the endpoint hold before a handshake is
// confirmed. Each admitted initiation costs a session for up to
// `establish_timeout`, and each silent TCP connection two tasks.
struct Limits {
    std::size_t unconfirmed_per_key = 16;
    std::size_t unconfirmed_total = 1024;
    // Peers whose last received initiation counter is remembered.
    std::size_t remembered_counters = 16384;
    std::size_t tcp_unproven_per_source = 8;
    std::size_t tcp_unproven_total = 256;
    // A TCP connection that carries no valid handshake within this is closed.
    Duration tcp_unproven_timeout = 5s;
};

struct EndpointConfig {
    EndpointConfig(std::shared_ptr<const velkaron_crypto::hybrid::HybridKeyPair> keys,
                   std::shared_ptr<const directory::PeerDirectory> directory);

    std::optional<std::string> agent;
    Duration rekey_after = 120s;
    Duration idle_timeout = 180s;
    Duration ping_timeout = 10s;
    Duration establish_timeout = 15s;
    std::optional<Duration> keepalive;
    std::uint64_t rekey_packets = 1ull << 40;
    Duration resend_interval = 1s;
    Duration connect_timeout = 10s;
    std::optional<SocketAddr> udp_gateway;
    std::shared_ptr<const velkaron_crypto::hybrid::HybridKeyPair> keys;
    std::shared_ptr<const directory::PeerDirectory> directory;
    std::optional<IdentityProof> proof;
    bool allow_restore = false;
    Limits limits;

    conn::Settings settings() const;
};

// One pre-shared handshake secret.
struct SecretEntry {
    explicit SecretEntry(ByteView secret);

    velkaron_crypto::secret::SecretBuffer secret;
    std::optional<std::uint32_t> uses = 1;
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> peer;
    IdentityRule expect_identity;
    std::optional<Key32> expect_device;
    bool need_directory = false;
};

struct EndpointEvent {
    struct Established {
        Key32 peer{};
        std::optional<conn::PeerIdentity> identity;
        bool outgoing = false;
    };
    struct Closed {
        Key32 peer{};
        conn::CloseReason reason;
    };
    std::variant<Established, Closed> v;
};

struct Probe {
    Bytes packet;
    SocketAddr from;
};

// Whom to reach and how; moved into a connect.
class Target {
  public:
    static Target make(SocketAddr addr, CarrierKind carrier,
                       const velkaron_crypto::hybrid::HybridPublicKey& peer);
    static Target invitation(SocketAddr addr, CarrierKind carrier, const Key32& peer_static,
                             ByteView secret);
    Target with_secret(ByteView secret) &&;
    Target unless(velkaron_platform::watch::Receiver<bool> cancel) &&;
    Target through(const session::Session& relay, std::uint32_t relay_id) &&;

    std::optional<velkaron_crypto::secret::SecretBuffer> secret;
    std::optional<Duration> limit;
    SocketAddr addr;
    Key32 peer_static{};
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> peer_kem;
    std::optional<std::pair<std::shared_ptr<session::SessionInner>, std::uint32_t>> relay;
    std::optional<velkaron_platform::watch::Receiver<bool>> cancel;
    IdentityRule expect_identity;
    std::optional<Key32> expect_device;
    bool need_directory = false;
    bool restore = false;
    bool anonymous = false;
    CarrierKind carrier = CarrierKind::Udp;
};

// Shared between a connect and the endpoint's pending table.
struct Attempt {
    Target target;
    Path path;
    std::mutex mutex;
    // Set while the connect waits; the first accepted response takes it.
    std::optional<velkaron_platform::channel::Sender<std::shared_ptr<session::SessionInner>>> done;
};

struct PendingEntry {
    handshake::PendingInitiation initiation;
    std::shared_ptr<Attempt> attempt;
};

struct Relay {
    std::shared_ptr<session::SessionInner> a, b;
    std::shared_ptr<std::atomic<std::uint64_t>> budget;
};

struct KeyHash {
    std::size_t operator()(const Key32& k) const noexcept;
};

struct State {
    std::unordered_map<std::uint32_t, std::shared_ptr<session::SessionInner>> sessions;
    std::unordered_map<std::uint32_t, PendingEntry> pending;
    std::unordered_map<Key32, std::uint64_t, KeyHash> confirmed;
    std::map<std::uint64_t, std::shared_ptr<const SecretEntry>> secrets;
    std::uint64_t next_secret = 1;
    std::uint64_t last_counter = 0;
    // Incoming sessions not yet confirmed: receiver index -> peer key.
    std::unordered_map<std::uint32_t, Key32> unconfirmed;
    std::unordered_map<Key32, std::size_t, KeyHash> unconfirmed_per_key;
    // Highest initiation counter admitted per peer key.
    std::unordered_map<Key32, std::uint64_t, KeyHash> received;
};

// Takes over a mutex whose previous holder ended abnormally. Plain mutexes
// here never poison, so this is a guard that never fails.
inline std::unique_lock<std::mutex> lock(std::mutex& m) {
    return std::unique_lock<std::mutex>(m);
}

class EndpointInner : public std::enable_shared_from_this<EndpointInner> {
  public:
    EndpointInner(EndpointConfig config, velkaron_platform::runtime::Handle runtime);
    ~EndpointInner();

    // ---- dispatch ----
    void handle_packet(ByteView packet, const Path& path);
    void flush();

    // ---- handshakes ----
    void on_initiation(ByteView packet, const Path& path);
    void on_response(ByteView packet, const Path& path);
    std::expected<std::pair<std::uint32_t, Bytes>, LinkError> new_initiation(
        const std::shared_ptr<Attempt>& attempt);
    void remove_pending(const std::vector<std::uint32_t>& indices);

    // ---- sessions ----
    void on_session_event(const std::shared_ptr<session::SessionInner>& session,
                          const conn::ConnEvent& event);
    void remove_session(std::uint32_t index);
    void track(velkaron_platform::runtime::AbortHandle handle);
    bool close_sessions();
    void stop_carriers();

    // Fields (in the order of the data model).
    EndpointConfig config;
    std::optional<SocketAddr> udp_addr;
    std::optional<SocketAddr> tcp_addr;
    std::optional<
        velkaron_platform::channel::UnboundedSender<std::shared_ptr<session::SessionInner>>>
        accepted_tx;
    velkaron_platform::broadcast::Sender<EndpointEvent> events;
    std::weak_ptr<EndpointInner> self_ref;
    std::shared_mutex identity_mutex;
    std::optional<IdentityProof> identity;
    Key32 mac1_key{};
    std::mutex state_mutex;
    State state;
    velkaron_platform::semaphore::Semaphore accepted_lock{1};
    std::optional<velkaron_platform::channel::Receiver<std::shared_ptr<session::SessionInner>>>
        accepted_rx;
    std::shared_ptr<carrier::Udp> udp;
    std::mutex carriers_mutex;
    std::vector<velkaron_platform::runtime::AbortHandle> carriers;
    std::mutex to_wake_mutex;
    std::vector<std::shared_ptr<session::SessionInner>> to_wake;
    std::mutex relays_mutex;
    std::unordered_map<std::uint32_t, Relay> relays;
    std::mutex probe_mutex;
    std::optional<velkaron_platform::channel::Sender<Probe>> probe_tx;
    std::atomic<bool> allow_restore{false};
    std::atomic<bool> closed{false};

    // This device's link keys (held by the config).
    const velkaron_crypto::hybrid::HybridKeyPair& static_keys;
    velkaron_platform::runtime::Handle runtime;
    // Caps on accepted TCP connections that have carried no valid handshake yet.
    carrier::StreamGate tcp_gate;

    // Draws a receiver index that is not 0 and free in the table; under `state_mutex`.
    std::uint32_t fresh_index_locked();

    void spawn_drive(const std::shared_ptr<session::SessionInner>& s);
    void on_confirmed(const std::shared_ptr<session::SessionInner>& s, std::uint64_t counter);
    void on_established(const std::shared_ptr<session::SessionInner>& s);
    // The duplicate rule for `n` against `others` from index `from` on, then
    // the announcement of `n` when it survives.
    void settle(const std::shared_ptr<session::SessionInner>& n,
                std::vector<std::shared_ptr<session::SessionInner>> others, std::size_t from);
    void close_replaced(session::SessionInner& loser);
    void announce(const std::shared_ptr<session::SessionInner>& n);
    void forget_unconfirmed_locked(std::uint32_t index);

  private:
    void forward_relayed(Relay& relay, ByteView packet, const Path& path);
};

// The carriers' view of an endpoint: a weak reference only.
std::shared_ptr<carrier::Ingress> make_ingress(std::weak_ptr<EndpointInner> endpoint);

// Handle of an outside byte channel attached as a carrier.
class Attached {
  public:
    explicit Attached(Path path) : path_(std::move(path)) {}
    const Path& path() const { return path_; }
    void close() const;
    bool carries(const session::Session& session) const;
    bool is_closed() const;

  private:
    Path path_;
};

class Endpoint {
  public:
    static asio::awaitable<std::expected<Endpoint, std::error_code>> bind(
        EndpointConfig config, std::optional<SocketAddr> udp, std::optional<SocketAddr> tcp);

    // ---- secrets and counters ----
    std::uint64_t add_secret(SecretEntry entry) const;
    void remove_secret(std::uint64_t id) const;
    std::uint64_t last_counter() const;
    void set_last_counter(std::uint64_t value) const;
    std::optional<std::uint64_t> confirmed_counter(const Key32& peer) const;
    void set_confirmed_counter(const Key32& peer, std::uint64_t value) const;
    void set_allow_restore(bool on) const;

    // ---- sessions, events, relays ----
    velkaron_platform::broadcast::Receiver<EndpointEvent> events() const;
    asio::awaitable<std::optional<session::Session>> accept() const;
    std::vector<session::Session> sessions() const;
    void recheck_peers() const;
    void set_identity(std::optional<IdentityProof> proof) const;
    velkaron_platform::channel::Receiver<Probe> probes() const;
    void send_probe(ByteView bytes, const SocketAddr& to) const;
    void relay_open_within(std::uint32_t id, const session::Session& a, const session::Session& b,
                           std::shared_ptr<std::atomic<std::uint64_t>> budget) const;
    void relay_open(std::uint32_t id, const session::Session& a, const session::Session& b) const;
    void relay_close(std::uint32_t id) const;
    Attached attach(carrier::ByteChannel channel, std::string description, CarrierKind kind) const;
    void close() const;
    asio::awaitable<void> close_gracefully(Duration timeout) const;
    bool is_closed() const;

    // ---- connects ----
    asio::awaitable<std::expected<session::Session, LinkError>> connect(Target target) const;
    asio::awaitable<std::expected<session::Session, LinkError>> connect_on(Target target,
                                                                           Path path) const;
    asio::awaitable<std::expected<session::Session, LinkError>> handshake_on(Target target,
                                                                             Path path,
                                                                             Instant deadline,
                                                                             bool close_path) const;

    const std::optional<SocketAddr>& udp_addr() const { return inner_->udp_addr; }
    const std::optional<SocketAddr>& tcp_addr() const { return inner_->tcp_addr; }
    std::string debug() const;

    const std::shared_ptr<EndpointInner>& inner() const { return inner_; }

  private:
    explicit Endpoint(std::shared_ptr<EndpointInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<EndpointInner> inner_;
};

}  // namespace velkaron_link::endpoint
