// Admission of every session that opens, the kinds of peers and the small
// per-peer tables beside the session map.

#include <cstring>

#include "encoding/text.hpp"
#include "link/carrier.hpp"
#include "velkarond/host/bounds.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/sessions.hpp"

namespace velkarond::daemon {

namespace {

using namespace std::chrono_literals;

// Sessions open at once under one mailbox token.
constexpr std::size_t most_per_token = 4;

// The description of a peer in the "connected to" line.
std::string description(const PeerKind& kind, const SessionDeps& deps) {
    return std::visit(
        [&](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, peer::Own>) {
                return deps.device_name ? deps.device_name(k.device) : short_peer(k.device);
            } else if constexpr (std::is_same_v<K, peer::PairingAdmin>) {
                return "the device being paired";
            } else if constexpr (std::is_same_v<K, peer::Restoring> || std::is_same_v<K, peer::Proven>) {
                return "a device restoring";
            } else if constexpr (std::is_same_v<K, peer::Contact>) {
                return "a contact's device";
            } else if constexpr (std::is_same_v<K, peer::Inviting>) {
                return "someone with an invitation";
            } else if constexpr (std::is_same_v<K, peer::Token>) {
                return "someone with a token";
            } else {
                return "an unknown device";
            }
        },
        kind);
}

}  // namespace

std::size_t KeyHash::operator()(const Key32& k) const noexcept {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
}

std::string short_peer(const Key32& key) {
    return velkaron_encoding::text::hex(std::span(key).first<4>());
}

std::string short_device(const Key32& key) {
    return velkaron_encoding::text::hex(std::span(key).first<8>());
}

std::string route(const PeerSession& s) {
    const std::string direction = s.incoming() ? "they reached you" : "you reached them";
    if (s.is_relayed()) return "relayed, " + direction;
    const auto addr = s.remote_addr();
    if (!addr) {
        if (s.carrier() == CarrierKind::Ble) return "direct over Bluetooth, " + direction;
        return direction;
    }
    if (s.carrier() == CarrierKind::Tcp) {
        return "direct at " + socket_addr_text(*addr) + " over TCP, " + direction;
    }
    return "direct at " + socket_addr_text(*addr) + ", " + direction;
}

Sessions::Sessions(PeerClock& clock_, std::shared_ptr<Roster> roster, SessionDeps deps,
                   SessionHooks hooks, std::shared_ptr<Dialer> dialer, std::uint64_t first_serial)
    : conditions(clock_),
      clock(clock_),
      roster_(std::move(roster)),
      deps_(std::move(deps)),
      hooks_(std::move(hooks)),
      dialer_(std::move(dialer)),
      counter_(first_serial),
      sparing_(redial::Sparing::make(clock_.mono())) {}

PeerKind Sessions::classify(const PeerSession& s) {
    const Key32 peer_key = s.peer_key();
    if (s.incoming() && restoring(s)) {
        if (is_proven(peer_key)) return peer::Proven{};
        return peer::Restoring{};
    }
    if (hooks_.token_of) {
        if (auto token = hooks_.token_of(s)) return peer::Token{*token};
    }
    const auto fingerprint = s.link_fingerprint();
    if (fingerprint) {
        if (auto device = roster_->own_device(*fingerprint)) return peer::Own{*device};
    }
    const auto identity = s.peer_identity();
    // A session let in by an invitation was made before this device knew
    // the peer's link key; once the peer is a contact whose log names the
    // device under the key the handshake authenticated, it is theirs.
    if (identity && (fingerprint ? roster_->contact_device(identity->identity, identity->device_key, *fingerprint)
                                 : roster_->contact_device_at(identity->identity, identity->device_key, peer_key))) {
        return peer::Contact{identity->identity, identity->device_key};
    }
    {
        auto g = std::unique_lock(pair_mutex_);
        if (const auto* p = std::get_if<PairingUnderWay>(&pair_); p && p->peer_key == peer_key) {
            return peer::PairingAdmin{p->value};
        }
    }
    const bool let_in = s.incoming() ? invitation_of(s).has_value() : secret_of(s).has_value();
    if (!let_in || !identity) return peer::Stranger{};
    if (roster_->self_or_refused(identity->identity)) return peer::Stranger{};
    std::optional<Key32> value;
    {
        auto g = std::unique_lock(invited_mutex_);
        if (auto it = invited_.find(peer_key); it != invited_.end()) value = it->second;
    }
    return peer::Inviting{identity->identity, value};
}

void Sessions::on_session(SessionRef s) {
    const Key32 peer_key = s->peer_key();
    std::optional<std::uint64_t> stale;
    {
        auto g = std::unique_lock(map_mutex_);
        if (auto it = map_.find(peer_key); it != map_.end()) {
            // Admitted already: dials that joined one under way each hand
            // in a view of the one session.
            if (it->second.session->identity() == s->identity()) return;
            if (it->second.session->is_closed()) stale = it->second.serial;
        }
    }
    if (stale) session_closed(peer_key, *stale);
    if (rendezvous.opened) rendezvous.opened(peer_key);

    PeerKind kind = classify(*s);
    if (is<peer::Stranger>(kind)) {
        const bool let_in = s->incoming() ? invitation_of(*s).has_value() : secret_of(*s).has_value();
        if (!let_in) {
            log().info("closing a session with an unknown device");
            s->close("unknown device");
        } else {
            s->abandon();
        }
        return;
    }

    const std::uint64_t serial = counter_.fetch_add(1);
    {
        auto g = std::unique_lock(map_mutex_);
        // The count and the insertion share this hold, so however
        // admissions interleave no fifth session of a token gets in.
        if (const auto* token = std::get_if<peer::Token>(&kind)) {
            if (token_sessions(token->token) >= most_per_token) {
                g.unlock();
                s->abandon();
                return;
            }
        }
        // Strangers let in to prove themselves hold a session each: only so
        // many wait at once.
        if (is<peer::Restoring>(kind)) {
            std::size_t waiting = 0;
            for (const auto& [key, conn] : map_) {
                if (key != peer_key && is<peer::Restoring>(conn.kind) && !conn.session->is_closed() &&
                    !is_proven(key)) {
                    ++waiting;
                }
            }
            if (waiting >= host::unproven_bounds().at_most.load()) {
                g.unlock();
                s->close("did not prove anything");
                return;
            }
        }
        if (s->is_closed()) {
            g.unlock();
            log().debug("session with {} replaced before use", short_peer(peer_key));
            return;
        }
        map_.insert_or_assign(peer_key, Conn{clock.mono(), s, serial, kind});
    }

    const auto addr = s->remote_addr();
    log().info("connected to {} ({}, {})", description(kind, deps_),
               addr ? socket_addr_text(*addr) : std::string("no address"),
               s->incoming() ? "incoming" : "outgoing");
    if (hooks_.bump) hooks_.bump();
    if (const auto* contact = std::get_if<peer::Contact>(&kind); contact && rendezvous.event) {
        rendezvous.event(contact->person, true, short_device(contact->device) + " opened: " + route(*s));
    }

    std::optional<Key32> device;
    if (const auto* own = std::get_if<peer::Own>(&kind)) device = own->device;
    if (const auto* contact = std::get_if<peer::Contact>(&kind)) device = contact->device;
    if (device) {
        {
            auto g = std::unique_lock(redial_mutex_);
            redial_.erase(*device);
        }
        if (!s->is_relayed() && s->carrier() != CarrierKind::Ble) {
            auto g = std::unique_lock(dial_stops_mutex_);
            if (auto it = dial_stops_.find(*device); it != dial_stops_.end()) it->second.send(true);
        }
        if (s->incoming() && !s->is_relayed() && addr && deps_.book_moved) {
            if (deps_.book_moved(*device, velkaron_link::carrier::udp_endpoint(*addr).address()) && deps_.save_book) {
                deps_.save_book();
            }
        }
    }
    if (hooks_.save_counters) hooks_.save_counters();
    if (hooks_.start_tasks) hooks_.start_tasks(s, serial, kind);
    if (is<peer::Restoring>(kind)) proof_watch(s);
}

void Sessions::proof_watch(SessionRef s) {
    if (!hooks_.spawn) return;
    hooks_.spawn([self = shared_from_this(), s]() -> asio::awaitable<void> {
        co_await self->clock.sleep(host::unproven_bounds().wait());
        if (s->incoming() && restoring(*s) && !self->is_proven(s->peer_key())) {
            s->close("did not prove anything");
        }
    });
}

void Sessions::set_proven(const Key32& peer) {
    auto g = std::unique_lock(proven_mutex_);
    proven_.insert(peer);
}

bool Sessions::is_proven(const Key32& peer) {
    auto g = std::unique_lock(proven_mutex_);
    return proven_.contains(peer);
}

void Sessions::invited_to(const PeerSession& s, const Key32& value) {
    auto g = std::unique_lock(invited_mutex_);
    invited_.insert_or_assign(s.peer_key(), value);
}

bool Sessions::exchange_begins(const PeerSession& s) {
    auto g = std::unique_lock(exchange_mutex_);
    return exchange_.insert(s.peer_key()).second;
}

void Sessions::invitation_made(std::uint64_t secret, bool first, bool second) {
    auto g = std::unique_lock(flags_mutex_);
    invitation_flags_.insert_or_assign(secret, InvitationFlags{first, second});
}

void Sessions::invitation_done(std::uint64_t secret) {
    auto g = std::unique_lock(flags_mutex_);
    invitation_flags_.erase(secret);
}

void Sessions::invitation_finished(const PeerSession& s) {
    if (auto secret = secret_of(s)) invitation_done(*secret);
}

std::optional<InvitationFlags> Sessions::invitation_of(const PeerSession& s) {
    const auto secret = secret_of(s);
    if (!secret) return std::nullopt;
    auto g = std::unique_lock(flags_mutex_);
    auto it = invitation_flags_.find(*secret);
    if (it == invitation_flags_.end()) return std::nullopt;
    return it->second;
}

Held<std::map<std::array<std::uint8_t, 16>, std::uint64_t>> Sessions::admitted_invitations() {
    return {secrets_mutex_, invitation_secrets_};
}

Held<std::map<std::uint64_t, std::uint32_t>> Sessions::invitations_using() {
    return {uses_mutex_, invitation_uses_};
}

Held<PairState> Sessions::pairing() { return {pair_mutex_, pair_}; }

std::size_t Sessions::token_sessions(const Token16& token) const {
    std::size_t open = 0;
    for (const auto& [key, conn] : map_) {
        const auto* other = std::get_if<peer::Token>(&conn.kind);
        if (other && other->token == token && !conn.session->is_closed()) ++open;
    }
    if (const auto it = token_users_.find(token); it != token_users_.end()) {
        for (const auto& key : it->second) {
            const auto conn = map_.find(key);
            if (conn != map_.end() && !conn->second.session->is_closed()) ++open;
        }
    }
    return open;
}

bool Sessions::use_token(const Token16& token, const PeerSession& session) {
    const Key32 peer_key = session.peer_key();
    auto g = std::unique_lock(map_mutex_);
    const auto it = map_.find(peer_key);
    if (it == map_.end() || it->second.session->identity() != session.identity() || session.is_closed()) return false;
    if (const auto* own = std::get_if<peer::Token>(&it->second.kind); own && own->token == token) return true;
    if (const auto users = token_users_.find(token); users != token_users_.end() && users->second.contains(peer_key))
        return true;
    if (token_sessions(token) >= most_per_token) return false;
    token_users_[token].insert(peer_key);
    return true;
}

}  // namespace velkarond::daemon
