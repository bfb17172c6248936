#pragma once
// The hub's sessions: admission and the kinds of peers, the session map
// and the small per-peer tables beside it, closing, the queries, the
// re-check after changes, the ingest of received data with its
// follow-ups, the dial pass with its back-offs, and network changes.
// Every table has its own lock, held for one scan or change and never
// across a wait or a call out of this module.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "link/endpoint.hpp"
#include "link/error.hpp"
#include "platform/notify.hpp"
#include "platform/watch.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/hub/locked.hpp"
#include "velkarond/peers/conditions.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/peer_clock.hpp"
#include "velkarond/peers/peer_session.hpp"
#include "velkarond/peers/redial.hpp"
#include "velkarond/peers/rendezvous_hooks.hpp"
#include "velkarond/peers/roster.hpp"
#include "velkarond/peers/session_deps.hpp"

namespace velkarond::daemon {

using velkaron_link::LinkError;

// A held lock with the value behind it.
template <class T>
using Held = Locked<T>;

struct KeyHash {
    std::size_t operator()(const Key32& k) const noexcept;
};

// One record of the session map.
struct Conn {
    PeerClock::Mono since{};
    SessionRef session;
    std::uint64_t serial = 0;
    PeerKind kind;
};

// The pairing state, kept by the hub for the pairing service.
struct PairingUnderWay {
    std::string name;
    std::optional<SocketAddr> addr;
    Key32 value{};  // the counterpart's `PairingAdmin` data
    Key32 peer_key{};
    Key32 device_key{};
    bool flag = false;
};
struct PairJoined {
    std::string name;
    bool flag = false;
};
using PairState = std::variant<std::monostate, PairingUnderWay, PairJoined>;

// How the dialler reaches the link endpoint.
class Dialer {
  public:
    virtual ~Dialer() = default;
    virtual bool has_udp() const = 0;
    virtual std::optional<SocketAddr> listening() const = 0;
    // Connects with a time limit, giving up as soon as `stop` turns true.
    virtual asio::awaitable<std::expected<SessionRef, LinkError>> connect(
        SocketAddr addr, CarrierKind carrier, const HybridPublicKey& key,
        std::optional<PeerClock::Duration> limit, velkaron_platform::watch::Receiver<bool> stop) = 0;
    virtual std::vector<SessionRef> sessions() = 0;
    virtual void recheck_peers() = 0;
    // Returns once no dial to the peer (by link key) is under way, with
    // the open session one made just now, if any (its dialler may not have
    // handed it to the hub yet): a dial of another kind waits for it rather
    // than cut the session it makes.
    virtual asio::awaitable<SessionRef> settled(const Key32& peer) {
        (void)peer;
        co_return nullptr;
    }
};

std::shared_ptr<Dialer> endpoint_dialer(velkaron_link::endpoint::Endpoint endpoint);

// What the sessions need of the hub that holds them.
struct SessionHooks {
    std::function<void()> bump;
    std::function<void()> save_counters;
    std::function<void()> housekeeping;
    std::function<void(std::function<asio::awaitable<void>()>)> spawn;
    // The session's stream server and, for the kinds that sync, one full
    // synchronisation; the own device's rendezvous task.
    std::function<void(const SessionRef&, std::uint64_t serial, const PeerKind&)> start_tasks;
    // One full synchronisation with a session whose peer turned a contact
    // while it was open.
    std::function<void(const SessionRef&)> catch_up;
    // After the own identity log changed: the core refreshes, then the
    // peers are re-checked.
    std::function<void()> identity_changed;
    // Join hand-over: the link's identity for new sessions.
    std::function<void()> set_identity;
    // The settings' `[daemon]` `peers`, copied under the settings lock.
    std::function<std::vector<std::string>()> configured_peers;
    std::filesystem::path resolved_file;
    // The mailbox's token of an incoming session admitted through a secret
    // that is a mailbox token.
    std::function<std::optional<Token16>(const PeerSession&)> token_of;
    // Copy checks and following: one following step after entries of the
    // own identity log or of a space were taken in.
    std::function<void()> follow;
    // Recovery: after entries came into a space, a finished recovery's
    // keeps are brought up to date; run right after following.
    std::function<void()> tend;
    // The mailbox: after entries came into a space, its own-store tokens
    // given there are revoked when this person left it or names no host.
    std::function<void(const Key32& space)> revoke_left;
    // Guardians: after entries came into a space, the held copies kept for
    // the contact whose relationship space it is are brought in step.
    std::function<void(const Key32& space)> held_named;
    // The mailbox: once the peer directory is rebuilt, the own-store tokens
    // given to contacts now refused are revoked.
    std::function<void()> revoke_refused;
    // Contacts: after another person's identity log changed, the guardian
    // policies it names are noted.
    std::function<void(const Key32& person)> note_policies;
    // Guardians: after another person's identity log changed, what this
    // device saw as their guardian is brought up to date.
    std::function<void()> observe;
    // Extra instances: the people this instance has recovery work with (the
    // recovery helper's guardians, a persona's helpers), whose devices each
    // dial pass dials too; unset in the main instance.
    std::function<std::set<Key32>()> recovery_work;
};

enum class Verdict : std::uint8_t { Full = 0, Sparing = 1, None = 2 };

// Invitation flags of an admitted invitation.
using InvitationFlags = std::pair<bool, bool>;

class Sessions : public std::enable_shared_from_this<Sessions> {
  public:
    Sessions(PeerClock& clock, std::shared_ptr<Roster> roster, SessionDeps deps, SessionHooks hooks,
             std::shared_ptr<Dialer> dialer, std::uint64_t first_serial = 1);

    // ---- admission and the per-peer tables ----
    void on_session(SessionRef session);
    PeerKind classify(const PeerSession& session);
    void set_proven(const Key32& peer);
    bool is_proven(const Key32& peer);
    void invited_to(const PeerSession& session, const Key32& value);
    bool exchange_begins(const PeerSession& session);
    void invitation_made(std::uint64_t secret, bool first, bool second);
    void invitation_done(std::uint64_t secret);
    void invitation_finished(const PeerSession& session);
    std::optional<InvitationFlags> invitation_of(const PeerSession& session);
    Held<std::map<std::array<std::uint8_t, 16>, std::uint64_t>> admitted_invitations();
    Held<std::map<std::uint64_t, std::uint32_t>> invitations_using();
    Held<PairState> pairing();
    // A session let in otherwise that opens a relay under a mailbox token
    // counts among that token's sessions until it closes or the token
    // ends; false, counting nothing, when the token has its four already
    // or the session is not the one recorded for its peer.
    bool use_token(const Token16& token, const PeerSession& session);

    // ---- closing ----
    void session_closed(const Key32& peer, std::uint64_t serial);
    // Abandons the sessions of the kind; for a token, the relays other
    // sessions opened under it close too.
    void end_token_sessions(const PeerKind& kind);
    // The closed-session loop's handling of one close event.
    void closed_event(const Key32& peer);

    // ---- queries ----
    SessionRef session(const Key32& peer);
    // The serial of the session recorded for the peer, open or not; none
    // without a record.
    std::optional<std::uint64_t> serial_of(const Key32& peer);
    bool is_online(const Key32& peer);
    bool is_direct(const Key32& peer);
    bool is_direct_ip(const Key32& peer);
    bool is_bluetooth_only(const Key32& peer);
    std::optional<std::pair<SessionRef, PeerClock::Duration>> session_since(const Key32& peer);
    std::optional<SocketAddr> session_addr(const Key32& peer);
    std::optional<PeerKind> session_kind(const Key32& peer);
    std::optional<std::string> session_carrier(const Key32& peer);
    std::optional<Key32> relayed_through(const Key32& peer);
    std::vector<std::pair<Key32, PeerKind>> open_sessions();
    std::vector<SessionRef> own_sessions();
    std::vector<std::pair<Key32, SessionRef>> contacts_in_touch();
    std::vector<SessionRef> sessions_of(const Key32& person);
    std::pair<std::vector<SessionRef>, std::vector<SessionRef>> contact_and_inviting(
        const Key32& person);
    std::set<Key32> people_in_touch();
    std::set<Key32> connected_people();
    std::set<Key32> relayed_people();
    std::vector<SessionRef> contact_sessions(const Key32& label);
    bool carried_on(const velkaron_link::endpoint::Attached& carrier);

    // ---- re-check and ingest ----
    void peers_changed();
    std::expected<core::Ingested, Error> ingest(const Key32& label, std::span<const Bytes> objects,
                                                const Source& source);
    // The same in two steps: check reads and opens the objects outside the
    // core lock, and ingest takes them in with what it found.
    core::Checked check(const Key32& label, std::span<const Bytes> objects, const Source& source);
    std::expected<core::Ingested, Error> ingest(const Key32& label, std::span<const Bytes> objects,
                                                core::Checked checked, const Source& source);

    // ---- dialling ----
    Verdict pass(PeerClock::Mono now);
    std::vector<DialDevice> to_dial(bool sparing);
    void connect_to(bool sparing);
    // (attempt count, back-off).
    std::pair<std::uint64_t, std::optional<PeerClock::Duration>> dialled(const Key32& device);
    struct RedialShown {
        bool alone = false;
        bool helps = false;
        std::optional<redial::Sparing::Shown> sparing;
    };
    RedialShown redial();
    // The run loop's turned-to branch, after the gathered people are taken.
    void turned_to(std::span<const Key32> people);
    bool alone();

    // ---- network ----
    std::uint64_t network_changed(const std::string& why);
    // A signal with one stored permit, waited on by LAN discovery.
    velkaron_platform::notify::Notify discovery_wake;
    std::atomic<bool> discovery_started{false};
    // `Daemon::start_discovery`, set once the hub has a multicast DNS side.
    std::function<void()> start_discovery;

    conditions::Conditions conditions;
    PeerClock& clock;

    // ---- for the dial loop and tests ----
    bool dialling(const Key32& device);
    bool begin_dialling(const Key32& device);
    void end_dialling(const Key32& device);
    void set_backoff(const Key32& device, PeerClock::Mono next, PeerClock::Duration backoff);
    const SessionDeps& deps() const { return deps_; }
    // Runs a task on the hub's runtime.
    void spawn_task(std::function<asio::awaitable<void>()> task) {
        if (hooks_.spawn) hooks_.spawn(std::move(task));
    }
    // The own identity's other devices with a link key; none without an identity.
    std::optional<std::vector<DialDevice>> own_devices();
    Dialer& dialer() { return *dialer_; }

    // Rendezvous, known devices and neighbours: bound once before the first
    // dial, never changed after.
    RendezvousHooks rendezvous;

  private:
    struct Redial {
        PeerClock::Mono next{};
        PeerClock::Duration backoff{};
    };
    struct Candidate {
        SocketAddr addr;
        std::optional<std::string> learn;
    };

    std::vector<SessionRef> open_where(const std::function<bool(const Conn&)>& keep);
    // The open sessions a token let in, and the others counted by
    // `use_token`; under the session map's lock.
    std::size_t token_sessions(const Token16& token) const;
    void proof_watch(SessionRef session);
    void join_hand_over();
    asio::awaitable<void> connect_task(DialDevice device);
    // Whom to dial, pointing into the dial view and the standing devices
    // it holds, so an idle pass copies no key.
    struct Due {
        std::shared_ptr<const DialView> view;
        std::shared_ptr<const std::vector<DialDevice>> standing;
        std::vector<const DialDevice*> devices;
    };
    Due due_now(bool sparing);
    std::shared_ptr<const std::vector<DialDevice>> standing_devices(std::shared_ptr<const DialView>& view);
    // Rendezvous hears of the reachable contacts once for each view.
    void tell_known(const std::shared_ptr<const DialView>& view);
    asio::awaitable<std::vector<Candidate>> candidate_addrs(const DialDevice& device);
    void failed_dial(const Key32& device);

    std::shared_ptr<Roster> roster_;
    SessionDeps deps_;
    SessionHooks hooks_;
    std::shared_ptr<Dialer> dialer_;
    std::atomic<std::uint64_t> counter_;

    std::mutex map_mutex_;
    std::unordered_map<Key32, Conn, KeyHash> map_;
    // By token, the peers of sessions let in otherwise that relay under it;
    // under the session map's lock, so that a count and what it lets in
    // share one hold.
    std::map<Token16, std::set<Key32>> token_users_;
    std::mutex proven_mutex_;
    std::unordered_set<Key32, KeyHash> proven_;
    std::mutex invited_mutex_;
    std::unordered_map<Key32, Key32, KeyHash> invited_;
    std::mutex exchange_mutex_;
    std::unordered_set<Key32, KeyHash> exchange_;
    std::mutex flags_mutex_;
    std::map<std::uint64_t, InvitationFlags> invitation_flags_;
    std::mutex secrets_mutex_;
    std::map<std::array<std::uint8_t, 16>, std::uint64_t> invitation_secrets_;
    std::mutex uses_mutex_;
    std::map<std::uint64_t, std::uint32_t> invitation_uses_;
    std::mutex pair_mutex_;
    PairState pair_;

    std::mutex redial_mutex_;
    std::unordered_map<Key32, Redial, KeyHash> redial_;
    std::mutex dialling_mutex_;
    std::unordered_set<Key32, KeyHash> dialling_;
    // By device key, the stop of a dial under way: a direct session that
    // comes in meanwhile makes it pointless, and its handshake, answered
    // later, would cut that session.
    std::mutex dial_stops_mutex_;
    std::unordered_map<Key32, velkaron_platform::watch::Sender<bool>, KeyHash> dial_stops_;
    std::mutex attempts_mutex_;
    std::unordered_map<Key32, std::uint64_t, KeyHash> attempts_;
    std::mutex sparing_mutex_;
    redial::Sparing sparing_;
    // The dial view rendezvous was last told of, and the standing devices
    // with the view and in-use marks they were read under.
    std::mutex dial_memo_mutex_;
    std::shared_ptr<const DialView> told_view_;
    std::shared_ptr<const DialView> standing_view_;
    std::uint64_t standing_marks_ = 0;
    std::shared_ptr<const std::vector<DialDevice>> standing_;
};

// The dial loop: a full dial at once, then a pass every 2 s. Ticks that
// fell due while a pass ran are taken at once afterwards, one after the
// other. Ends when the stopping flag turns true.
asio::awaitable<void> dial_loop(std::shared_ptr<Sessions> sessions,
                                velkaron_platform::watch::Receiver<bool> stopping);

// "{first 4 bytes as hex}" and "{first 8 bytes as hex}".
std::string short_peer(const Key32& key);
std::string short_device(const Key32& key);
// How the session came about, for logs and events.
std::string route(const PeerSession& session);
// The text of a close reason in a contact's rendezvous event.
std::string close_text(const std::optional<CloseReason>& reason);

}  // namespace velkarond::daemon
