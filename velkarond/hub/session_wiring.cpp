#include "velkarond/hub/session_wiring.hpp"

#include "velkarond/hub/daemon.hpp"

namespace velkarond::daemon {

SessionDeps session_deps(Daemon&) {
    // Bound to the peer book, resolved.json, the unreadable-peer record, the
    // peer directory and the placement once those modules join the hub;
    // an unbound call is skipped.
    return {};
}

void wire_sessions(Daemon& hub) {
    std::weak_ptr<Daemon> weak = hub.weak_from_this();
    SessionHooks hooks;
    hooks.bump = [weak] {
        if (auto h = weak.lock()) h->bump();
    };
    hooks.save_counters = [weak] {
        if (auto h = weak.lock()) h->save_counters();
    };
    hooks.housekeeping = [weak] {
        if (auto h = weak.lock()) h->housekeeping();
    };
    hooks.spawn = [runtime = hub.runtime](std::function<asio::awaitable<void>()> task) mutable {
        (void)runtime.spawn(std::move(task));
    };
    hooks.identity_changed = [weak] {
        auto h = weak.lock();
        if (!h) return;
        h->core()->identity_updated();
        h->sessions->peers_changed();
    };
    hooks.set_identity = [weak] {
        auto h = weak.lock();
        if (!h) return;
        std::optional<velkaron_link::directory::LocalIdentity> proof;
        {
            auto c = h->core();
            if (c->identity) proof = velkaron_link::directory::LocalIdentity{h->keys->signing, c->identity->log.id()};
        }
        h->endpoint.set_identity(std::move(proof));
    };
    hooks.configured_peers = [weak] {
        auto h = weak.lock();
        return h ? h->config()->peers : std::vector<std::string>{};
    };
    hooks.resolved_file = hub.paths.resolved();
    // The stream server and synchronisation of a session, and the
    // mailbox's tokens, come with their services.
    hub.sessions = std::make_shared<Sessions>(system_clock(), core_roster([weak]() -> std::optional<Locked<core::Core>> {
                                                  // Tasks may outlive the hub at the end of the process.
                                                  auto h = weak.lock();
                                                  if (!h) return std::nullopt;
                                                  return h->core();
                                              }),
                                              session_deps(hub), std::move(hooks),
                                              endpoint_dialer(hub.endpoint));
}

asio::awaitable<void> accepted_sessions(std::shared_ptr<Daemon> hub) {
    for (;;) {
        auto session = co_await hub->endpoint.accept();
        if (!session) break;
        hub->sessions->on_session(link_session(std::move(*session)));
    }
}

}  // namespace velkarond::daemon
