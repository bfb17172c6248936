// The reaching side's share of the hub's start.

#include "velkarond/rendezvous/reach_start.hpp"
#include "velkarond/host/hosting_records.hpp"

#include <algorithm>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/known/known.hpp"
#include "velkarond/known/probes.hpp"
#include "velkarond/known/start.hpp"
#include "velkarond/known/try_paths.hpp"
#include "velkarond/mailbox/going.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/rendezvous/near_found.hpp"
#include "velkarond/rendezvous/reach_state.hpp"

namespace velkarond::rendezvous {

namespace {

// Ties reaching to the session hooks and to the known devices. One part wraps the hook that starts
// a session's tasks; the other fills the links reaching calls and the hooks the known devices call
// back. The rendezvous state and the known devices must exist before binding, or nothing is bound.
// The callbacks hold the hub weakly, and the known devices' hooks hold the rendezvous state
// weakly, so neither is kept alive by its own callbacks.
asio::awaitable<void> found_near_while(std::weak_ptr<daemon::Daemon> weak, Key32 identity, SocketAddr at) {
    auto hub = weak.lock();
    if (!hub) co_return;
    co_await found_near(std::move(hub), identity, at);
}

// The parameters are taken by value because the coroutine's frame must own them: the link that
// calls this gets references, which may be gone by the time the coroutine runs.
asio::awaitable<std::expected<daemon::SessionRef, velkaron_link::LinkError>> try_path_of(
    std::shared_ptr<known::Surroundings> side, Key32 person, KnownDevice device, SocketAddr addr) {
    std::vector<known::PathTry> one{known::PathTry{known::Theirs{person, device.device, std::move(device.key)}, addr}};
    auto tried = co_await known::try_paths(*side, std::move(one));
    // An empty result is reported as a timeout; otherwise the single attempt's outcome is the
    // first entry.
    if (tried.empty()) co_return std::unexpected(velkaron_link::LinkError::of(velkaron_link::LinkError::Kind::Timeout));
    co_return std::move(tried.front().outcome);
}

// The shared pointers in the frame keep both objects alive while the sweep works on references to
// them.
asio::awaitable<void> sweep_for(std::shared_ptr<known::Known> known, std::shared_ptr<known::Surroundings> side,
                                Key32 person) {
    co_await known::sweep(*known, *side, person);
}

}  // namespace

void wire_reaching(daemon::Daemon& hub, daemon::SessionHooks& hooks) {
    // The former hook is moved into the new one before the assignment replaces it, so it still
    // runs, and runs first.
    hooks.start_tasks = [weak = hub.weak_from_this(), serve = std::move(hooks.start_tasks)](
                            const daemon::SessionRef& session, std::uint64_t serial, const daemon::PeerKind& kind) {
        if (serve) serve(session, serial, kind);
        auto h = weak.lock();
        // Looked up for each session, not once at wiring. The rendezvous check has to come before
        // links_of, which aborts without the state.
        if (!h || !h->rendezvous) return;
        // Only this person's devices and hosts hear where this device is.
        const auto& hosts = links_of(*h).my_hosts;
        // The link may be unset, and calling an empty function would throw; no link means no
        // hosts.
        const auto named = hosts ? hosts() : std::vector<daemon::Key32>{};
        const bool host = std::ranges::find(named, session->peer_key()) != named.end();
        if (!daemon::is<daemon::peer::Own>(kind) && !host) return;
        (void)h->runtime.spawn(session_opened(h, session));
    };
}

void bind_reaching(daemon::Daemon& hub) {
    if (!hub.rendezvous || !hub.known) return;
    // The links stored in the rendezvous state own the known devices, so a strong pointer back
    // from their hooks would form a cycle and neither would be freed.
    std::weak_ptr<Rendezvous> rv = hub.rendezvous;
    auto known = hub.known;
    auto side = known::hub_surroundings(hub);

    auto& links = hub.rendezvous->links;
    links.heard = [known, side](const Key32& device) {
        known->heard(device, side->clock().mono(), known::check_every(side->env()));
    };
    links.devices_of = [side](const Key32& person) {
        std::vector<KnownDevice> out;
        for (auto& t : side->trusted()) {
            if (t.identity == person) out.push_back(KnownDevice{t.device, std::move(t.key)});
        }
        return out;
    };
    links.path = [known](const Key32& device) -> std::optional<SocketAddr> {
        const auto path = known->path(device);
        if (!path) return std::nullopt;
        return path->addr;
    };
    links.confirm = [known, side](const Key32& device, const Key32& person, const SocketAddr& addr) {
        auto& clock = side->clock();
        known->confirm(device, person, addr, clock.mono(), unix_ms(clock.wall()), known::check_every(side->env()));
    };
    // The references are copied into the coroutine's parameters during this call.
    links.try_path = [side](const Key32& person, const KnownDevice& device, const SocketAddr& addr) {
        return try_path_of(side, person, device, addr);
    };
    links.sweep = [known, side](const Key32& person) { return sweep_for(known, side, person); };
    links.my_hosts = [weak = hub.weak_from_this()] {
        std::vector<Key32> out;
        if (auto h = weak.lock()) {
            for (const auto& host : hosting::my_hosts(*h)) out.push_back(host.device);
        }
        return out;
    };
    // The mailbox's going set: one visit to a host at a time.
    links.going_to = [weak = hub.weak_from_this()](const Key32& host) -> std::optional<std::shared_ptr<void>> {
        auto h = weak.lock();
        // Three answers are possible. An empty optional refuses, as a visit is under way; a filled
        // optional with a null pointer allows the visit without a guard, as there is no mailbox;
        // otherwise the pointer holds the visit. Callers must test the optional, not the pointer.
        if (!h || !h->mailbox) return std::shared_ptr<void>();
        auto visit = mailbox::going_to(*h, host);
        if (!visit) return std::nullopt;
        // Moved to shared storage so that the visit lasts until the last copy of the pointer is
        // dropped.
        return std::shared_ptr<void>(std::make_shared<mailbox::Going>(std::move(*visit)));
    };

    auto& hooks = known->hooks;
    hooks.used_at = [rv] {
        auto r = rv.lock();
        return r ? r->used_at() : std::map<Key32, Mono>{};
    };
    hooks.in_use = [rv](const Key32& identity) {
        auto r = rv.lock();
        return r && r->in_use(identity);
    };
    hooks.step = [rv](const Key32& identity, std::uint8_t mark, std::string text) {
        if (auto r = rv.lock()) r->step(identity, mark, std::move(text));
    };
    // The weak pointer is passed on and locked only when the coroutine runs, so a coroutine not
    // yet started does not hold the hub.
    hooks.found_near = [weak = hub.weak_from_this()](Key32 identity, SocketAddr at) {
        return found_near_while(weak, identity, at);
    };
}

}  // namespace velkarond::rendezvous
