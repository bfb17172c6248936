#pragma once
// One session per host device. The link keeps one session per peer, so a
// second session opened to a host would cut the first: looks, pulls and
// deliveries that visit one host at once share the session the first of
// them opened, whichever token let it in (each request names the token it
// is asked under, and the host takes any it holds), and the last of them to
// let go of it closes it. A session kept for a relay through the host is
// one of its users.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::rendezvous {

using daemon::Key32;
using daemon::Token16;

class Rendezvous;

// The session with one host that visits share, the token that let it in
// there and how many use it.
struct HostShare {
    daemon::SessionRef session;
    Token16 token{};
    std::size_t users = 0;
};

// One user's hold of a session with a host.
class HostVisit {
  public:
    HostVisit() = default;
    // A session shared with nobody: one the hub has with the host (never
    // closed here), or one opened without rendezvous state (closed at the end).
    HostVisit(daemon::SessionRef session, bool opened) : session_(std::move(session)), opened_(opened) {}
    HostVisit(std::weak_ptr<Rendezvous> state, const Key32& host, daemon::SessionRef session, bool opened)
        : state_(std::move(state)), host_(host), session_(std::move(session)), opened_(opened), shared_(true) {}
    HostVisit(HostVisit&& other) noexcept;
    HostVisit& operator=(HostVisit&& other) noexcept;
    HostVisit(const HostVisit&) = delete;
    HostVisit& operator=(const HostVisit&) = delete;
    ~HostVisit() { end("done"); }

    const daemon::SessionRef& session() const { return session_; }
    // This visit opened the session.
    bool opened() const { return opened_; }
    // Other visits may share the session.
    bool shared() const { return shared_; }
    // Lets go of the session; the last user of a shared one, or the opener
    // of one shared with nobody, closes it with the reason.
    void end(std::string_view reason);

  private:
    std::weak_ptr<Rendezvous> state_;
    Key32 host_{};
    daemon::SessionRef session_;
    bool opened_ = false;
    bool shared_ = false;
};

// The open session with the host that visits share, under whichever
// token: one more user of it.
std::optional<HostVisit> share_host(daemon::Daemon& hub, const Key32& host);
// A session just opened to the host under the token, its first user. It
// takes the place of an earlier one, which the link has replaced.
HostVisit opened_host(daemon::Daemon& hub, const Key32& host, const Token16& token, daemon::SessionRef session);
// The open shared sessions, by host link key.
std::vector<std::pair<Key32, daemon::SessionRef>> shared_hosts(Rendezvous& state);

}  // namespace velkarond::rendezvous
