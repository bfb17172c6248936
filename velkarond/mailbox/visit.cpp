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

asio::awaitable<std::optional<daemon::SessionRef>> at_host(SocketAddr addr, daemon::Daemon& hub, Reach entry) {
    if (entry.host == hub.keys->link->public_key().x25519()) co_return std::nullopt;
    if (hub.sessions && hub.sessions->session_kind(entry.host)) co_return std::nullopt;
    if (hub.rendezvous && hub.rendezvous->holds(entry.host)) co_return std::nullopt;
    auto got = co_await rendezvous::dial_host(hub, std::move(entry), addr);
    if (!got) co_return std::nullopt;
    co_return std::move(got->first);
}

asio::awaitable<std::vector<Id32>> leave(daemon::Daemon& hub, std::vector<Reach> entries,
                                         std::vector<Entry> envelopes) {
    using namespace asio::experimental::awaitable_operators;
    for (auto& [entry, addr] : addresses(entries)) {
        auto visit = going_to(hub, entry.host);
        if (!visit) continue;
        auto session = co_await at_host(addr, hub, entry);
        if (!session) continue;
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
        auto run = deposits(*session, entry.token, envelopes, taken);
        (void)co_await (std::move(run) || velkaron_platform::timer::sleep(visit_limit));
        (*session)->close("delivered");
        if (!taken->empty()) co_return std::move(*taken);
    }
    co_return std::vector<Id32>{};
}

}  // namespace velkarond::mailbox
