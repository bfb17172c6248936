#pragma once
// The connection machine of one session after the handshake: packets and
// time in, packets and deadlines out. No I/O, no clock.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "crypto/hybrid.hpp"
#include "crypto/kem.hpp"
#include "crypto/secret.hpp"
#include "link/congestion.hpp"
#include "link/directory.hpp"
#include "link/error.hpp"
#include "link/frame.hpp"
#include "link/handshake.hpp"
#include "link/keys.hpp"
#include "link/numbered_ring.hpp"
#include "link/path.hpp"
#include "link/time.hpp"

namespace velkaron_link::conn {

using carrier::Path;
using frame::Frame;
using frame::Priority;
using frame::Service;

enum class Role : std::uint8_t { Initiator = 0, Responder = 1 };

using Waker = std::function<void()>;

// Wake-ups a connection gives its session: `wake_driver` wakes the drive
// task, `wake_changed` everyone waiting for a state change. The session's own
// record overrides both; a bare connection ignores them. Both may be called
// with the session lock held, so they must neither block nor lock it.
struct SessionSignals {
    virtual ~SessionSignals() = default;
    virtual void wake_driver() {}
    virtual void wake_changed() {}
};

struct IdentityRule {
    enum class Kind : std::uint8_t { AnyIdentity = 0, ExpectedIdentity = 1, VouchedIdentity = 2 };
    Kind kind = Kind::AnyIdentity;
    Key32 identity{};
};

struct Admission {
    enum class Kind : std::uint8_t { Known = 0, Secret = 1, Open = 2 };
    Kind kind = Kind::Known;
    IdentityRule expect_identity;
    std::optional<Key32> expect_device;
    bool need_directory = false;
    std::uint64_t secret = 0;
};

struct Settings {
    std::optional<std::string> agent;
    Duration rekey_after = 120s;
    Duration idle_timeout = 180s;
    Duration ping_timeout = 10s;
    Duration establish_timeout = 15s;
    std::optional<Duration> keepalive;
    std::uint64_t rekey_packets = 1ull << 40;
};

struct ConnEvent {
    enum class Kind : std::uint8_t { Closed, Confirmed, Established };
    Kind kind;
    CloseReason reason;
    std::uint64_t counter = 0;
};

struct PeerIdentity {
    bool verified = false;
    Key32 identity{};
    Key32 device_key{};
};

// Everything a connection is made from.
struct ConnInit {
    Role role = Role::Initiator;
    handshake::Keys keys;
    std::uint32_t local_index = 0;
    std::uint32_t peer_index = 0;
    std::uint64_t counter = 0;
    Key32 peer_static{};
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> peer_link_key;
    Admission admission;
    std::shared_ptr<const directory::PeerDirectory> directory;
    std::optional<directory::LocalIdentity> identity;
    Settings settings;
    std::shared_ptr<SessionSignals> signals;
    Path path;
    // Randomness for path tokens; the system source unless a test injects one.
    std::function<void(std::span<std::uint8_t>)> random;
};

struct Transmit {
    Path path;
    Bytes packet;
};

enum class StreamError : std::uint8_t {
    ConnectionAborted,
    NotConnected,
    ConnectionReset,
    BrokenPipe
};
const char* stream_error_text(StreamError e);

struct IoPoll {
    enum class State : std::uint8_t { Ready, Pending, End, Error };
    State state = State::Pending;
    std::size_t n = 0;
    StreamError error = StreamError::NotConnected;
    static IoPoll ready(std::size_t n) { return {State::Ready, n, {}}; }
    static IoPoll pending() { return {State::Pending, 0, {}}; }
    static IoPoll end() { return {State::End, 0, {}}; }
    static IoPoll fail(StreamError e) { return {State::Error, 0, e}; }
};

// Receiving end of a datagram channel subscription (bounded at 1024).
struct DatagramQueue {
    static constexpr std::size_t capacity = 1024;
    std::deque<Bytes> items;
    bool ended = false;
    Waker waker;
    std::optional<Bytes> try_recv() {
        if (items.empty()) return std::nullopt;
        Bytes b = std::move(items.front());
        items.pop_front();
        return b;
    }
};

struct Stats {
    std::uint64_t packets_sent = 0, bytes_sent = 0, packets_received = 0, bytes_received = 0,
                  packets_rejected = 0, packets_lost = 0, rekeys = 0;
};

// A ring of bytes that grows as needed and keeps its room: a stream's bytes
// written and not yet acknowledged (from the acknowledged offset on), and its
// bytes received in order and not yet read (from the read offset on).
class ByteRing {
  public:
    std::size_t size() const { return len_; }
    void append(ByteView b);
    void drop_front(std::size_t n);
    // The one or two slices holding [start, start + len) counted from the front.
    std::pair<ByteView, ByteView> slices(std::size_t start, std::size_t len) const;
    void clear() {
        buf_.clear();
        buf_.shrink_to_fit();
        head_ = len_ = 0;
    }

  private:
    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0, len_ = 0;
};

struct StreamState {
    bool local = false;
    std::optional<Service> service;
    std::optional<Priority> priority;
    // sending
    ByteRing send;
    std::uint64_t acked_offset = 0;
    std::uint64_t send_next = 0;
    std::uint64_t send_max = 262144;
    keys::RangeSet acked;
    keys::RangeSet resend;
    bool fin_requested = false, fin_sent = false, fin_acked = false, fin_resend = false;
    Waker writer;
    // receiving
    std::uint64_t read_offset = 0;
    std::uint64_t contiguous = 0;
    std::uint64_t highest = 0;
    std::uint64_t receive_max = 262144;
    std::uint64_t window_size = 262144;
    std::optional<Instant> last_window_update;
    ByteRing ready;
    std::map<std::uint64_t, Bytes> early;  // disjoint chunks beyond a gap
    std::uint64_t early_bytes = 0;
    std::optional<std::uint64_t> final_size;
    std::optional<std::uint64_t> reset_by_peer;
    bool reset_here = false;
    bool dropped = false;
    bool announced = false;
    Waker reader;
    std::size_t reader_wants = 0;

    std::uint64_t written_end() const { return acked_offset + send.size(); }
    Priority effective_priority() const { return priority.value_or(Priority::Interactive); }
    std::uint64_t ready_bytes() const { return contiguous - read_offset; }
};

struct AcceptedStream {
    std::uint64_t id;
    Service service;
    Priority priority;
};

class Conn {
  public:
    static constexpr std::size_t ordinary_frame_room = 1168;
    static constexpr std::size_t max_frame_room = 1192;
    static constexpr std::size_t max_datagram = 1140;
    static constexpr std::size_t max_peer_streams = 4096;
    static constexpr std::uint64_t session_window_cap = 16ull << 20;
    static constexpr std::uint64_t process_extra_cap = 32ull << 20;

    Conn(ConnInit init, Instant now);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // ---- packets ----
    bool recv_packet(std::span<const std::uint8_t> packet, const Path& path, Instant now);
    std::optional<Transmit> poll_transmit(Instant now);
    Bytes seal_frames(const Frame& f, Instant now);
    Bytes seal_buf(Bytes buf, Instant now);
    void maybe_establish(Instant now);
    void check();
    Frame own_proof() const;
    bool recheck_identity();
    std::shared_ptr<DatagramQueue> subscribe(const std::array<std::uint8_t, 16>& channel,
                                             Priority priority);
    void wake_all();
    void close_local(CloseReason reason);
    void close_silently(CloseReason reason);
    void abandon();
    std::vector<ConnEvent> take_events() { return std::exchange(events_, {}); }
    std::vector<Waker> take_wakers() { return std::exchange(waker_list_, {}); }
    // The same, appended to the caller's vector: a caller that keeps one vector
    // and clears it after use trades storage with the connection instead of
    // allocating a new one per pass.
    void take_events(std::vector<ConnEvent>& out) { take_into(events_, out); }
    void take_wakers(std::vector<Waker>& out) { take_into(waker_list_, out); }
    // Gives a sent packet's buffer back for the next packet to be built in.
    void recycle_packet(Bytes&& packet);
    bool has_wakers() const { return !waker_list_.empty(); }

    // ---- timers, acknowledgements ----
    std::optional<Frame> ack_frame(Instant now) const;
    void detect_lost(Instant now);
    Duration pto() const;
    std::optional<Instant> poll_timeout() const;
    void handle_timeout(Instant now);
    void set_keepalive(std::optional<Duration> k);
    std::optional<Duration> keepalive() const { return settings_.keepalive; }
    bool pinged_twice_within(Duration d, Instant now) const;
    void start_rekey(Instant now);

    // ---- streams and datagrams ----
    std::optional<std::uint64_t> open_stream(Service service, Priority priority);
    std::optional<AcceptedStream> accept_stream();
    IoPoll stream_write(std::uint64_t id, Waker waker, ByteView bytes);
    IoPoll stream_flush(std::uint64_t id, Waker waker);
    void stream_finish(std::uint64_t id);
    IoPoll stream_read(std::uint64_t id, Waker waker, std::span<std::uint8_t> buffer);
    void stream_reset(std::uint64_t id, std::uint64_t reason);
    std::optional<std::uint64_t> stream_reset_by_peer(std::uint64_t id) const;
    void stream_dropped(std::uint64_t id);
    bool has_stream_work_in(Priority p) const;
    bool has_stream_work() const;
    void update_session_window();
    void gc_streams();
    std::optional<LinkError> send_datagram(const std::array<std::uint8_t, 16>& channel,
                                           Priority priority, ByteView bytes);
    std::string debug_flow() const;

    // ---- queries ----
    Role role() const { return role_; }
    std::uint32_t local_index() const { return local_index_; }
    bool is_closed() const { return close_reason_.has_value(); }
    const std::optional<CloseReason>& close_reason() const { return close_reason_; }
    bool is_finished() const { return close_reason_ && !pending_close_; }
    bool is_established() const { return established_.has_value(); }
    std::optional<Instant> established_at() const { return established_; }
    bool may_send() const { return may_send_; }
    const Key32& handshake_hash() const { return handshake_hash_; }
    const Key32& peer_static() const { return peer_static_; }
    const std::optional<velkaron_crypto::hybrid::HybridPublicKey>& peer_link_key() const {
        return peer_link_key_;
    }
    const Admission& admission() const { return admission_; }
    std::uint64_t counter() const { return counter_; }
    const Path& path() const { return path_; }
    const std::optional<PeerIdentity>& peer_identity() const { return peer_identity_; }
    const std::optional<frame::ObservedAddress>& observed_addr() const { return observed_; }
    Instant last_heard() const { return last_received_; }
    const Stats& stats() const { return stats_; }
    std::optional<Duration> smoothed_rtt() const { return srtt_; }
    std::optional<std::uint64_t> cwnd() const;
    std::uint64_t session_window() const { return session_window_; }
    std::uint8_t key_phase() const { return send_key_.phase; }
    const cc::Controller& controller() const { return cc_; }
    std::size_t stream_count() const { return streams_.size(); }
    std::size_t pending_path_responses() const { return path_responses_.size(); }
    std::size_t control_queue_len() const { return control_.size(); }
    std::size_t tracked_packets() const { return sent_.size(); }
    // Bytes held for receiving across all streams (ready and early data).
    std::uint64_t buffered_receive_bytes() const;
    std::uint64_t next_packet_number() const { return next_pn_; }
    bool admitted() const { return admitted_; }
    void set_admitted() { admitted_ = true; }
    // Processes a decrypted frame payload as if it had arrived in an
    // authenticated packet with the given number (used by fuzzing).
    void process_plaintext_for_test(ByteView plaintext, std::uint64_t pn, const Path& path,
                                    Instant now);
    // Marks proofs exchanged and the first rekey done (used by fuzzing).
    void establish_for_test(Instant now);

    static std::uint64_t process_extra_window();

  private:
    struct StreamRange {
        std::uint64_t id, offset, len;
        bool fin;
    };
    struct WindowUpdate {
        std::uint64_t id;
    };
    using Retx = std::variant<Frame, StreamRange, WindowUpdate>;
    // What a packet carried that must be resent if it is lost. The stream
    // ranges of a bulk packet (one, or two with a resent range) live inline,
    // so tracking such a packet allocates nothing.
    struct RetxList {
        std::array<StreamRange, 2> ranges{};
        std::uint8_t range_count = 0;
        std::vector<Retx> more;
        void add(const StreamRange& r) {
            if (range_count < ranges.size())
                ranges[range_count++] = r;
            else
                more.emplace_back(r);
        }
        template <class F>
        void for_each_range(F&& f) const {
            for (std::size_t i = 0; i < range_count; ++i) f(ranges[i]);
            for (const auto& r : more)
                if (auto* sr = std::get_if<StreamRange>(&r)) f(*sr);
        }
    };
    struct SentPacket {
        RetxList retx;
        Instant sent;
        std::uint64_t size;
        bool background;
    };
    struct Probe {
        Path path;
        std::uint64_t token;
        std::optional<Instant> sent;
        bool due;
        int challenges;
    };
    struct PathResponseEntry {
        Path path;
        std::uint64_t token;
    };
    enum class RekeyState : std::uint8_t { Idle, Initiated, Replied };

    template <class T>
    static void take_into(std::vector<T>& from, std::vector<T>& out) {
        if (out.empty()) {
            std::swap(from, out);
        } else {
            std::move(from.begin(), from.end(), std::back_inserter(out));
            from.clear();
        }
    }

    // receive helpers
    void receive_plaintext(ByteView plaintext, std::uint64_t pn, const Path& path, Instant now);
    void process_frames(frame::FrameList& frames, std::uint64_t pn, const Path& path, Instant now);
    void on_ack(std::uint64_t largest, std::uint64_t delay_us,
                std::span<const frame::AckRange> ranges, Instant now);
    void on_rekey(const frame::Rekey& f, Instant now);
    void on_rekey_reply(const frame::RekeyReply& f, Instant now);
    void on_proof(const frame::Proof& f);
    void on_stream_frame(const frame::StreamView& f);
    void on_reset_frame(const frame::Reset& f);
    void on_datagram(frame::Datagram& f);
    void migrate(Instant now);
    void complete_rekey(Instant now);
    void queue_observed_address();
    bool protocol_error(const char* text);
    void record_received(std::uint64_t pn, bool ack_eliciting, bool immediate, Instant now);

    // send helpers
    std::optional<Transmit> build_ordinary(Instant now);
    void fill_ack_ranges(std::vector<frame::AckRange>& out) const;
    std::uint64_t ack_delay_us(Instant now) const;
    Bytes take_packet_buffer();
    void after_send(std::uint64_t pn, RetxList&& retx, std::size_t size, bool ack_eliciting,
                    bool background, Instant now);
    std::size_t fill_streams(Priority level, Bytes& buf, std::size_t limit, RetxList& retx);
    bool send_one_stream(std::uint64_t id, StreamState& s, Bytes& buf, std::size_t limit,
                         RetxList& retx);
    std::size_t levels_allowed(Instant now);
    bool stream_has_work(const StreamState& s) const;

    // streams
    bool is_own_id(std::uint64_t id) const { return (id % 2 == 1) == (role_ == Role::Initiator); }
    void on_stream_acked(const StreamRange& r);
    void on_stream_lost(const StreamRange& r);
    void gc_stream(std::uint64_t id);
    bool stream_removable(const StreamState& s) const;
    std::uint64_t discard_received(StreamState& s);
    void wake_writer(StreamState& s);
    void insert_early(StreamState& s, std::uint64_t offset, ByteView data);
    void deliver(StreamState& s, std::uint64_t offset, ByteView data);
    bool accept_peer_id(std::uint64_t id, bool& create, const char*& error);
    void handle_lost_packet(SentPacket& p, Instant now);

    // identity of the session
    Role role_;
    Key32 handshake_hash_{};
    velkaron_crypto::secret::Secret32 chaining_key_;
    std::uint32_t local_index_;
    std::uint32_t peer_index_;
    std::uint64_t counter_;
    Key32 peer_static_{};
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> peer_link_key_;
    Admission admission_;
    std::shared_ptr<const directory::PeerDirectory> directory_;
    std::optional<directory::LocalIdentity> identity_;
    Settings settings_;
    std::shared_ptr<SessionSignals> signals_;
    std::function<void(std::span<std::uint8_t>)> random_;

    // traffic keys
    keys::DirKey send_key_;
    keys::DirKey recv_key_;
    std::optional<keys::DirKey> next_recv_key_;
    std::optional<keys::DirKey> pending_send_key_;
    std::optional<keys::DirKey> prev_recv_key_;
    Instant prev_recv_until_{};

    // packet numbers
    std::uint64_t next_pn_ = 0;
    std::uint64_t packets_since_rekey_ = 0;
    keys::ReplayWindow replay_;

    // paths
    Path path_;
    bool stream_carrier_ = false;
    std::optional<Probe> probe_;
    std::vector<PathResponseEntry> path_responses_;
    std::optional<frame::ObservedAddress> observed_;

    std::deque<Frame> control_;
    std::optional<std::string> pending_close_;

    // flags
    bool may_send_;
    bool own_proof_sent_ = false;
    bool peer_proof_accepted_ = false;
    bool first_rekey_done_ = false;
    std::optional<Instant> established_;
    bool activity_ = false;
    std::optional<PeerIdentity> peer_identity_;
    bool admitted_ = false;

    std::optional<CloseReason> close_reason_;
    std::vector<ConnEvent> events_;

    // rekey
    RekeyState rekey_state_ = RekeyState::Idle;
    std::optional<velkaron_crypto::kem::KemSecretKey> rekey_key_;
    Bytes rekey_reply_ct_;
    Key32 rekey_key_hash_{};

    // recovery
    keys::RangeSet received_;
    std::optional<Instant> largest_received_at_;
    std::uint64_t ack_eliciting_since_ack_ = 0;
    std::optional<Instant> ack_deadline_;
    std::optional<std::uint64_t> largest_acked_;
    NumberedRing<SentPacket> sent_;
    std::optional<Duration> srtt_;
    Duration rttvar_ = 50ms;
    std::uint32_t pto_count_ = 0;
    std::optional<std::pair<Instant, std::uint64_t>> unanswered_since_;
    Instant next_ping_;
    std::optional<Instant> last_ping_, ping_before_;
    Instant created_;
    Instant last_received_;
    Instant last_sent_;
    Instant last_rekey_;

    cc::Controller cc_;

    // streams
    std::map<std::uint64_t, StreamState> streams_;
    std::uint64_t next_own_id_;
    std::uint64_t highest_peer_id_ = 0;
    std::set<std::uint64_t> not_yet_opened_;
    std::size_t peer_stream_count_ = 0;
    std::deque<std::uint64_t> accept_queue_;
    std::uint64_t session_send_max_ = 1 << 20;
    std::uint64_t session_sent_ = 0;
    std::uint64_t session_receive_max_ = 1 << 20;
    std::uint64_t session_received_ = 0;
    std::uint64_t session_consumed_ = 0;
    std::uint64_t session_window_ = 1 << 20;
    std::uint64_t stream_window_ = 262144;
    std::optional<Instant> last_session_update_;
    std::set<std::uint64_t> pending_windows_;
    std::array<std::uint64_t, 3> rr_position_{};
    std::array<std::deque<std::pair<std::array<std::uint8_t, 16>, Bytes>>, 3> datagrams_;
    std::map<std::array<std::uint8_t, 16>, std::pair<Priority, std::shared_ptr<DatagramQueue>>>
        subscriptions_;
    std::vector<Waker> waker_list_;

    // Storage reused from packet to packet: buffers of sent packets given back,
    // the frames of the packet being received, the ranges of the ack being
    // written, the packets an ack covers.
    std::vector<Bytes> packet_pool_;
    frame::FrameList received_frames_;
    std::vector<frame::AckRange> ack_ranges_;
    std::vector<std::pair<std::uint64_t, SentPacket>> newly_acked_;

    Stats stats_;
};

}  // namespace velkaron_link::conn
