#pragma once
// The hub's view of one link session: what admission, closing and the
// queries read of it and the three things they do to it. The link's own
// session is one implementation; tests put fakes in its place.

#include <memory>
#include <optional>
#include <string>

#include "link/connection.hpp"
#include "link/error.hpp"
#include "link/path.hpp"
#include "link/session.hpp"
#include "velkarond/peers/kind.hpp"

namespace velkarond::daemon {

using velkaron_link::carrier::CarrierKind;
using velkaron_link::carrier::SocketAddr;
using velkaron_link::conn::Admission;
using velkaron_link::conn::CloseReason;
using velkaron_link::conn::PeerIdentity;

class PeerSession {
  public:
    virtual ~PeerSession() = default;
    // The key the handshake authenticated: the peer's static X25519 key.
    virtual Key32 peer_key() const = 0;
    // The fingerprint of the peer's whole link key, when the link knows a
    // link key whose X25519 part is the peer key.
    virtual std::optional<Key32> link_fingerprint() const = 0;
    virtual bool incoming() const = 0;
    virtual Admission admission() const = 0;
    virtual CarrierKind carrier() const = 0;
    virtual bool is_relayed() const = 0;
    virtual std::optional<SocketAddr> remote_addr() const = 0;
    virtual std::optional<PeerIdentity> peer_identity() const = 0;
    virtual bool is_closed() const = 0;
    virtual std::optional<CloseReason> close_reason() const = 0;
    virtual void close(std::string text) = 0;
    virtual void abandon() = 0;
    virtual void check() = 0;
    // The link's own session, when this is one.
    virtual const velkaron_link::session::Session* link() const { return nullptr; }
    // What this is a view of: two views of one session answer the same (the
    // link hands each of two dials it joined a view of its own).
    virtual const void* identity() const { return this; }
};

using SessionRef = std::shared_ptr<PeerSession>;

// The hub's view of a link session.
SessionRef link_session(velkaron_link::session::Session session);

// Admitted to restore: a device not yet known, let in to prove itself.
inline bool restoring(const PeerSession& s) {
    return s.admission().kind == Admission::Kind::Open;
}

// The number of the registered secret the session came in through.
inline std::optional<std::uint64_t> secret_of(const PeerSession& s) {
    const auto a = s.admission();
    if (a.kind != Admission::Kind::Secret) return std::nullopt;
    return a.secret;
}

}  // namespace velkarond::daemon
