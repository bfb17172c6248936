// The catch-up run of one session.

#include "velkarond/net/catch_up.hpp"

#include <algorithm>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/net/exchange.hpp"
#include "velkarond/net/sync_service_state.hpp"

namespace velkarond::net {

namespace {

spdlog::logger& log() { return logger("velkarond::net"); }

// Holds the session's catch-up place while it runs.
class Running {
  public:
    Running(SyncState& state, const void* session) : state_(state), session_(session) {
        std::lock_guard g(state_.catch_up_mutex);
        held_ = state_.catching_up.insert(session_).second;
    }
    ~Running() {
        if (!held_) return;
        std::lock_guard g(state_.catch_up_mutex);
        state_.catching_up.erase(session_);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    bool held() const { return held_; }

  private:
    SyncState& state_;
    const void* session_;
    bool held_ = false;
};

}  // namespace

std::vector<Key32> labels_for(daemon::Daemon& hub, const daemon::PeerKind& kind) {
    auto core = hub.core();
    const auto* contact = std::get_if<daemon::peer::Contact>(&kind);
    if (!contact) return core->labels();
    auto labels = core->labels_with(contact->person);
    for (const auto& [id, holder] : core->holders) {
        if (std::find(labels.begin(), labels.end(), id) != labels.end()) continue;
        if (core->recovered_owns(contact->person, contact->device, id)) labels.push_back(id);
    }
    return labels;
}

asio::awaitable<void> sync_all(HubRef hub, daemon::SessionRef session) {
    if (!hub->sessions || !hub->sync) co_return;
    Running running(*hub->sync, session.get());
    if (!running.held()) co_return;
    const auto first = hub->sessions->classify(*session);
    if (daemon::is<daemon::peer::Token>(first) || daemon::is<daemon::peer::Stranger>(first)) co_return;
    const auto labels = labels_for(*hub, first);
    const auto kind = hub->sessions->classify(*session);
    std::optional<Key32> device;
    if (const auto* own = std::get_if<daemon::peer::Own>(&kind)) device = own->device;
    if (const auto* c = std::get_if<daemon::peer::Contact>(&kind)) device = c->device;
    bool cleared = false;
    for (const auto& label : labels) {
        auto done = co_await reconcile(hub, session, label);
        if (!done) {
            log().debug("reconcile {} with {}: {}", short_id(label), short_id(session->peer_key()),
                        done.error().message());
            continue;
        }
        if (!device || cleared) continue;
        const auto reason = session->close_reason();
        if (reason && velkarond::unreadable::classify(*reason)) continue;
        cleared = true;
        if (hub->unreadables.synced(*device)) log().info("{} reads this device again", short_id(session->peer_key()));
    }
    // The mailbox's delivered marks and a recovered device's asks join
    // this run with their services.
}

}  // namespace velkarond::net
