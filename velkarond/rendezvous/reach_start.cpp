// The reaching side's share of the hub's start.

#include "velkarond/rendezvous/reach_start.hpp"

#include <algorithm>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/rendezvous/near_found.hpp"
#include "velkarond/rendezvous/reach_side.hpp"

namespace velkarond::rendezvous {

void wire_reaching(daemon::Daemon& hub, daemon::SessionHooks& hooks) {
    hooks.start_tasks = [weak = hub.weak_from_this(), serve = std::move(hooks.start_tasks)](
                            const daemon::SessionRef& session, std::uint64_t serial, const daemon::PeerKind& kind) {
        if (serve) serve(session, serial, kind);
        auto h = weak.lock();
        if (!h) return;
        // Only this person's devices and hosts hear where this device is.
        const auto& hosts = links_of(*h).my_hosts;
        const auto named = hosts ? hosts() : std::vector<daemon::Key32>{};
        const bool host = std::ranges::find(named, session->peer_key()) != named.end();
        if (!daemon::is<daemon::peer::Own>(kind) && !host) return;
        (void)h->runtime.spawn(session_opened(h, session));
    };
}

}  // namespace velkarond::rendezvous
