// Re-checking every recorded session after the own identity or the
// contacts changed, and taking in received entries with what follows.

#include "velkarond/hub/module_logs.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/sessions.hpp"

namespace velkarond::daemon {

void Sessions::peers_changed() {
    States states = roster_->states();
    if (deps_.directory_update) deps_.directory_update(states.own, states.connectable);
    if (hooks_.revoke_refused) hooks_.revoke_refused();

    std::vector<std::pair<Key32, Conn>> copied;
    {
        auto g = std::unique_lock(map_mutex_);
        copied.assign(map_.begin(), map_.end());
    }
    for (auto& [peer_key, conn] : copied) {
        const PeerKind now = classify(*conn.session);
        if (is<peer::Contact>(conn.kind) && !is<peer::Contact>(now)) conn.session->abandon();
        if (is<peer::Inviting>(conn.kind) && is<peer::Stranger>(now)) {
            const bool let_in = conn.session->incoming() ? invitation_of(*conn.session).has_value()
                                                         : secret_of(*conn.session).has_value();
            if (let_in) conn.session->abandon();
        }
        const auto* contact = std::get_if<peer::Contact>(&now);
        const bool turned = contact && !is<peer::Contact>(conn.kind) && !conn.session->is_closed();
        {
            auto g = std::unique_lock(map_mutex_);
            // Only into the record of the session classified here: a newer
            // session of the same peer keeps the kind found for it.
            if (auto it = map_.find(peer_key); it != map_.end() && it->second.serial == conn.serial) {
                it->second.kind = now;
            }
        }
        if (!turned) continue;
        if (rendezvous.event) {
            rendezvous.event(contact->person, true, short_device(contact->device) + " opened: " + route(*conn.session));
        }
        // Admission synchronised nothing with a peer let in by an invitation,
        // and the news of what they share goes only to contacts' sessions:
        // the session now a contact's catches up on all the two share.
        if (hooks_.catch_up) hooks_.catch_up(conn.session);
    }
    if (dialer_) dialer_->recheck_peers();
    if (hooks_.bump) hooks_.bump();
}

std::expected<core::Ingested, Error> Sessions::ingest(const Key32& label, std::span<const Bytes> objects,
                                                      const Source& source) {
    return ingest(label, objects, check(label, objects, source), source);
}

core::Checked Sessions::check(const Key32& label, std::span<const Bytes> objects, const Source& source) {
    return roster_->check(label, objects, source);
}

std::expected<core::Ingested, Error> Sessions::ingest(const Key32& label, std::span<const Bytes> objects,
                                                      core::Checked checked, const Source& source) {
    auto taken = roster_->take_in(label, objects, std::move(checked), source);
    if (!taken) return std::unexpected(taken.error());
    switch (taken->log) {
        case TakenIn::Log::Nothing:
            return core::Ingested{};
        case TakenIn::Log::Other:
            if (taken->changed) {
                if (deps_.directory_update) {
                    deps_.directory_update(taken->states.own, taken->states.connectable);
                }
                if (dialer_) dialer_->recheck_peers();
                if (hooks_.observe) hooks_.observe();
                if (hooks_.note_policies) hooks_.note_policies(taken->person);
            }
            return taken->ingested;
        case TakenIn::Log::Own:
            if (taken->changed && hooks_.identity_changed) hooks_.identity_changed();
            if (taken->ingested.taken > 0 && hooks_.follow) hooks_.follow();  // following
            return taken->ingested;
        case TakenIn::Log::Joining:
            if (taken->installed) join_hand_over();
            return core::Ingested{};
        case TakenIn::Log::Space:
            break;
    }
    if (taken->ingested.taken == 0) {
        // Stored yet taken by no space: a successor's genesis kept in the
        // log of the space it succeeds is such an entry, and following is
        // what looks for it there.
        if (taken->ingested.decoded > 0 && hooks_.follow) hooks_.follow();  // following
        return taken->ingested;
    }
    log().debug("space {}: {} new entries", short_peer(label), taken->ingested.taken);
    if (taken->account) peers_changed();
    if (hooks_.revoke_left) hooks_.revoke_left(label);
    if (hooks_.held_named) hooks_.held_named(label);
    if (hooks_.bump) hooks_.bump();
    if (hooks_.housekeeping) hooks_.housekeeping();
    if (hooks_.follow) hooks_.follow();  // following
    if (hooks_.tend) hooks_.tend();
    return taken->ingested;
}

void Sessions::join_hand_over() {
    States states = roster_->states();
    // A joined identity exists by now.
    if (!states.own) std::abort();
    if (hooks_.set_identity) hooks_.set_identity();
    if (deps_.directory_update) deps_.directory_update(states.own, {});

    std::optional<PairingUnderWay> under_way;
    {
        auto g = std::unique_lock(pair_mutex_);
        PairJoined joined;
        if (auto* p = std::get_if<PairingUnderWay>(&pair_)) {
            under_way = *p;
            joined = {p->name, p->flag};
        }
        pair_ = joined;
    }
    if (under_way) {
        std::optional<Conn> removed;
        {
            auto g = std::unique_lock(map_mutex_);
            if (auto it = map_.find(under_way->peer_key); it != map_.end()) {
                removed = std::move(it->second);
                map_.erase(it);
            }
        }
        if (under_way->addr) {
            SocketAddr at = *under_way->addr;
            const auto unspecified = [](const SocketAddr& a) {
                return std::ranges::all_of(a.ip, [](std::uint8_t b) { return b == 0; });
            };
            if (unspecified(at) && removed) {
                if (auto seen = removed->session->remote_addr()) {
                    const auto port = at.port;
                    at = redial_form(*seen);
                    at.port = port;
                }
            }
            if (!unspecified(at) && deps_.learn_addr) deps_.learn_addr(under_way->device_key, at);
        }
        if (removed) removed->session->close("joined; reconnecting");
    }
    if (hooks_.bump) hooks_.bump();
    if (hooks_.spawn) {
        hooks_.spawn([self = shared_from_this()]() -> asio::awaitable<void> {
            self->connect_to(false);
            co_return;
        });
    }
}

}  // namespace velkarond::daemon
