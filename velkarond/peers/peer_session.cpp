/*
 * Adapts a link session to the hub's interface: the wrapper owns the session by value and mostly
 * forwards to it, taking the peer key, direction and identity from the session's inner object.
 */
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {

namespace {

class LinkSession final : public PeerSession {
  public:
    explicit LinkSession(velkaron_link::session::Session s) : s_(std::move(s)) {}

    Key32 peer_key() const override { return s_.inner()->peer_key(); }
    std::optional<Key32> link_fingerprint() const override {
        auto key = s_.peer_link_key();
        // A link key whose X25519 part differs from the handshake's key gives no fingerprint, just
        // as a missing one does.
        if (!key || key->x25519() != s_.inner()->peer_key()) return std::nullopt;
        return key->fingerprint();
    }
    bool incoming() const override { return s_.inner()->incoming(); }
    Admission admission() const override { return s_.admission(); }
    CarrierKind carrier() const override { return s_.carrier(); }
    bool is_relayed() const override { return s_.is_relayed(); }
    std::optional<SocketAddr> remote_addr() const override { return s_.remote_addr(); }
    std::optional<PeerIdentity> peer_identity() const override { return s_.peer_identity(); }
    bool is_closed() const override { return s_.is_closed(); }
    std::optional<CloseReason> close_reason() const override { return s_.close_reason(); }
    void close(std::string text) override { s_.close(std::move(text)); }
    void abandon() override { s_.abandon(); }
    void check() override { s_.check(); }
    // Points into this wrapper, so it must not outlive it.
    const velkaron_link::session::Session* link() const override { return &s_; }
    // The inner object's address, not `this`, so that separate wrappers around one inner object
    // compare equal.
    const void* identity() const override { return s_.inner().get(); }

  private:
    velkaron_link::session::Session s_;
};

}  // namespace

SessionRef link_session(velkaron_link::session::Session session) {
    return std::make_shared<LinkSession>(std::move(session));
}

}  // namespace velkarond::daemon
