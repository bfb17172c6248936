/*
 * Counts the users of each host's session in the `host_shares` map, under that map's lock.
 * `opened_host` enters a session with one user, `share_host` adds one, and `HostVisit::end` takes
 * one off and closes the session at zero. Visits hold the state weakly, so they do not keep it
 * alive.
 */
#include "velkarond/rendezvous/host_share.hpp"

#include "velkarond/hub/daemon.hpp"
#include "velkarond/rendezvous/state.hpp"

namespace velkarond::rendezvous {

HostVisit::HostVisit(HostVisit&& other) noexcept
    : state_(std::move(other.state_)),
      host_(other.host_),
      session_(std::move(other.session_)),
      opened_(other.opened_),
      shared_(other.shared_) {
    // With no session left, the moved-from visit's destructor does nothing, and the user is not
    // counted off twice.
    other.session_.reset();
}

HostVisit& HostVisit::operator=(HostVisit&& other) noexcept {
    if (this == &other) return *this;
    // The hold being replaced is let go first, or its user would stay counted.
    end("done");
    state_ = std::move(other.state_);
    host_ = other.host_;
    session_ = std::move(other.session_);
    opened_ = other.opened_;
    shared_ = other.shared_;
    other.session_.reset();
    return *this;
}

void HostVisit::end(std::string_view reason) {
    // Emptied at once, so a second `end` finds nothing to do.
    auto session = std::exchange(session_, nullptr);
    if (!session) return;
    bool last = opened_;
    if (shared_) {
        if (auto state = state_.lock()) {
            auto shares = state->host_shares.lock();
            const auto it = shares->find(host_);
            // A share that holds another session now: the link replaced
            // this one when that one opened.
            last = it != shares->end() && it->second.session == session && --it->second.users == 0;
            if (last) shares->erase(it);
        }
    }
    // The map's lock is already released here.
    if (last && !session->is_closed()) session->close(std::string(reason));
}

std::optional<HostVisit> share_host(daemon::Daemon& hub, const Key32& host) {
    if (!hub.rendezvous) return std::nullopt;
    auto shares = hub.rendezvous->host_shares.lock();
    const auto it = shares->find(host);
    if (it == shares->end()) return std::nullopt;
    auto& share = it->second;
    if (!share.session || share.session->is_closed()) return std::nullopt;
    ++share.users;
    return std::optional<HostVisit>(std::in_place, hub.rendezvous, host, share.session, false);
}

HostVisit opened_host(daemon::Daemon& hub, const Key32& host, const Token16& token, daemon::SessionRef session) {
    // Without the state nobody can share the session, so this visit closes it alone.
    if (!hub.rendezvous) return HostVisit(std::move(session), true);
    (*hub.rendezvous->host_shares.lock())[host] = HostShare{session, token, 1};
    return HostVisit(hub.rendezvous, host, std::move(session), true);
}

std::vector<std::pair<Key32, daemon::SessionRef>> shared_hosts(Rendezvous& state) {
    std::vector<std::pair<Key32, daemon::SessionRef>> out;
    auto shares = state.host_shares.lock();
    for (const auto& [host, share] : *shares) {
        if (share.session && !share.session->is_closed()) out.emplace_back(host, share.session);
    }
    return out;
}

}  // namespace velkarond::rendezvous
