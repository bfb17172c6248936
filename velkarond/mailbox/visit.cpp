#include "velkarond/mailbox/visit.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "platform/timer.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/going.hpp"
#include "velkarond/mailbox/own_hosts.hpp"
#include "velkarond/rendezvous/call.hpp"
#include "velkarond/rendezvous/host_session.hpp"
#include "velkarond/rendezvous/state.hpp"

namespace velkarond::mailbox {

asio::awaitable<std::optional<rendezvous::HostVisit>> at_host(SocketAddr addr, daemon::Daemon& hub, Reach entry) {
    using Visit = std::optional<rendezvous::HostVisit>;
    if (entry.host == hub.keys->link->public_key().x25519()) co_return std::nullopt;
    if (hub.sessions && hub.sessions->session_kind(entry.host)) co_return std::nullopt;
    if (auto shared = rendezvous::share_host(hub, entry.host)) co_return std::move(shared);
    auto guard = going_to(hub, entry.host);
    if (!guard) co_return std::nullopt;
    // Whoever held the guard may have opened one to share.
    if (auto shared = rendezvous::share_host(hub, entry.host)) co_return std::move(shared);
    // Nor while the hub dials it: a session of the token's own would cut that one.
    if (hub.sessions) {
        if (co_await hub.sessions->dialer().settled(entry.host)) co_return std::nullopt;
        if (hub.sessions->session_kind(entry.host)) co_return std::nullopt;
    }
    const auto key = entry.host;
    const auto kept = entry.token;
    auto got = co_await rendezvous::dial_host(hub, std::move(entry), addr);
    if (!got) co_return std::nullopt;
    co_return Visit(rendezvous::opened_host(hub, key, kept, std::move(got->first)));
}

asio::awaitable<std::vector<Id32>> leave(daemon::Daemon& hub, std::vector<Reach> entries,
                                         std::vector<Entry> envelopes) {
    using namespace asio::experimental::awaitable_operators;
    for (auto& [entry, addr] : addresses(entries)) {
        // A deposit names its token, so the hub's session with the host
        // serves it too: a hosted person's device always has one with its
        // host, and leaves there what is for others hosted beside it.
        std::optional<rendezvous::HostVisit> visit;
        if (auto s = hub.sessions ? hub.sessions->session(entry.host) : nullptr; s && !s->is_closed()) {
            visit.emplace(std::move(s), false);
        } else {
            visit = co_await at_host(addr, hub, entry);
        }
        if (!visit) continue;
        // The deposits share one clock: what was taken before it ran out counts.
        auto taken = std::make_shared<std::vector<Id32>>();
        auto deposits = [](daemon::SessionRef host, Token token, std::vector<Entry> pairs,
                           std::shared_ptr<std::vector<Id32>> out) -> asio::awaitable<void> {
            for (auto& [id, envelope] : pairs) {
                // A local: g++ 12 cannot keep an initializer list across the await.
                std::vector<Entry> single;
                single.emplace_back(id, std::move(envelope));
                auto one = co_await rendezvous::deposit(host, token, std::move(single));
                if (one.empty()) co_return;
                out->push_back(id);
            }
        };
        auto run = deposits(visit->session(), entry.token, envelopes, taken);
        (void)co_await (std::move(run) || velkaron_platform::timer::sleep(visit_limit));
        visit->end("delivered");
        if (!taken->empty()) co_return std::move(*taken);
    }
    co_return std::vector<Id32>{};
}

}  // namespace velkarond::mailbox
